// The gain control and its compressor against a plain, loop-by-loop rewrite of what they are meant to
// do, sample by sample on a fixed speech-like signal: window cutting and overlap-add, the weighted
// window levels, the level estimate, the window gains with their pause fade, the compressor's
// overshoot, smoothing and peak follower.
#include "voice/agc_compressor.h"
#include "voice/agc_processor.h"
#include "voice/signal_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <deque>
#include <vector>

namespace {

using fixtures::frame;

// ---- the compressor, written out -------------------------------------------------------------

class reference_compressor {
public:
    std::vector<float> process(const std::vector<float>& x) {
        std::vector<float> y(x.size());
        for (size_t i = 0; i < x.size(); ++i) {
            const float level = 20.0f * std::log10(std::fabs(x[i])) + 20.0f;
            const float overshoot = level > 4.5f ? (level - 4.5f) * 0.9f : 0.0f;
            mean_square = smoothing * mean_square + (1.0f - smoothing) * overshoot * overshoot;
            const float s = static_cast<float>(std::sqrt(static_cast<double>(mean_square)));
            peak = s >= peak ? 1e-5f * peak + 0.99999f * s : s;
            y[i] = x[i] * std::pow(10.0f, -peak / 20.0f);
        }
        return y;
    }

private:
    const float smoothing =
        static_cast<float>(std::exp(std::log(static_cast<double>(0.1f)) / static_cast<double>(0.01f * 48000.0f)));
    float mean_square = 0.0f;
    float peak = 0.0f;
};

// ---- the gain control, written out -----------------------------------------------------------

class reference_agc {
public:
    static constexpr int W = 240;
    static constexpr int h = W / 2;
    static constexpr int N = 512;

    reference_agc() {
        for (int n = 0; n < W; ++n) {
            hann[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * fixtures::pi * n / (W - 1)));
        }
        // The weighting's impulse response on the 512-point circle: the product of both sections'
        // responses B(k)/A(k), transformed back.
        std::array<std::complex<double>, N> response;
        for (int k = 0; k < N; ++k) {
            response[k] = section(agc_processor::yule_walker_b, agc_processor::yule_walker_a, 11, k) *
                          section(agc_processor::butterworth_b, agc_processor::butterworth_a, 3, k);
        }
        for (int n = 0; n < N; ++n) {
            std::complex<double> sum = 0.0;
            for (int k = 0; k < N; ++k) {
                sum += response[k] * std::polar(1.0, 2.0 * fixtures::pi * k * n / N);
            }
            impulse[n] = sum.real() / N;
        }
    }

    // One 480-sample frame, in place, with the frame's speech probability.
    void process(float* x, float p) {
        probability = p;
        std::array<float, W> a;
        std::array<float, W> c;
        std::copy(tail_in.begin(), tail_in.end(), a.begin());
        std::copy(x, x + h, a.begin() + h);
        std::copy(x + h, x + h + W, c.begin());
        std::copy(x + 2 * W - h, x + 2 * W, tail_in.begin());

        float* windows[4] = {a.data(), x, c.data(), x + W};
        for (int slot = 0; slot < 4; ++slot) {
            const float g = gain(windows[slot]);
            std::array<float, W> previous_window = delayed[slot];
            std::copy(windows[slot], windows[slot] + W, delayed[slot].begin());
            for (int n = 0; n < W; ++n) {
                windows[slot][n] = previous_window[n] * g * hann[n];
            }
        }
        std::array<float, 2 * W> out;
        for (int n = 0; n < h; ++n) {
            out[n] = tail_out[n] + a[n];
            out[h + n] = a[h + n] + x[n];
            out[2 * h + n] = c[n] + x[h + n];
            out[3 * h + n] = c[h + n] + x[W + n];
        }
        std::copy(x + 2 * W - h, x + 2 * W, tail_out.begin());
        std::copy(out.begin(), out.end(), x);

        std::vector<float> compressed = compressor.process(std::vector<float>(x, x + 2 * W));
        std::copy(compressed.begin(), compressed.end(), x);
    }

private:
    static std::complex<double> section(const float* b, const float* a, int n, int k) {
        std::complex<double> numerator = 0.0;
        std::complex<double> denominator = 0.0;
        for (int i = 0; i < n; ++i) {
            const std::complex<double> z = std::polar(1.0, -2.0 * fixtures::pi * k * i / N);
            numerator += static_cast<double>(b[i]) * z;
            denominator += static_cast<double>(a[i]) * z;
        }
        return numerator / denominator;
    }

    // Circular filtering of the window zero-padded to 512 points; RMS in dB.
    float level_db(const float* w) const {
        double sum = 0.0;
        for (int n = 0; n < W; ++n) {
            double y = 0.0;
            for (int m = 0; m < W; ++m) {
                y += static_cast<double>(w[m]) * impulse[(n - m + N) % N];
            }
            const float yf = static_cast<float>(y);
            sum += static_cast<double>(yf) * yf;
        }
        const float r = std::sqrt(static_cast<float>(sum / W));
        return r > 0.0f ? 20.0f * std::log10(r) : -180.0f;
    }

