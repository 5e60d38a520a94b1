// Regression guard for the suppressor's built-in (trained) network: it has to take noise out of fixed
// test signals by a margin, with the telephone band alone too, and its speech probability has to stay
// under the gain control's pause gate (0.025) on noise while it rises on a voice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "suppressor_fixture.h"
#include "support/voiced_syllables.h"

namespace {

constexpr int kRate = 48000;
constexpr int kSettle = kRate;  // the first second is left out of every figure

// Stationary noise tilted toward low frequencies like most room and fan noise, at `rms` (16-bit units).
std::vector<float> room_noise(int samples, double rms) {
    std::vector<float> x(samples);
    uint32_t state = 12345u;
    double low = 0.0, sum = 0.0;
    for (int n = 0; n < samples; ++n) {
        state = state * 1664525u + 1013904223u;
        const double white = static_cast<double>(state >> 8) / 8388608.0 - 1.0;
        low = 0.9 * low + 0.1 * white;
        x[n] = static_cast<float>(0.5 * white + 2.5 * low);
        sum += static_cast<double>(x[n]) * x[n];
    }
    const double scale = rms / std::sqrt(sum / samples);
    for (float& v : x) v = static_cast<float>(v * scale);
    return x;
}

// The telephone band, 300-3400 Hz: two second-order high-passes and two second-order low-passes.
std::vector<float> telephone_band(const std::vector<float>& x) {
    auto section = [](std::vector<double>& y, double f0, bool high) {
        const double w = 2.0 * M_PI * f0 / kRate, c = std::cos(w), alpha = std::sin(w) / std::sqrt(2.0);
        const double a0 = 1.0 + alpha, a1 = -2.0 * c / a0, a2 = (1.0 - alpha) / a0;
        const double b0 = (high ? (1.0 + c) : (1.0 - c)) / (2.0 * a0), b1 = (high ? -2.0 : 2.0) * b0, b2 = b0;
        double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
        for (double& v : y) {
            const double out = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1, x1 = v, y2 = y1, y1 = out;
            v = out;
        }
    };
    std::vector<double> y(x.begin(), x.end());
    for (int i = 0; i < 2; ++i) section(y, 300.0, true), section(y, 3400.0, false);
    return std::vector<float>(y.begin(), y.end());
}

double energy(const std::vector<float>& x, size_t begin, size_t end) {
    double e = 0.0;
    for (size_t n = begin; n < end; ++n) e += static_cast<double>(x[n]) * x[n];
    return e;
}

// Share of the frames from the first second on whose probability lies under the pause gate.
double share_under_gate(const std::vector<float>& vad) {
    const auto first = vad.begin() + kSettle / kFrame;
    return static_cast<double>(std::count_if(first, vad.end(), [](float p) { return p < 0.025f; })) /
           static_cast<double>(vad.end() - first);
}

TEST(TrainedModel, NoiseAloneGoesAndStaysUnderThePauseGate) {
    struct noise_case {
        const char* name;
        std::vector<float> signal;
        double min_attenuation_db, min_share_under_gate;
    };
    const std::vector<float> full_band = room_noise(4 * kRate, 600.0);  // about -35 dBFS
    // The shipped weights: 39.0 and 60.1 dB, every frame under the gate.
    const noise_case cases[] = {
        {"room noise", full_band, 38.0, 0.98},
        {"room noise, telephone band", telephone_band(full_band), 59.0, 0.98},
    };
    for (const noise_case& c : cases) {
        auto st = make_state();
        const run_result r = run_frames(st.get(), c.signal);
        const size_t end = c.signal.size() - kFrame;
        const double attenuation_db = 10.0 * std::log10(energy(c.signal, kSettle, end) /
                                                        energy(r.out, kSettle + kFrame, end + kFrame));
        const double under_gate = share_under_gate(r.vad);
        std::printf("%s: %.1f dB quieter, %.0f%% of the frames under the pause gate\n", c.name, attenuation_db,
                    100.0 * under_gate);
        EXPECT_GT(attenuation_db, c.min_attenuation_db) << c.name;
        EXPECT_GE(under_gate, c.min_share_under_gate) << c.name;
    }
}

TEST(TrainedModel, VoiceInNoiseComesOutCleanerAndIsTakenForSpeech) {
    // One second of noise alone, then voiced syllables in the same noise at about 5 dB SNR.
    const int samples = 5 * kRate;
    std::vector<float> clean(samples, 0.0f);
    const std::vector<float> voice = voiced_syllables(samples - kSettle, kRate, 32768.0);
    std::copy(voice.begin(), voice.end(), clean.begin() + kSettle);
    const std::vector<float> hiss = room_noise(samples, 600.0);
    std::vector<float> noisy(samples);
    for (int n = 0; n < samples; ++n) noisy[n] = clean[n] + hiss[n];
    auto st = make_state();
    const run_result r = run_frames(st.get(), noisy);

    // SI-SDR against the clean voice, the output taken one frame later.
    auto si_sdr = [&](const std::vector<float>& estimate, size_t lag) {
        double cross = 0.0, ref = 0.0;
        for (size_t n = kSettle; n + kFrame < clean.size(); ++n) {
            cross += static_cast<double>(estimate[n + lag]) * clean[n];
            ref += static_cast<double>(clean[n]) * clean[n];
        }
        double target = 0.0, error = 0.0;
        for (size_t n = kSettle; n + kFrame < clean.size(); ++n) {
            const double t = cross / ref * clean[n];
            target += t * t;
            error += (estimate[n + lag] - t) * (estimate[n + lag] - t);
        }
        return 10.0 * std::log10(target / error);
    };
    const double in_db = si_sdr(noisy, 0), out_db = si_sdr(r.out, kFrame);

    // Mean probability in the middle of the syllables against the noise before them.
    double voiced = 0.0, noise_only = 0.0;
    int voiced_frames = 0, noise_frames = 0;
    for (size_t f = 0; f < r.vad.size(); ++f) {
        const double t = static_cast<double>(f * kFrame) / kRate;
        if (t >= 0.5 && t < 1.0) noise_only += r.vad[f], ++noise_frames;
        const double in_syllable = std::fmod(t - 1.0, 0.37);
        if (t >= 1.5 && in_syllable > 0.05 && in_syllable < 0.2) voiced += r.vad[f], ++voiced_frames;
    }
    voiced /= voiced_frames;
    noise_only /= noise_frames;
    std::printf("voice in noise: SI-SDR %.1f dB in, %.1f dB out; probability %.2f on syllables, %.3f on noise\n",
                in_db, out_db, voiced, noise_only);
    // The shipped weights: -0.6 dB in, 5.1 dB out; probability 0.98 on syllables, under 0.001 on noise.
    EXPECT_GT(out_db, in_db + 4.8);
    EXPECT_GT(voiced, 0.95);
    EXPECT_LT(noise_only, 0.005);
}

}  // namespace
