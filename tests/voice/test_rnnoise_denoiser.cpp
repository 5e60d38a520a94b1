// The suppressor block against a scripted stand-in of the suppressor's C functions (defined below),
// so that the scaling, probability, dry copy, framing and channel paths are checked exactly. This file
// builds into its own executable (test_rnnoise_block) in place of the real suppressor.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <vector>

#include "support/allocation_counter.h"
#include "core/quorvix_exception.h"
#include "rnnoise.h"
#include "voice/rnnoise_denoiser.h"

namespace {

// What the stand-in does: copies its input to its output (so the block's scaling shows), records
// every frame it is given, returns the scripted probabilities in turn and reports the scripted
// period once a frame has been processed.
struct fake_script {
    bool fail_create = false;
    std::deque<float> probabilities;
    int period = 100;
    bool record = true;
    std::vector<std::vector<float>> frames_seen;
    void reset() { *this = fake_script(); }
};
fake_script g_script;

} // namespace

struct DenoiseState {
    int last_period = 0;
};

extern "C" {
DenoiseState* rnnoise_create(RNNModel* model) {
    EXPECT_EQ(model, nullptr);
    return g_script.fail_create ? nullptr : new DenoiseState();
}
void rnnoise_destroy(DenoiseState* st) { delete st; }
float rnnoise_process_frame(DenoiseState* st, float* out, const float* in) {
    if (g_script.record) g_script.frames_seen.emplace_back(in, in + 480);
    for (int i = 0; i < 480; ++i) out[i] = in[i];
    st->last_period = g_script.period;
    if (g_script.probabilities.empty()) return 0.5f;
    float p = g_script.probabilities.front();
    g_script.probabilities.pop_front();
    return p;
}
int rnnoise_get_last_period(const DenoiseState* st) { return st->last_period; }
}

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The block's round trip through the 16-bit range.
float round_trip(float x) { return (x * 32768.0f) * 3.0518e-05f; }

std::vector<float> ramp(int n, float start) {
    std::vector<float> v(n);
    for (int i = 0; i < n; ++i) v[i] = start + 0.001f * static_cast<float>(i);
    return v;
}

class RnnoiseDenoiserBlock : public ::testing::Test {
protected:
    void SetUp() override { g_script.reset(); }
};

TEST_F(RnnoiseDenoiserBlock, ScalesToTheSixteenBitRangeAndBackWithoutClamping) {
    rnnoise_denoiser d(480, 1);
    std::vector<float> in = ramp(480, -0.2f), out(480), dry(480);
    in[0] = 1.0f;
    in[1] = -1.0f;
    in[2] = 3.5f;  // above full scale: passes unclamped
    d.process(in.data(), out.data(), dry.data());
    ASSERT_EQ(g_script.frames_seen.size(), 1u);
    EXPECT_EQ(g_script.frames_seen[0][0], 32768.0f);
    EXPECT_EQ(g_script.frames_seen[0][1], -32768.0f);
    for (int i = 0; i < 480; ++i) {
        ASSERT_EQ(g_script.frames_seen[0][i], in[i] * 32768.0f);
        ASSERT_EQ(out[i], round_trip(in[i]));
        ASSERT_EQ(dry[i], in[i]);  // the dry copy is the input itself, undelayed
    }
    EXPECT_NE(round_trip(0.5f), 0.5f);  // 3.0518e-05 is not 2^-15
}

TEST_F(RnnoiseDenoiserBlock, ProbabilityNotAboveZeroOrNaNBecomesZero) {
    struct probability_case {
        float from_suppressor, expected;
    };
    const probability_case cases[] = {{-0.5f, 0.0f}, {0.0f, 0.0f}, {kNaN, 0.0f}, {0.3f, 0.3f}, {1.0f, 1.0f}};
    rnnoise_denoiser d(480, 1);
    std::vector<float> in(480, 0.1f), out(480);
    for (const auto& c : cases) {
        g_script.probabilities = {c.from_suppressor};
        EXPECT_EQ(d.process(in.data(), out.data(), nullptr), c.expected) << c.from_suppressor;
    }
}

TEST_F(RnnoiseDenoiserBlock, NullDryOutputWritesOutputOnlyAndAllocatesNothing) {
    SKIP_UNLESS_COUNTING_ALLOCATIONS();
    rnnoise_denoiser d(480, 1);
    std::vector<float> in = ramp(480, 0.0f), out(480, 9.0f);
    g_script.probabilities = {0.75f};
    g_script.record = false;
    allocation_counter::scope allocations;
    float p = d.process(in.data(), out.data(), nullptr);
    EXPECT_EQ(allocations.allocations(), 0u);
    EXPECT_EQ(p, 0.75f);
    for (int i = 0; i < 480; ++i) ASSERT_EQ(out[i], round_trip(in[i]));
}

