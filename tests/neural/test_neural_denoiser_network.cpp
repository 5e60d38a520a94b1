#include "neural/neural_denoiser_network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "neural/denoiser_network_weights.h"
#include "neural_test_support.h"
#include "support/same_bits_on_every_target.h"

namespace {

constexpr int window = 480;

TEST(NeuralDenoiserNetworkLayout, SlotsStartWhereTheModelLayoutPutsThem) {
    // First element of each of the 48 layer slots, in build order, then the end of the model.
    const int32_t expected[neural_denoiser_network::slot_count + 1] = {
        0,       576,     832,     1024,    5120,    5376,    5568,    9664,    9920,    10112,
        14208,   14464,   15040,   19136,   19392,   19584,   23680,   23936,   220544,  253312,
        648064,  656256,  1051008, 1067392, 1067456, 1067712, 1067904, 1072000, 1072256, 1072320,
        1072576, 1072768, 1076864, 1077120, 1077184, 1077440, 1077632, 1081728, 1081984, 1082048,
        1082304, 1082496, 1082500, 1084100, 1084200, 1084240, 1092432, 1487184, 1517904};
    neural_denoiser_network network(48000);
    for (int s = 0; s <= neural_denoiser_network::slot_count; ++s) {
        EXPECT_EQ(network.slot_offsets()[s], expected[s]) << "slot " << s + 1;
    }
}

TEST(NeuralDenoiserNetworkLayout, BuiltInWeightsAreTheModelFileInPlace) {
    const std::vector<float> file = neural_test::read_f32(QVX_NEURAL_WEIGHTS_FILE);
    ASSERT_EQ(file.size(), static_cast<size_t>(denoiser_network_weight_count));
    EXPECT_EQ(denoiser_network_weights_end - reinterpret_cast<const char*>(denoiser_network_weights),
              static_cast<long>(file.size() * sizeof(float)));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(denoiser_network_weights) % 64, 0u);
    EXPECT_TRUE(std::equal(file.begin(), file.end(), denoiser_network_weights));
    // Every value finite and within the range a trained model keeps.
    EXPECT_TRUE(std::all_of(file.begin(), file.end(), [](float v) { return std::isfinite(v) && std::fabs(v) < 100; }));
}

std::vector<float> sine_windows(int hops, float amplitude) {
    std::vector<float> signal((hops + 1) * 240);
    for (size_t n = 0; n < signal.size(); ++n) {
        signal[n] = amplitude * std::sin(0.031f * n) + 0.3f * amplitude * std::sin(0.4f * n + 1.0f);
    }
    std::vector<float> windows(hops * window);
    for (int h = 0; h < hops; ++h) std::copy_n(signal.begin() + h * 240, window, windows.begin() + h * window);
    return windows;
}

TEST(NeuralDenoiserNetwork, IdentityModelReturnsTheWindowOfTwoHopsBackSquaredWindowed) {
    // The built-in model in this tree may be trained; the identity network is rebuilt here.
    std::vector<float> weights = neural_test::zero_weights();
    weights[neural_test::dec0_bn_beta] = 20.0f;
    weights[neural_test::df_bn_beta + 8] = 1.0f;
    neural_denoiser_network network(48000, weights.data());
    const int hops = 8;
    const std::vector<float> in = sine_windows(hops, 0.5f);
    float w[window];
    init_window(w, window);
    std::vector<float> out(window);
    for (int h = 0; h < hops; ++h) {
        network.process(in.data() + h * window, out.data());
        for (int n = 0; n < window; ++n) {
            const float expected = h < 2 ? 0.0f : w[n] * w[n] * in[(h - 2) * window + n];
            ASSERT_NEAR(out[n], expected, 2e-6f) << "hop " << h << " sample " << n;
        }
    }
}

TEST(NeuralDenoiserNetwork, NetworksBuiltAlikeAgreeBitForBitWhateverTheirSampleRate) {
    neural_denoiser_network a(48000), b(16000);
    const std::vector<float> in = sine_windows(12, 0.2f);
    std::vector<float> out_a(window), out_b(window);
    for (int h = 0; h < 12; ++h) {
        a.process(in.data() + h * window, out_a.data());
        b.process(in.data() + h * window, out_b.data());
        ASSERT_EQ(out_a, out_b) << "hop " << h;
        if (h < 2) {
            EXPECT_TRUE(std::all_of(out_a.begin(), out_a.end(), [](float v) { return v == 0.0f; }));
        }
    }
}

