// The -0.2 dBFS ceiling at the host's output rate: the output resampler's ringing must not carry
// samples above it, and a signal under it must pass the output stage as it is.
#include "core/polyphase_resampler.h"
#include "qvx_tessavo.h"
#include "voice/signal_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

namespace {

using fixtures::frame;
constexpr float ceiling = 0.9772372f; // -0.2 dBFS
constexpr int output_rates[] = {8000, 16000, 32000, 44100, 48100, 96000};

// One handle, 48 kHz in, `output_rate` out; runs whole 48 kHz signals.
class rate_chain {
public:
    rate_chain(qvx_ts_config config, int output_rate) : out_frame(output_rate / 100) {
        config.output_sample_rate = output_rate;
        int error = 0;
        handle = qvx_ts_init_from_memory(nullptr, 0, config, &error);
        EXPECT_EQ(error, QVX_ERROR_NONE);
    }
    ~rate_chain() { qvx_ts_destroy(handle); }
    rate_chain(const rate_chain&) = delete;
    rate_chain& operator=(const rate_chain&) = delete;

    std::vector<float> run(const std::vector<float>& input) {
        const size_t frames = input.size() / frame;
        std::vector<float> output(frames * static_cast<size_t>(out_frame));
        for (size_t f = 0; f < frames; ++f) {
            qvx_ts_process_result result{};
            EXPECT_EQ(qvx_ts_process(handle, input.data() + f * frame, output.data() + f * out_frame, &result),
                      QVX_ERROR_NONE);
        }
        return output;
    }

private:
    qvx_ts_handle handle = nullptr;
    int out_frame;
};

qvx_ts_config config_with(int anc_mode, bool enhance) {
    qvx_ts_config config = qvx_ts_get_default_config();
    config.anc_mode = anc_mode;
    config.aeq_enabled = enhance ? 1 : 0;
    config.agc_enabled = enhance ? 1 : 0;
    return config;
}

std::vector<float> square(int period, float amplitude, int length) {
    std::vector<float> x(static_cast<size_t>(length));
    for (int n = 0; n < length; ++n) {
        x[static_cast<size_t>(n)] = (n / (period / 2)) % 2 ? -amplitude : amplitude;
    }
    return x;
}

// Full-scale steps: 50 ms of silence, 50 ms at +1, 50 ms of silence, 50 ms at -1, repeated.
std::vector<float> steps(int length) {
    std::vector<float> x(static_cast<size_t>(length));
    const float levels[] = {0.0f, 1.0f, 0.0f, -1.0f};
    for (int n = 0; n < length; ++n) {
        x[static_cast<size_t>(n)] = levels[(n / 2400) % 4];
    }
    return x;
}

float largest_magnitude(const std::vector<float>& x) {
    float largest = 0.0f;
    for (float v : x) {
        largest = std::isfinite(v) ? std::fmax(largest, std::fabs(v)) : INFINITY;
    }
    return largest;
}

TEST(OutputCeiling, HoldsAtEveryOutputRateForEveryModeAndSignal) {
    const int length = 40 * frame;
    const struct {
        const char* name;
        std::vector<float> samples;
    } signals[] = {
        {"square 1 kHz x4", square(48, 4.0f, length)},
        {"square 110 Hz x4", square(436, 4.0f, length)},
        {"full-scale steps", steps(length)},
        {"noise x3", fixtures::white_noise(3.0, length, 7)},
        {"speech-like, RMS 1", fixtures::speech_like(1.0, length)},
    };
    const struct {
        const char* name;
        qvx_ts_config config;
    } modes[] = {
        {"OFF", config_with(QVX_TS_ANC_MODE_OFF, false)},
        {"LOW", config_with(QVX_TS_ANC_MODE_LOW, false)},
        {"HIGH", config_with(QVX_TS_ANC_MODE_HIGH, false)},
        {"OFF+aeq+agc", config_with(QVX_TS_ANC_MODE_OFF, true)},
    };
    // One stream per rate and mode takes the signals one after another; each signal's peak is taken
    // over its own stretch of the output.
    for (int rate : output_rates) {
        const size_t out_length = static_cast<size_t>(length / frame * (rate / 100));
        float peaks[std::size(signals)] = {};
        for (const auto& m : modes) {
            rate_chain chain(m.config, rate);
            for (size_t s = 0; s < std::size(signals); ++s) {
                const std::vector<float> output = chain.run(signals[s].samples);
                ASSERT_EQ(output.size(), out_length);
                const float largest = largest_magnitude(output);
                EXPECT_LE(largest, ceiling) << rate << " Hz out, " << m.name << ", " << signals[s].name;
                peaks[s] = std::fmax(peaks[s], largest);
            }
        }
        std::string row = "[ peak     ] " + std::to_string(rate) + " Hz:";
        for (size_t s = 0; s < std::size(signals); ++s) {
            char cell[64];
            std::snprintf(cell, sizeof cell, "  %s %.4f", signals[s].name, static_cast<double>(peaks[s]));
            row += cell;
        }
        std::printf("%s\n", row.c_str());
    }
}

// Speech at a normal level never reaches the ceiling: the stream's output at any rate is the 48 kHz
// stream's output through the same resampler, sample for sample, only delayed by the output stage's
// look-ahead.
TEST(OutputCeiling, LeavesSignalsUnderTheCeilingUnchanged) {
    const int length = 100 * frame;
    const std::vector<float> speech = fixtures::speech_like(fixtures::db_to_linear(-23.0), length);
    for (const qvx_ts_config& config : {config_with(QVX_TS_ANC_MODE_OFF, false), config_with(QVX_TS_ANC_MODE_LOW, true)}) {
        rate_chain at_48k(config, 48000);
        const std::vector<float> reference_48k = at_48k.run(speech);
        for (int rate : output_rates) {
            const int out_frame = rate / 100;
            polyphase_resampler resampler(48000, rate, 1, out_frame);
            std::vector<float> expected(reference_48k.size() / frame * static_cast<size_t>(out_frame));
            for (size_t f = 0; f < reference_48k.size() / frame; ++f) {
                resampler.process(reference_48k.data() + f * frame, expected.data() + f * out_frame);
            }
            ASSERT_LT(largest_magnitude(expected), ceiling) << rate << " Hz: the fixture must stay under the ceiling";
            rate_chain chain(config, rate);
            const std::vector<float> output = chain.run(speech);
            // The output stage looks ahead 0.2 ms, whole samples at the output rate.
            const size_t delay = static_cast<size_t>(0.2f / 1000.0f * static_cast<float>(rate));
            for (size_t i = 0; i < delay; ++i) {
                ASSERT_EQ(output[i], 0.0f) << rate << " Hz, sample " << i;
            }
            for (size_t i = delay; i < output.size(); ++i) {
                ASSERT_EQ(output[i], expected[i - delay]) << rate << " Hz, sample " << i;
            }
        }
    }
}

} // namespace
