// Regression guard for the shipped (trained) weights of the neural canceller: the built-in model has
// to remove noise from a fixed noisy signal with a margin, and stay finite and in range on hostile input.
// With QVX_CANDIDATE_WEIGHTS set to a weight file in the built-in layout, the same checks run on it
// instead (to try a training checkpoint before shipping it).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "neural/denoiser_network_weights.h"
#include "neural/neural_denoiser.h"
#include "neural/neural_denoiser_network.h"
#include "neural_test_support.h"
#include "support/voiced_syllables.h"

namespace {

constexpr int frame = 480;
constexpr int rate = 48000;
constexpr int latency = neural_denoiser::wet_latency;

// Stationary noise, tilted toward low frequencies like most room and fan noise (fixed seed).
std::vector<float> noise(int samples, double level) {
    std::vector<float> x(samples);
    uint32_t state = 12345u;
    double low = 0.0;
    for (int n = 0; n < samples; ++n) {
        state = state * 1664525u + 1013904223u;
        const double white = static_cast<double>(state >> 8) / 8388608.0 - 1.0;
        low = 0.9 * low + 0.1 * white;
        x[n] = static_cast<float>(level * (0.5 * white + 2.5 * low));
    }
    return x;
}

// `x` through a telephone band-pass: two second-order high-passes at 300 Hz and two second-order
// low-passes at 3400 Hz (audio-EQ-cookbook sections, Q 0.707).
std::vector<float> telephone_band(std::vector<float> x) {
    auto section = [&x](double f0, bool high) {
        const double w = 2.0 * M_PI * f0 / rate, alpha = std::sin(w) / (2.0 * 0.707), c = std::cos(w);
        const double a0 = 1.0 + alpha;
        const double b0 = (high ? (1.0 + c) : (1.0 - c)) / 2.0 / a0, b1 = (high ? -(1.0 + c) : (1.0 - c)) / a0;
        const double a1 = -2.0 * c / a0, a2 = (1.0 - alpha) / a0;
        double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
        for (float& v : x) {
            const double y = b0 * v + b1 * x1 + b0 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = v;
            y2 = y1;
            y1 = y;
            v = static_cast<float>(y);
        }
    };
    for (int k = 0; k < 2; ++k) {
        section(300.0, true);
        section(3400.0, false);
    }
    return x;
}

// The weights under test: the built-in model, or the candidate file.
const float* weights_under_test() {
    static const std::vector<float> candidate = [] {
        const char* path = std::getenv("QVX_CANDIDATE_WEIGHTS");
        return path != nullptr ? neural_test::read_f32(path) : std::vector<float>();
    }();
    if (std::getenv("QVX_CANDIDATE_WEIGHTS") != nullptr) {
        EXPECT_EQ(candidate.size(), static_cast<size_t>(denoiser_network_weight_count));
        if (candidate.size() == static_cast<size_t>(denoiser_network_weight_count)) return candidate.data();
    }
    return denoiser_network_weights;
}

std::vector<float> run_high_mode(std::vector<float> input) {
    neural_denoiser denoiser(rate, 1, frame, weights_under_test());
    std::vector<float> output(input.size()), dry(frame);
    for (size_t f = 0; f + frame <= input.size(); f += frame) {
        denoiser.process(input.data() + f, output.data() + f, dry.data(), true);
    }
    return output;
}

double energy(const std::vector<float>& x, size_t begin, size_t end) {
    double e = 0.0;
    for (size_t n = begin; n < end; ++n) e += static_cast<double>(x[n]) * x[n];
    return e;
}

// Scale-invariant signal-to-distortion ratio of estimate[begin + lag ...] against reference[begin ...].
double si_sdr(const std::vector<float>& estimate, const std::vector<float>& reference, size_t begin, size_t end,
              size_t lag) {
    double cross = 0.0, ref = 0.0;
    for (size_t n = begin; n < end; ++n) {
        cross += static_cast<double>(estimate[n + lag]) * reference[n];
        ref += static_cast<double>(reference[n]) * reference[n];
    }
    const double scale = cross / ref;
    double target = 0.0, error = 0.0;
    for (size_t n = begin; n < end; ++n) {
        const double t = scale * reference[n];
        target += t * t;
        error += (estimate[n + lag] - t) * (estimate[n + lag] - t);
    }
    return 10.0 * std::log10(target / error);
}

TEST(TrainedWeights, BatchNormalisationVariancesAreNotNegative) {
    // Slots (0-based) of the 15 batch normalisations; each holds gamma, beta, mean, variance.
    const int bn_slots[] = {1, 4, 7, 10, 13, 16, 24, 27, 29, 32, 34, 37, 39, 41, 44};
    neural_denoiser_network network(rate);
    const int32_t* offsets = network.slot_offsets();
    const float* weights = weights_under_test();
    for (int s : bn_slots) {
        const int32_t channels = (offsets[s + 1] - offsets[s]) / 4;
        for (int32_t c = 0; c < channels; ++c) {
            EXPECT_GE(weights[offsets[s] + 3 * channels + c], 0.0f) << "slot " << s + 1;
        }
    }
}

TEST(TrainedWeights, HighModeTakesNoiseOutOfANoisySignal) {
    // One second of noise alone, then three seconds of voice in the same noise (about 5 dB SNR).
    const int lead = rate, samples = 4 * rate + latency + frame;
    std::vector<float> clean(samples, 0.0f);
    const std::vector<float> speech = voiced_syllables(3 * rate, rate);
    std::copy(speech.begin(), speech.end(), clean.begin() + lead);
    const std::vector<float> hiss = noise(samples, 0.02);
    std::vector<float> noisy(samples);
    for (int n = 0; n < samples; ++n) noisy[n] = clean[n] + hiss[n];
    const std::vector<float> out = run_high_mode(noisy);

    // Noise alone, after half a second to settle: far quieter.
    const double attenuation_db =
        10.0 * std::log10(energy(noisy, rate / 2, lead) / energy(out, rate / 2 + latency, lead + latency));
    // Voice in noise: the voice is kept while the noise goes, so the output is clearly closer to the
    // clean voice than the input.
    const size_t begin = lead + rate / 2, end = lead + 3 * rate;
    const double input_db = si_sdr(noisy, clean, begin, end, 0);
    const double output_db = si_sdr(out, clean, begin, end, latency);
    std::printf("noise-only attenuation %.1f dB; voice in noise: SI-SDR %.1f dB in, %.1f dB out\n", attenuation_db,
                input_db, output_db);
    EXPECT_GT(attenuation_db, 41.4);       // 42.3 dB with the shipped weights
    EXPECT_GT(output_db, input_db + 5.0);  // 5.9 dB better with the shipped weights
}

TEST(TrainedWeights, HighModeTakesOutNoiseWhoseBandEndsLikeTelephoneSpeech) {
    // Noise with nothing below 300 Hz or above 3400 Hz must not pass for band-limited speech.
    const int samples = 3 * rate + latency + frame;
    const std::vector<float> hiss = telephone_band(noise(samples, 0.05));
    const std::vector<float> out = run_high_mode(hiss);
    const double attenuation_db =
        10.0 * std::log10(energy(hiss, rate, 3 * rate) / energy(out, rate + latency, 3 * rate + latency));
    std::printf("300-3400 Hz noise alone: %.1f dB quieter\n", attenuation_db);
    EXPECT_GT(attenuation_db, 42.2);  // 43.2 dB with the shipped weights
}

TEST(TrainedWeights, OutputStaysFiniteAndInRangeOnHostileInput) {
    struct hostile {
        const char* name;
        float (*sample)(int n);
    };
    const hostile cases[] = {
        {"digital silence", [](int) { return 0.0f; }},
        {"full-scale square wave", [](int n) { return (n / 40) % 2 ? 1.0f : -1.0f; }},
        {"full-scale DC", [](int) { return 1.0f; }},
        {"full-scale click train", [](int n) { return n % 4800 == 0 ? 1.0f : 0.0f; }},
        {"far beyond full scale", [](int n) { return (n % 7 - 3) * 1e6f; }},
        {"denormal level", [](int n) { return (n % 2 ? 1.0f : -1.0f) * 1e-40f; }},
    };
    for (const hostile& h : cases) {
        std::vector<float> input(2 * rate);
        for (size_t n = 0; n < input.size(); ++n) input[n] = h.sample(static_cast<int>(n));
        const std::vector<float> out = run_high_mode(input);
        for (float v : out) {
            ASSERT_TRUE(std::isfinite(v) && std::fabs(v) <= 1.0f) << h.name;
        }
    }
}

}  // namespace
