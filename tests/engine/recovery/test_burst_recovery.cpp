// A past event must not change a stream for good: a 200 ms burst ten times louder in a steady tone with
// light noise, through the whole chain with the gain control on, and the same stream without the burst.
// 20 s after the burst both come out within 3 dB of each other, or, where the undisturbed stream takes
// the tone away to a residue 60 dB under it, the disturbed one takes it as far down and stays within
// 10 dB of that residue (a stream stuck at silence still fails). The streams run for 24 s each (HIGH at
// 48 kHz among them), so this is built in the optimised build only.
#include "qvx_tessavo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace {

struct stream {
    explicit stream(const qvx_ts_config& config) {
        int error = 0;
        handle = qvx_ts_init_from_memory(nullptr, 0, config, &error);
        EXPECT_EQ(error, QVX_ERROR_NONE);
    }
    ~stream() { qvx_ts_destroy(handle); }
    stream(const stream&) = delete;
    stream& operator=(const stream&) = delete;
    qvx_ts_handle handle = nullptr;
};

TEST(BurstRecovery, SteadyToneComesBackWithin3DbOfAnUndisturbedStream) {
    const struct {
        const char* name;
        int anc_mode;
        int anc_mix;
        int rate;
        double tone_hz;
        double noise;
        bool voiced_burst;  // the burst is a voiced sound ten times the tone's level, else the tone x10
    } cases[] = {
        {"LOW behind a 16 kHz host", QVX_TS_ANC_MODE_LOW, 100, 16000, 200.0, 0.001, true},
        {"HIGH at 48 kHz, mix 50", QVX_TS_ANC_MODE_HIGH, 50, 48000, 200.0, 0.01, false},
    };
    const int burst_start = 200;  // frames
    const int burst_frames = 20;  // 200 ms
    const int measure_from = burst_start + burst_frames + 2100;  // 21 s after the burst
    const int measure_frames = 100;
    for (const auto& c : cases) {
        qvx_ts_config config = qvx_ts_get_default_config();
        config.anc_mode = c.anc_mode;
        config.anc_mix = c.anc_mix;
        config.agc_enabled = 1;
        config.input_sample_rate = c.rate;
        config.output_sample_rate = c.rate;
        stream undisturbed(config);
        stream disturbed(config);
        const int n = c.rate / 100;
        std::mt19937 engine(1);
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);
        std::vector<float> x(static_cast<size_t>(n)), loud(static_cast<size_t>(n)), y(static_cast<size_t>(n));
        double power[2] = {0.0, 0.0};
        for (int f = 0; f < measure_from + measure_frames; ++f) {
            for (int i = 0; i < n; ++i) {
                const double t = static_cast<double>(f * n + i) / c.rate;
                x[i] = static_cast<float>(0.1 * std::sin(2.0 * M_PI * c.tone_hz * t) + c.noise * uniform(engine));
                double voiced = 0.0;
                for (int h = 1; h <= 12 && 150.0 * h < c.rate / 2.0; ++h) voiced += std::sin(2.0 * M_PI * 150.0 * h * t) / h;
                const float burst = c.voiced_burst ? static_cast<float>(0.55 * voiced) : 10.0f * x[i];
                loud[i] = f >= burst_start && f < burst_start + burst_frames ? burst : x[i];
            }
            qvx_ts_process_result result{};
            ASSERT_EQ(qvx_ts_process(undisturbed.handle, x.data(), y.data(), &result), QVX_ERROR_NONE);
            for (int i = 0; i < n && f >= measure_from; ++i) power[0] += static_cast<double>(y[i]) * y[i];
            ASSERT_EQ(qvx_ts_process(disturbed.handle, loud.data(), y.data(), &result), QVX_ERROR_NONE);
            for (int i = 0; i < n && f >= measure_from; ++i) power[1] += static_cast<double>(y[i]) * y[i];
        }
        const double samples = static_cast<double>(measure_frames) * n;
        const double undisturbed_db = 10.0 * std::log10(power[0] / samples);
        const double disturbed_db = 10.0 * std::log10(power[1] / samples);
        std::printf("[ level    ] %s: %.2f dB undisturbed, %.2f dB after the burst (21-22 s later)\n", c.name,
                    undisturbed_db, disturbed_db);
        // A few dB between two residues that far down are the suppressor's floor, not a changed stream.
        const double residue_db = 10.0 * std::log10(0.1 * 0.1 / 2.0) - 60.0;
        if (undisturbed_db < residue_db) {
            EXPECT_LT(disturbed_db, residue_db) << c.name;
            EXPECT_NEAR(disturbed_db, undisturbed_db, 10.0) << c.name;
        } else {
            EXPECT_NEAR(disturbed_db, undisturbed_db, 3.0) << c.name;
        }
    }
}

} // namespace