TEST_F(RnnoiseDenoiserBlock, FrameOf960RunsTwoBlocksAndKeepsTheLargerProbability) {
    struct pair_case {
        float first, second, expected;
    };
    const pair_case cases[] = {{0.2f, 0.6f, 0.6f}, {0.6f, 0.2f, 0.6f}, {0.4f, 0.4f, 0.4f}, {0.4f, kNaN, 0.4f},
                               {kNaN, 0.3f, 0.3f}, {-1.0f, -2.0f, 0.0f}};
    rnnoise_denoiser d(960, 1);
    std::vector<float> in = ramp(960, -0.4f), out(960), dry(960);
    for (const auto& c : cases) {
        g_script.probabilities = {c.first, c.second};
        EXPECT_EQ(d.process(in.data(), out.data(), dry.data()), c.expected) << c.first << " " << c.second;
    }
    for (int i = 0; i < 960; ++i) {
        ASSERT_EQ(out[i], round_trip(in[i]));
        ASSERT_EQ(dry[i], in[i]);
    }
}

// Re-framing: output and dry streams for sizes other than 480 and 960.
struct reframe_case {
    int frame_size;
    int output_lag;  // samples of the input stream the output lags behind
    int dry_lag;
};

class RnnoiseDenoiserReframing : public RnnoiseDenoiserBlock, public ::testing::WithParamInterface<reframe_case> {};

TEST_P(RnnoiseDenoiserReframing, OutputAndDryStreamsLagByTheirFill) {
    const reframe_case c = GetParam();
    const int n = c.frame_size, calls = 12;
    rnnoise_denoiser d(n, 1);
    std::vector<float> stream = ramp(n * calls, 0.01f);
    const float kUntouched = -7.0f;
    int blocks_before = 0;
    for (int call = 0; call < calls; ++call) {
        std::vector<float> in(stream.begin() + call * n, stream.begin() + (call + 1) * n);
        std::vector<float> out(n, kUntouched), dry(n, kUntouched);
        g_script.probabilities.assign(8, 0.625f);
        float p = d.process(in.data(), out.data(), dry.data());
        const int blocks = static_cast<int>(g_script.frames_seen.size()) - blocks_before;
        blocks_before += blocks;
        EXPECT_EQ(blocks, ((call + 1) * n) / 480 - (call * n) / 480);
        EXPECT_EQ(p, blocks > 0 ? 0.625f : 0.0f) << "call " << call;
        for (int i = 0; i < n; ++i) {
            const int src = call * n + i - c.output_lag;
            if (src < 0) {
                ASSERT_EQ(out[i], kUntouched) << "call " << call << " sample " << i;
            } else {
                ASSERT_EQ(out[i], round_trip(stream[src])) << "call " << call << " sample " << i;
            }
            const int dsrc = call * n + i - c.dry_lag;
            ASSERT_EQ(dry[i], dsrc < 0 ? 0.0f : stream[dsrc]) << "call " << call << " sample " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RnnoiseDenoiserReframing,
                         ::testing::Values(reframe_case{512, 512, 512}, reframe_case{1024, 1024, 1024},
                                           reframe_case{240, 240, 0}, reframe_case{1440, 0, 0},
                                           reframe_case{600, 600, 0}),
                         [](const auto& info) { return std::string("n").append(std::to_string(info.param.frame_size)); });

TEST_F(RnnoiseDenoiserBlock, SecondChannelOfTheInputBecomesACopyOfTheFirst) {
    for (int n : {480, 960, 512}) {
        rnnoise_denoiser d(n, 2);
        std::vector<float> out(2 * n, -3.0f);
        for (int call = 0; call < 2; ++call) {  // the second call has re-framed output to copy
            std::vector<float> in = ramp(2 * n, 0.1f * static_cast<float>(call + 1));
            std::vector<float> channel0(in.begin(), in.begin() + n);
            d.process(in.data(), out.data(), nullptr);
            for (int i = 0; i < n; ++i) ASSERT_EQ(in[n + i], channel0[i]) << n;
        }
        for (int i = 0; i < n; ++i) {
            // The 480 and 960 paths leave output channel 1 alone; re-framing copies channel 0 there.
            ASSERT_NE(out[i], -3.0f) << n;
            ASSERT_EQ(out[n + i], n == 512 ? out[i] : -3.0f) << n;
        }
    }
}

TEST_F(RnnoiseDenoiserBlock, PitchTruncatesFortyEightThousandOverThePeriod) {
    struct pitch_case {
        int period, hz;
    };
    const pitch_case cases[] = {{767, 62}, {60, 800}, {100, 480}, {387, 124}, {218, 220}};
    for (const auto& c : cases) {
        g_script.period = c.period;
        rnnoise_denoiser d(480, 1);
        std::vector<float> in(480, 0.0f), out(480);
        d.process(in.data(), out.data(), nullptr);
        EXPECT_EQ(d.pitch_hz(), c.hz) << c.period;
    }
}

TEST_F(RnnoiseDenoiserBlock, PitchBeforeTheFirstFrameIsAFixedFallback) {
    rnnoise_denoiser d(480, 1);
    EXPECT_EQ(d.pitch_hz(), 124);
}

TEST_F(RnnoiseDenoiserBlock, FailedStateCreationIsReportedAsAllocationFailure) {
    g_script.fail_create = true;
    try {
        rnnoise_denoiser d(480, 1);
        FAIL() << "constructor returned";
    } catch (const quorvix_exception& e) {
        EXPECT_EQ(e.get_error_code(), QVX_ERROR_OUT_OF_MEMORY);
    }
}

} // namespace