    float gain(const float* w) {
        const float L = level_db(w);
        float c = L > previous_level ? 0.97f : 0.99f;
        history.push_back(L);
        const float L_old = history.front();
        history.pop_front();
        if (L_old < -60.0f && L - L_old > 40.0f) c = 0.2f;
        if (L_old - L > 20.0f) c = 0.9999f;
        previous_level = L;
        const double p = probability;
        if (p > 0.85) estimate = c * estimate + (1.0f - c) * L;
        float g = 0.0f;
        if (estimate < -25.2f) {
            g = -(estimate + 25.2f);
        } else if (estimate > -23.2f) {
            g = -(estimate + 23.2f);
        }
        inactive = p < 0.025 ? inactive + 1.0f : 0.0f;
        if (inactive > 16.0f) {
            g = static_cast<float>(g * (1.0 - inactive * 0.02));
            if (inactive > 50.0f) {
                g = 0.0f;
                if (inactive > 100.0f) {
                    if (estimate < -25.2f) estimate = -24.2f;
                    inactive = 500.0f;
                }
            }
        }
        g = std::clamp(g, -35.0f, 35.0f);
        return std::pow(10.0f, 0.05f * g);
    }

    std::array<float, W> hann{};
    std::array<double, N> impulse{};
    std::array<float, h> tail_in{};
    std::array<float, h> tail_out{};
    std::array<std::array<float, W>, 4> delayed{};
    std::deque<float> history = std::deque<float>(4, 0.0f);
    float previous_level = -160.0f;
    float estimate = -24.2f;
    float inactive = 0.0f;
    float probability = 0.0f;
    reference_compressor compressor;
};

// A fixed speech-like script: quiet speech the gain lifts, loud speech the compressor works on, a pause
// long enough to fade the gain and reset the estimate, undecided frames, then speech again.
struct scripted_signal {
    std::vector<float> samples;
    std::vector<float> probabilities;
};

scripted_signal speech_script() {
    scripted_signal s;
    const auto add = [&](std::vector<float> part, float probability) {
        s.samples.insert(s.samples.end(), part.begin(), part.end());
        s.probabilities.insert(s.probabilities.end(), part.size() / frame, probability);
    };
    add(fixtures::speech_like(fixtures::db_to_linear(-38.0), 200 * frame), 0.95f);
    add(fixtures::speech_like(fixtures::db_to_linear(-12.0), 100 * frame), 0.9f);
    add(fixtures::white_noise(0.001, 60 * frame, 5), 0.01f);
    add(fixtures::speech_like(fixtures::db_to_linear(-23.0), 50 * frame), 0.5f);
    add(fixtures::speech_like(fixtures::db_to_linear(-23.0), 150 * frame), 0.97f);
    return s;
}

float largest(const std::vector<float>& x) {
    float m = 0.0f;
    for (float v : x) m = std::max(m, std::fabs(v));
    return m;
}

TEST(AgcReference, CompressorMatchesTheWrittenOutCompressorSampleBySample) {
    const scripted_signal s = speech_script();
    agc_compressor compressor(48000, 1, frame);
    std::vector<float> output(s.samples.size());
    for (size_t f = 0; f < s.samples.size() / frame; ++f) {
        compressor.process(s.samples.data() + f * frame, output.data() + f * frame);
    }
    reference_compressor reference;
    const std::vector<float> expected = reference.process(s.samples);
    ASSERT_GT(largest(s.samples), 0.5f) << "the fixture must reach the compressor";
    double worst = 0.0;
    for (size_t i = 0; i < output.size(); ++i) {
        worst = std::max(worst, std::fabs(static_cast<double>(output[i]) - expected[i]));
    }
    std::printf("[ compare  ] compressor: largest difference %.3g (output peak %.3f)\n", worst,
                static_cast<double>(largest(output)));
    EXPECT_LE(worst, 1e-6);
}

TEST(AgcReference, GainControlMatchesTheWrittenOutGainControlSampleBySample) {
    const scripted_signal s = speech_script();
    agc_processor agc(1, frame);
    reference_agc reference;
    std::vector<float> output = s.samples;
    std::vector<float> expected = s.samples;
    double worst = 0.0;
    for (size_t f = 0; f < s.probabilities.size(); ++f) {
        agc.process(output.data() + f * frame, s.probabilities[f]);
        reference.process(expected.data() + f * frame, s.probabilities[f]);
        for (size_t i = f * frame; i < (f + 1) * frame; ++i) {
            worst = std::max(worst, std::fabs(static_cast<double>(output[i]) - expected[i]));
        }
    }
    std::printf("[ compare  ] gain control: largest difference %.3g (output peak %.3f)\n", worst,
                static_cast<double>(largest(output)));
    EXPECT_LE(worst, 1e-4);
}

} // namespace