// Hops in pairs, mixed with single hops, give the bits of single hops in turn: every state (analysis,
// recurrent, deep-filter ring from its clearing on hop 3, synthesis) sees the hops in order.
TEST(NeuralDenoiserNetwork, PairedHopsEqualHopsInTurn) {
    const std::vector<float> inputs = neural_test::read_f32(std::string(QVX_NEURAL_TEST_DATA) + "/golden_input.f32");
    const size_t calls = std::min<size_t>(25, inputs.size() / window);
    ASSERT_GT(calls, 8u);
    neural_denoiser_network single(48000), paired(48000);
    std::vector<float> expected(calls * window), out(calls * window);
    for (size_t c = 0; c < calls; ++c) single.process(inputs.data() + c * window, expected.data() + c * window);
    for (size_t c = 0; c < calls;) {
        if (c == 5 || c + 1 == calls) {
            paired.process(inputs.data() + c * window, out.data() + c * window);
            c += 1;
        } else {
            paired.process_pair(inputs.data() + c * window, out.data() + c * window,
                                inputs.data() + (c + 1) * window, out.data() + (c + 1) * window);
            c += 2;
        }
    }
    EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [](float v) { return v != 0.0f; }));
    EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size() * sizeof(float)), 0);
}

TEST(NeuralDenoiserNetwork, ResetReturnsToTheStateOfConstruction) {
    // Small positive pseudo-random weights (running variances included) so that every state matters.
    std::vector<float> weights = neural_test::zero_weights();
    unsigned seed = 5;
    for (float& w : weights) {
        seed = seed * 1664525u + 1013904223u;
        w = static_cast<float>(seed >> 8) / 16777216.0f * 0.1f;
    }
    neural_denoiser_network used(48000, weights.data()), fresh(48000, weights.data());
    const std::vector<float> warmup = sine_windows(7, 0.3f), in = sine_windows(6, 0.1f);
    std::vector<float> out_used(window), out_fresh(window);
    for (int h = 0; h < 7; ++h) used.process(warmup.data() + h * window, out_used.data());
    used.reset();
    for (int h = 0; h < 6; ++h) {
        used.process(in.data() + h * window, out_used.data());
        fresh.process(in.data() + h * window, out_fresh.data());
        ASSERT_EQ(out_used, out_fresh) << "hop " << h;
    }
    EXPECT_TRUE(std::any_of(out_fresh.begin(), out_fresh.end(), [](float v) { return v != 0.0f; }));
}

// Golden vectors of the reference model: the windows given to each call of process and what it
// returned, from a freshly built network. The committed set runs the built-in weights; with
// QVX_GOLDEN_DIR set, DIR/weights.bin and DIR/golden_*.f32 are used instead.
// Criterion, per call: max |out - reference| <= 1e-4 * max(1, max |reference|).
TEST(NeuralDenoiserNetworkGolden, MatchesTheReferenceModel) {
    const char* env_dir = std::getenv("QVX_GOLDEN_DIR");
    const std::string dir = env_dir != nullptr ? env_dir : QVX_NEURAL_TEST_DATA;
    const std::vector<float> inputs = neural_test::read_f32(dir + "/golden_input.f32");
    const std::vector<float> reference = neural_test::read_f32(dir + "/golden_output.f32");
    std::vector<float> weights;
    if (env_dir != nullptr) {
        weights = neural_test::read_f32(dir + "/weights.bin");
        ASSERT_EQ(weights.size(), static_cast<size_t>(denoiser_network_weight_count)) << dir << "/weights.bin";
    }
    ASSERT_FALSE(inputs.empty()) << "no golden vectors in " << dir;
    ASSERT_EQ(inputs.size(), reference.size());
    ASSERT_EQ(inputs.size() % window, 0u);

    neural_denoiser_network network(48000, weights.empty() ? nullptr : weights.data());
    std::vector<float> out(window);
    const size_t calls = inputs.size() / window;
    double worst = 0.0;
    size_t worst_call = 0;
    for (size_t c = 0; c < calls; ++c) {
        network.process(inputs.data() + c * window, out.data());
        double error = 0.0, scale = 1.0;
        for (int n = 0; n < window; ++n) {
            error = std::max(error, static_cast<double>(std::fabs(out[n] - reference[c * window + n])));
            scale = std::max(scale, static_cast<double>(std::fabs(reference[c * window + n])));
        }
        if (error / scale > worst) {
            worst = error / scale;
            worst_call = c;
        }
    }
    RecordProperty("worst_relative_error", std::to_string(worst));
    EXPECT_LE(worst, 1e-4) << "worst call " << worst_call << " of " << calls;
    std::printf("golden vectors: %zu calls, worst max|error| / max(1, max|reference|) = %.3g at call %zu\n", calls,
                worst, worst_call);
}

// The whole hop, not only its kernels, gives the same bits on every compiled instruction set this
// processor runs: 40 golden windows through a fresh network per target.
TEST(NeuralDenoiserNetworkTargets, EveryInstructionSetGivesTheSameOutputBits) {
    const std::vector<float> inputs = neural_test::read_f32(std::string(QVX_NEURAL_TEST_DATA) + "/golden_input.f32");
    const size_t calls = std::min<size_t>(40, inputs.size() / window);
    ASSERT_GT(calls, 3u);
    expect_same_bits_on_every_target([&] {
        neural_denoiser_network network(48000);
        std::vector<float> out(calls * window);
        for (size_t c = 0; c < calls; ++c) network.process(inputs.data() + c * window, out.data() + c * window);
        return out;
    });
}

}  // namespace
