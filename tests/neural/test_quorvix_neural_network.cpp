/*
 * Checks neural network layers and kernels by comparing their float output with a plain
 * double-precision evaluation of the same formula, or with small results worked out by hand.
 * Weights and inputs come from a seeded generator, so a run can be repeated exactly. Where a layer
 * offers several routes to one result (fused, paired, in place, ring-ordered), the routes are
 * compared with each other, mostly for identical values rather than within a tolerance. Many
 * output buffers start as NaN, so an element that is left unwritten or added to shows up as a
 * failure. Constructor checks are covered by shapes that must throw quorvix_exception.
 */
#include "neural/quorvix_neural_network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/quorvix_exception.h"

namespace {

// Steps a linear congruential generator, relying on unsigned wrap-around, and maps it to [-scale,
// scale). The shift keeps the top 24 bits of a 32-bit state, which a float holds exactly, and
// dividing by 2^24 gives [0, 1) before centring. The same seed gives the same data.
std::vector<float> values(size_t n, unsigned seed, float scale = 1.0f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        v[i] = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 2.0f * scale;
    }
    return v;
}

// The allowed error is absolute near zero and relative for large values: with tolerance 1e-5, an
// expected 0 allows 1e-5 and an expected 100 allows about 1e-3. A NaN in the output fails the
// comparison. ASSERT returns from this helper alone, so the calling test carries on afterwards.
void expect_near_all(const std::vector<float>& actual, const std::vector<double>& expected, double tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        ASSERT_NEAR(actual[i], expected[i], tolerance * (1.0 + std::fabs(expected[i]))) << "index " << i;
    }
}

// The exception a constructor throws: code and message.
template <class Build>
void expect_rejected(Build build, const std::string& message) {
    // An exception of another type is not caught here and reaches the test framework, which
    // reports it as a failure.
    try {
        build();
        ADD_FAILURE() << "no exception, expected \"" << message << "\"";
    } catch (const quorvix_exception& e) {
        EXPECT_EQ(e.get_error_code(), QVX_ERROR_INVALID_VALUE);
        // The text must match in full, so changing the wording or punctuation of a layer's message
        // breaks these tests.
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// --- conv2d_layer against a direct evaluation of the grouped convolution.

struct conv_case {
    // Used as the suffix of the generated test name, so it must be unique and hold only letters,
    // digits and underscores.
    const char* name;
    // kernel_rows equals rows in these cases, so the kernel fits at one row position and the
    // output has a single row. out_cols is the width the layer must work out for itself.
    int rows, cols, in, kernel_rows, kernel_cols, stride, out, groups, out_cols;
};

class Conv2dLayer : public ::testing::TestWithParam<conv_case> {};

TEST_P(Conv2dLayer, MatchesTheDirectSumAndOverwritesItsOutput) {
    const conv_case& c = GetParam();
    // The column padding is not passed to the layer; the reference assumes half the kernel width.
    // For 32 columns, kernel 3 and stride 2 that gives (32 + 2 - 3) / 2 + 1 = 16 output columns.
    const int in_per_group = c.in / c.groups, out_per_group = c.out / c.groups, pad = c.kernel_cols / 2;
    // Weights are laid out as output channel, input channel within its group, kernel row, kernel
    // column.
    const std::vector<float> w = values(static_cast<size_t>(c.out) * in_per_group * c.kernel_rows * c.kernel_cols, 11);
    const std::vector<float> x = values(static_cast<size_t>(c.in) * c.rows * c.cols, 12);
    conv2d_layer layer(c.rows, c.cols, c.in, w.data(), c.kernel_rows, c.kernel_cols, c.stride, c.out, 0, 0, c.groups);
    ASSERT_EQ(layer.output_columns(), c.out_cols);

    std::vector<double> expected(static_cast<size_t>(c.out) * c.out_cols, 0.0);
    for (int co = 0; co < c.out; ++co) {
        // Output channels are split into consecutive blocks, one per group. With 3 inputs, 6
        // outputs and 3 groups, output channel 3 belongs to group 1 and reads input channel 1
        // alone.
        const int g = co / out_per_group;
        for (int xo = 0; xo < c.out_cols; ++xo) {
            for (int i = 0; i < in_per_group; ++i) {
                for (int r = 0; r < c.kernel_rows; ++r) {
                    for (int k = 0; k < c.kernel_cols; ++k) {
                        const int col = xo * c.stride + k - pad;
                        // Columns in the padding count as zero, so their terms are left out.
                        if (col < 0 || col >= c.cols) continue;
                        expected[co * c.out_cols + xo] +=
                            static_cast<double>(w[((co * in_per_group + i) * c.kernel_rows + r) * c.kernel_cols + k]) *
                            x[((g * in_per_group + i) * c.rows + r) * c.cols + col];
                    }
                }
            }
        }
    }
    // NaN makes a missing write visible, and also a layer that adds to its output instead of
    // overwriting it.
    std::vector<float> y(expected.size(), NAN);
    layer.forward(x.data(), y.data());
    expect_near_all(y, expected, 1e-5);
    // A huge finite value serves the same purpose here: adding to it would swamp the true result.
    std::vector<float> again(expected.size(), 1e30f);
    layer.forward_fixed_shape(x.data(), again.data());  // the general sum for every other shape
    expect_near_all(again, expected, 1e-5);

    // With a batch normalisation behind it, fused or not, the bits of forward and then the norm.
    const std::vector<float> norm_weights = values(4 * static_cast<size_t>(c.out), 13);
    // norm_weights holds four blocks of c.out values: scale, shift, mean and variance. The last is
    // copied out so that its signs can be removed, since the norm takes a square root of the
    // variance.
    std::vector<float> variances(norm_weights.begin() + 3 * c.out, norm_weights.end());
    for (float& v : variances) v = std::fabs(v);
    batch_norm norm(norm_weights.data(), norm_weights.data() + c.out, norm_weights.data() + 2 * c.out,
                    variances.data(), c.out, 1, c.out_cols);
    for (bool rectify : {false, true}) {
        // The reference starts from y, the result of forward, and not from again, which is only
        // required to agree within the tolerance.
        std::vector<float> separate = y, fused(y.size(), NAN);
        if (rectify) {
            norm.forward_relu(separate.data(), separate.data());
        } else {
            norm.forward(separate.data(), separate.data());
        }
        layer.forward_normalized(x.data(), fused.data(), norm, rectify);
        // memcmp is stricter than ==: it also tells -0 from +0, so the fused route must round in
        // the same way and keep the same sign of zero.
        EXPECT_EQ(std::memcmp(fused.data(), separate.data(), fused.size() * sizeof(float)), 0) << "rectify " << rectify;
    }
}

// The shapes cover depthwise, pointwise and grouped kernels, plus odd ones such as 11 columns with
// kernel 5 and stride 3, where padding 2 gives (11 + 4 - 5) / 3 + 1 = 4 columns.
INSTANTIATE_TEST_SUITE_P(
    NetworkAndOddShapes, Conv2dLayer,
    ::testing::Values(conv_case{"enc0_conv", 3, 32, 1, 3, 3, 1, 64, 1, 32},
                      conv_case{"cenc0_conv", 3, 96, 2, 3, 3, 1, 64, 2, 96},
                      conv_case{"enc1_depthwise", 1, 32, 64, 1, 3, 2, 64, 64, 16},
                      conv_case{"cenc1_depthwise", 1, 96, 64, 1, 3, 2, 64, 64, 48},
                      conv_case{"enc2_depthwise", 1, 16, 64, 1, 3, 2, 64, 64, 8},
                      conv_case{"enc3_depthwise", 1, 8, 64, 1, 3, 1, 64, 64, 8},
                      conv_case{"pointwise", 1, 16, 64, 1, 1, 1, 64, 1, 16},
                      conv_case{"skip_conv", 1, 8, 64, 1, 1, 1, 64, 64, 8},
                      conv_case{"dec0_conv", 1, 32, 64, 1, 3, 1, 1, 1, 32},
                      conv_case{"df_conv", 5, 96, 64, 5, 1, 1, 10, 2, 96},
                      conv_case{"wide_kernel_stride_3", 1, 11, 4, 1, 5, 3, 6, 2, 4},
                      conv_case{"two_rows_three_groups", 2, 5, 3, 2, 3, 1, 6, 3, 5},
                      conv_case{"pointwise_stride_2", 1, 9, 2, 1, 1, 2, 2, 1, 5}),
    [](const ::testing::TestParamInfo<conv_case>& info) { return std::string(info.param.name); });

TEST(Conv2dLayerPaths, FixedShapePathAgreesWithTheGeneralPathForTheDeepFilterConvolution) {
    const std::vector<float> w = values(10 * 32 * 5, 21), x = values(64 * 5 * 96, 22);
    // gcd(64, 10) is 2, so each group maps 32 inputs to 5 outputs, which is why w holds 10 * 32 *
    // 5 values.
    conv2d_layer layer(5, 96, 64, w.data(), 5, 1, 1, 10, 0, 0, gcd(64, 10));
    std::vector<float> general(960), fixed(960, NAN);
    layer.forward(x.data(), general.data());
    layer.forward_fixed_shape(x.data(), fixed.data());
    for (int i = 0; i < 960; ++i) ASSERT_NEAR(fixed[i], general[i], 1e-5f * (1.0f + std::fabs(general[i])));

    // The same five frames kept as a ring: rotated in memory and read from the oldest, the same bits.
    for (int first_row = 1; first_row < 5; ++first_row) {
        std::vector<float> ring(x.size()), rotated(960, NAN);
        for (int ch = 0; ch < 64; ++ch) {
            for (int r = 0; r < 5; ++r) {
                // Frame r goes to row (first_row + r) % 5: with first_row 2, the oldest frame sits
                // in row 2 and frame 3 wraps round to row 0.
                std::copy_n(x.begin() + (ch * 5 + r) * 96, 96, ring.begin() + (ch * 5 + (first_row + r) % 5) * 96);
            }
        }
        // Float addition depends on order, so identical bits require the rotated read to keep the
        // rounding of the unrotated one, not just the same mathematical sum.
        layer.forward_fixed_shape(ring.data(), rotated.data(), first_row);
        EXPECT_EQ(std::memcmp(rotated.data(), fixed.data(), fixed.size() * sizeof(float)), 0) << first_row;
    }
}

TEST(Conv2dLayerPaths, GroupedOneByOneScalesEachChannelByItsOwnWeightAndZeroWeightsGiveZeros) {
    const std::vector<float> w = {2.0f, -0.5f, 0.0f};
    const std::vector<float> x = {1, 2, 3, 4, 5, 6};  // 3 channels x 2 columns
    conv2d_layer layer(1, 2, 3, w.data(), 1, 1, 1, 3, 0, 0, 3);
    // The NaN fill matters for the third channel: its weight is zero, and its outputs must still
    // be written as zeros.
    std::vector<float> y(6, NAN);
    layer.forward(x.data(), y.data());
    EXPECT_EQ(y, (std::vector<float>{2, 4, -1.5f, -2, 0, 0}));
}

TEST(Conv2dLayerPaths, ShapesItCannotComputeAreRejected) {
    const std::vector<float> w(64);
    struct bad {
        int rows, cols, in, kernel_rows, kernel_cols, stride, out, pad_top, pad_bottom, groups;
    };
    const bad cases[] = {
        {1, 8, 6, 1, 3, 1, 6, 0, 0, 4},  // groups do not divide the channels
        {3, 8, 1, 2, 3, 1, 4, 0, 0, 1},  // kernel does not span the rows
        {1, 8, 4, 1, 3, 1, 6, 0, 0, 4},  // groups do not divide the output channels
        {1, 8, 1, 1, 3, 0, 4, 0, 0, 1},  // stride 0
        {1, 8, 4, 1, 3, 1, 4, 0, 0, 0},  // no groups
        {1, 8, 1, 2, 3, 1, 4, -1, 0, 1},  // negative pad
    };
    for (const bad& b : cases) {
        // Only the exception type is checked here, not the message.
        EXPECT_THROW(conv2d_layer(b.rows, b.cols, b.in, w.data(), b.kernel_rows, b.kernel_cols, b.stride, b.out,
                                  b.pad_top, b.pad_bottom, b.groups),
                     quorvix_exception);
    }
}

TEST(Conv2dLayerPaths, RowPadsAddZeroRowsAroundTheInput) {
    // One row padded to three, a 3 x 1 kernel: only the middle kernel row meets the input.
    const std::vector<float> w = {5.0f, 2.0f, 7.0f};
    const std::vector<float> x = {1.0f, -3.0f};
    // The two ones after the output count are the top and bottom row pads. Without the top pad the
    // input would meet the weight 5 and give 5 and -15 instead of 2 and -6.
    conv2d_layer layer(1, 2, 1, w.data(), 3, 1, 1, 1, 1, 1, 1);
    std::vector<float> y(2);
    layer.forward(x.data(), y.data());
    EXPECT_EQ(y, (std::vector<float>{2.0f, -6.0f}));
}

// --- batch_norm

TEST(BatchNorm, AppliesTheFoldedScalePerChannelAndZeroVarianceUsesEpsilon) {
    const float gamma[2] = {1.0f, -2.0f}, beta[2] = {0.5f, 0.25f}, mean[2] = {0.1f, -1.0f}, var[2] = {0.0f, 4.0f};
    batch_norm bn(gamma, beta, mean, var, 2, 1, 3);
    std::vector<float> x = {1, 2, 3, 4, 5, 6}, y(6), fused(6);
    bn.forward(x.data(), y.data());
    bn.forward_relu(x.data(), fused.data());
    // The scale is computed first and applied to x minus the mean, in single precision. The exact
    // comparisons below rely on this order; folding the mean into the shift could round
    // differently. A variance of 0 gives a scale of about 316 rather than a division by zero.
    const float scale0 = 1.0f / std::sqrt(0.0f + 0.00001f), scale1 = -2.0f / std::sqrt(4.0f + 0.00001f);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(y[i], (x[i] - 0.1f) * scale0 + 0.5f);
        EXPECT_EQ(y[3 + i], (x[3 + i] + 1.0f) * scale1 + 0.25f);
    }
    // Channel 1 comes out negative throughout, for example (4 + 1) * -1 + 0.25 = -4.75, and is
    // clamped to zero, while channel 0 is positive and passes unchanged.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(fused[i], y[i] < 0.0f ? 0.0f : y[i]);
    // This call overwrites x, so it has to come after the checks that still read the original
    // input.
    bn.forward(x.data(), x.data());  // in place
    EXPECT_EQ(x, y);
}

// --- grouped_linear_layer

TEST(GroupedLinearLayer, MatchesTheDirectGroupedProduct) {
    struct shape {
        int in, out, groups;
    };
    // The shape 12, 7, 3 leaves a remainder: 7 / 3 gives 2 outputs per group, so 6 are computed
    // and the seventh is expected to be zero.
    for (const shape& s : {shape{3072, 512, 8}, shape{256, 960, 8}, shape{12, 7, 3}, shape{5, 5, 1}}) {
        const int ig = s.in / s.groups, og = s.out / s.groups;
        const std::vector<float> w = values(static_cast<size_t>(s.groups) * ig * og, 31), x = values(s.in, 32);
        grouped_linear_layer layer(w.data(), s.in, s.out, s.groups);
        std::vector<double> expected(s.out, 0.0);
        for (int g = 0; g < s.groups; ++g) {
            for (int j = 0; j < og; ++j) {
                for (int i = 0; i < ig; ++i) {
                    // Within a group the weights are stored one row per input, with og outputs in
                    // each row.
                    expected[g * og + j] += static_cast<double>(w[(g * ig + i) * og + j]) * x[g * ig + i];
                }
            }
        }
        std::vector<float> y(s.out, NAN);
        layer.forward(x.data(), y.data());
        expect_near_all(y, expected, 1e-5);
    }
}

TEST(GroupedLinearLayer, OutputsBeyondTheLastWholeGroupStayZero) {
    const std::vector<float> w(8 * 2, 1.0f), x = {1, 2, 3, 4, 5, 6, 7, 8};
    // With all weights 1, both outputs of a group are the sum of its input pair, so 1 + 2 gives 3
    // twice. Four groups fill 8 outputs, and the last two must be written as zeros.
    grouped_linear_layer layer(w.data(), 8, 10, 4);  // groups of 2 inputs and 2 outputs
    std::vector<float> y(10, NAN);
    layer.forward(x.data(), y.data());
    EXPECT_EQ(y, (std::vector<float>{3, 3, 7, 7, 11, 11, 15, 15, 0, 0}));
}

TEST(GroupedLinearLayer, InputsNotSplittingIntoTheGroupsAreRejected) {
    const std::vector<float> w(64);
    expect_rejected([&] { grouped_linear_layer(w.data(), 10, 4, 3); },
                    "The input_size = 10 must be divisible by groups = 3, ");
    // The lower bound needs its own check ahead of the divisibility test: a remainder by 0 is
    // undefined, and 10 % -2 is 0, so -2 would otherwise pass.
    expect_rejected([&] { grouped_linear_layer(w.data(), 10, 4, 0); }, "groups = 0 must be at least 1");
    expect_rejected([&] { grouped_linear_layer(w.data(), 10, 4, -2); }, "groups = -2 must be at least 1");
}

// --- gru_layer against the gate equations in double precision.

struct gru_weights {
    // stride is the distance between matrix rows and may exceed hidden; the surplus columns are
    // padding.
    int hidden, stride;
    std::vector<float> m[6], b[6];  // W_ir, W_iz, W_in, W_hr, W_hz, W_hn; b_ir .. b_hn
    gru_weights(int hidden_, int stride_, unsigned seed) : hidden(hidden_), stride(stride_) {
        for (int k = 0; k < 6; ++k) {
            m[k] = values(static_cast<size_t>(hidden) * stride, seed + k, 0.3f);
            b[k] = values(hidden, seed + 10 + k, 0.5f);
            // Padding columns must never be read.
            for (int i = 0; i < hidden; ++i) {
                for (int j = hidden; j < stride; ++j) m[k][i * stride + j] = NAN;
            }
        }
    }
    // The stride goes in as the first argument. The matrices and then the biases follow in the
    // order reset, update, candidate, first for the input and then for the state.
    gru_layer make() const {
        return gru_layer(stride, hidden, m[0].data(), m[1].data(), m[2].data(), m[3].data(), m[4].data(), m[5].data(),
                         b[0].data(), b[1].data(), b[2].data(), b[3].data(), b[4].data(), b[5].data());
    }
    // Advances h by one step in place, as the reference for gru_layer.
    void step(const std::vector<double>& x, std::vector<double>& h) const {
        auto dot = [&](int k, int i, const std::vector<double>& v) {
            double s = 0;
            for (int j = 0; j < hidden; ++j) s += m[k][i * stride + j] * v[j];
            return s;
        };
        // Every gate reads the whole previous state, so new values are collected separately and h
        // is replaced only after the loop.
        std::vector<double> next(hidden);
        for (int i = 0; i < hidden; ++i) {
            const double r = 1 / (1 + std::exp(-(dot(0, i, x) + b[0][i] + dot(3, i, h) + b[3][i])));
            const double z = 1 / (1 + std::exp(-(dot(1, i, x) + b[1][i] + dot(4, i, h) + b[4][i])));
            // The reset gate scales the finished recurrent term, its bias included. Applying it to
            // h before the matrix product would be a different GRU variant with different results.
            const double n = std::tanh(dot(2, i, x) + b[2][i] + r * (dot(5, i, h) + b[5][i]));
            // The update gate weights the old state: z near 1 keeps h, z near 0 takes the
            // candidate.
            next[i] = (1 - z) * n + z * h[i];
        }
        h = next;
    }
};

TEST(GruLayer, FollowsTheGateEquationsOverSeveralStepsAndRowStrides) {
    for (const auto& [hidden, stride] : {std::pair{256, 256}, std::pair{20, 20}, std::pair{9, 12}}) {
        const gru_weights w(hidden, stride, 40);
        gru_layer gru = w.make();
        // The reference and the layer each carry their own state from step to step, so rounding
        // differences can build up over the five steps.
        std::vector<double> h(hidden, 0.0);
        for (int t = 0; t < 5; ++t) {
            const std::vector<float> x = values(hidden, 50 + t);
            w.step(std::vector<double>(x.begin(), x.end()), h);
            std::vector<float> y(hidden);
            gru.forward(x.data(), y.data());
            expect_near_all(y, h, 2e-5);
        }
    }
}

// Two steps at once, with the padded rows of the layout, give the bits of two steps in turn, the second
// step's input sharing the first step's output buffer included.
TEST(GruLayer, PairedStepsEqualTwoStepsInTurn) {
    for (const auto& [hidden, stride] : {std::pair{256, 256}, std::pair{9, 12}}) {
        const gru_weights w(hidden, stride, 90);
        gru_layer one = w.make(), paired = w.make();
        for (int t = 0; t < 3; ++t) {
            const std::vector<float> xa = values(hidden, 91 + t), xb = values(hidden, 95 + t);
            // pb starts as a copy of xb so that in the last round it can act as the second input
            // and as the first output at once.
            std::vector<float> ya(hidden), yb(hidden), pa(hidden), pb(xb);
            one.forward(xa.data(), ya.data());
            one.forward(xb.data(), yb.data());
            if (t == 2) {
                // The first step's result lands on top of xb, so the layer must finish reading its
                // second input before it writes there. Afterwards the results sit in swapped
                // buffers, hence the swap before comparing.
                paired.forward_pair(xa.data(), pb.data(), pb.data(), pa.data());  // output_a is input_b
                std::swap(pa, pb);
            } else {
                paired.forward_pair(xa.data(), pa.data(), xb.data(), pb.data());
            }
            EXPECT_EQ(pa, ya) << hidden << " step " << t;
            EXPECT_EQ(pb, yb) << hidden << " step " << t;
        }
    }
}

TEST(GruLayer, InPlaceStepEqualsTwoBufferStepAndResetRestartsFromZero) {
    const gru_weights w(16, 16, 60);
    gru_layer a = w.make(), b = w.make();
    for (int t = 0; t < 3; ++t) {
        std::vector<float> x = values(16, 70 + t), y(16);
        a.forward(x.data(), y.data());
        // Overwrites x with the output, so the two-buffer call has to run first while x still
        // holds the input.
        b.forward(x.data(), x.data());
        EXPECT_EQ(x, y);
    }
    gru_layer fresh = w.make();
    // By now the layer has three steps of history; after the reset it must match one that has
    // never run.
    a.reset();
    std::vector<float> x = values(16, 80), from_reset(16), from_fresh(16);
    a.forward(x.data(), from_reset.data());
    fresh.forward(x.data(), from_fresh.data());
    EXPECT_EQ(from_reset, from_fresh);
}

TEST(GruLayer, ZeroWeightsHalveTheStateSoFromZeroItStaysZero) {
    const std::vector<float> zeros(8 * 8, 0.0f);
    const float* z = zeros.data();
    // With all weights zero both gates are 0.5 and the candidate is tanh(0) = 0, so the new state
    // is 0.5 * 0 + 0.5 * h.
    gru_layer gru(8, 8, z, z, z, z, z, z, z, z, z, z, z, z);
    std::vector<float> x = values(8, 90), y(8, NAN);
    for (int t = 0; t < 3; ++t) {
        gru.forward(x.data(), y.data());
        EXPECT_EQ(y, std::vector<float>(8, 0.0f));
    }
}

TEST(GruLayer, OverlappingRowsAreRejected) {
    const std::vector<float> w(64);
    const float* p = w.data();
    // A row stride of 4 is shorter than the 8 values in a row. The next line tries an empty state.
    EXPECT_THROW(gru_layer(4, 8, p, p, p, p, p, p, p, p, p, p, p, p), quorvix_exception);
    EXPECT_THROW(gru_layer(8, 0, p, p, p, p, p, p, p, p, p, p, p, p), quorvix_exception);
}

// --- conv_transpose_1d_layer

TEST(ConvTranspose1dLayer, ImpulseGivesTheKernelAtTwiceItsPositionAndChannelsDoNotMix) {
    const std::vector<float> w = {0.5f, 2.0f, -3.0f, 1.0f, 1.0f, 1.0f};  // two channels, taps w0 w1 w2
    // After the kernel size come the pads, the output pads and the strides, each as a pair for
    // dimensions 1 and 2. The length is 3 + 2 * 7 + 1 - 2 * 1 = 16.
    conv_transpose_1d_layer layer(1, 8, 2, w.data(), 1, 3, 0, 1, 0, 1, 1, 2, 2);
    ASSERT_EQ(layer.output_length(), 16);
    for (int k : {0, 3, 7}) {
        std::vector<float> x(16, 0.0f), y(32, NAN);
        x[k] = 1.0f;  // channel 1 stays zero
        layer.forward(x.data(), y.data());
        std::vector<float> expected(32, 0.0f);
        expected[2 * k] = 2.0f;
        expected[2 * k + 1] = -3.0f;
        // Tap w0 lands one place before 2k because of the pad of 1. For k = 0 that is position -1,
        // which is cropped away.
        if (k >= 1) expected[2 * k - 1] = 0.5f;
        EXPECT_EQ(y, expected) << "impulse at " << k;
    }
}

TEST(ConvTranspose1dLayer, MatchesTheScatterDefinitionForOtherStridesAndPads) {
    struct shape {
        int length, kernel, pad, out_pad, stride;
    };
    for (const shape& s : {shape{16, 3, 1, 1, 2}, shape{5, 4, 2, 1, 3}, shape{6, 2, 0, 0, 1}}) {
        // full is the uncropped length: 5 inputs with kernel 4 and stride 3 spread over 4 + 3 * 4
        // = 16 places, and pad 2 with output pad 1 leave 13.
        const int channels = 3, full = s.kernel + s.stride * (s.length - 1), out = full + s.out_pad - 2 * s.pad;
        const std::vector<float> w = values(channels * s.kernel, 91), x = values(channels * s.length, 92);
        conv_transpose_1d_layer layer(1, s.length, channels, w.data(), 1, s.kernel, 0, s.pad, 0, s.out_pad, 1, s.stride,
                                      channels);
        ASSERT_EQ(layer.output_length(), out);
        std::vector<double> expected(static_cast<size_t>(channels) * out, 0.0);
        for (int c = 0; c < channels; ++c) {
            for (int k = 0; k < s.length; ++k) {
                for (int l = 0; l < s.kernel; ++l) {
                    // Each input adds a scaled copy of the kernel starting at k * stride, shifted
                    // left by the pad; the parts outside the output are dropped.
                    const int i = k * s.stride + l - s.pad;
                    if (i >= 0 && i < out) expected[c * out + i] += static_cast<double>(w[c * s.kernel + l]) * x[c * s.length + k];
                }
            }
        }
        std::vector<float> y(expected.size());
        layer.forward(x.data(), y.data());
        expect_near_all(y, expected, 1e-6);
    }
}

TEST(ConvTranspose1dLayer, RejectsShapesInOrderWithTheirMessages) {
    const std::vector<float> w(256);
    const float* p = w.data();
    expect_rejected([&] { conv_transpose_1d_layer(2, 8, 64, p, 1, 3, 0, 1, 0, 1, 1, 2, 64); }, "input_dim_1 is 2, must be 1");
    expect_rejected([&] { conv_transpose_1d_layer(1, 8, 64, p, 3, 3, 0, 1, 0, 1, 1, 2, 64); }, "kernel_dim_1 is 3, must be 1");
    // Both dimensions are wrong here, and the message must name the input, which fixes the order
    // of the checks.
    expect_rejected([&] { conv_transpose_1d_layer(2, 8, 64, p, 3, 3, 0, 1, 0, 1, 1, 2, 64); }, "input_dim_1 is 2, must be 1");
    expect_rejected([&] { conv_transpose_1d_layer(1, 8, 64, p, 1, 3, 0, 1, 1, 1, 1, 2, 64); },
                    "out_pad_1 is 1, must be < stride_1 = 1");
    expect_rejected([&] { conv_transpose_1d_layer(1, 8, 64, p, 1, 3, 0, 1, 0, 2, 1, 2, 64); },
                    "out_pad_2 is 2, must be < stride_2 = 2");
    // Crops that would read outside the line.
    EXPECT_THROW(conv_transpose_1d_layer(1, 8, 64, p, 1, 3, 0, 0, 0, 1, 1, 2, 64), quorvix_exception);
    // The length works out as 17, the same as the full line, but the negative pad would start the
    // crop at index -1.
    EXPECT_THROW(conv_transpose_1d_layer(1, 8, 64, p, 1, 3, 0, -1, 0, -2, 1, 2, 64), quorvix_exception);
    // One input with kernel 2 spans 2 places, and the crop leaves 2 + 1 - 4 = -1 of them.
    EXPECT_THROW(conv_transpose_1d_layer(1, 1, 64, p, 1, 2, 0, 2, 0, 1, 1, 2, 64), quorvix_exception);
    EXPECT_THROW(conv_transpose_1d_layer(1, 0, 64, p, 1, 3, 0, 1, 0, 1, 1, 2, 64), quorvix_exception);
}

// --- kernels and the layers the network does not build

TEST(NeuralKernels, ReluSigmoidTransposeGcd) {
    const std::vector<float> x = {-2.0f, -0.0f, NAN, 3.0f};
    std::vector<float> y(4);
    relu(x.data(), y.data(), 4);
    EXPECT_EQ(y[0], 0.0f);
    // -0 == 0 holds in floating point, so signbit is needed to show that the sign was kept.
    // Negative zero and NaN are not below zero, and relu passes them through.
    EXPECT_TRUE(y[1] == 0.0f && std::signbit(y[1]));
    EXPECT_TRUE(std::isnan(y[2]));
    EXPECT_EQ(y[3], 3.0f);

    const std::vector<float> s = {0.0f, 20.0f, -20.0f, 1.0f};
    sigmoid(s.data(), y.data(), 4);
    EXPECT_EQ(y[0], 0.5f);
    EXPECT_EQ(y[1], 1.0f);  // saturates to exactly 1 in single precision
    // e^-20 is about 2.06e-9. Computing this as 1 minus the sigmoid of 20 would give 0, so the
    // small tail has to be evaluated directly.
    EXPECT_NEAR(y[2], 2.06e-9f, 1e-11f);
    EXPECT_NEAR(y[3], 0.7310586f, 1e-7f);

    const std::vector<float> m = {1, 2, 3, 4, 5, 6};
    std::vector<float> t(6, NAN);
    transpose(m.data(), t.data(), 2, 3);
    EXPECT_EQ(t, (std::vector<float>{1, 4, 2, 5, 3, 6}));

    const int cases[][3] = {{1, 64, 1}, {64, 64, 64}, {2, 64, 2}, {64, 10, 2}, {0, 5, 5}, {64, 1, 1}};
    for (const auto& c : cases) EXPECT_EQ(gcd(c[0], c[1]), c[2]) << c[0] << ", " << c[1];
}

TEST(DenseLayers, ZeroInputsSkipTheirRowAndNoBiasAccumulates) {
    // The middle input is 0 and its weights are NaN. Since 0 * NaN is NaN, the test passes only if
    // that row is skipped rather than multiplied.
    const std::vector<float> w = {1, 2, NAN, NAN, 3, 4};  // 3 inputs x 2 outputs
    const std::vector<float> bias = {10, 20};
    const std::vector<float> x = {1, 0, -1};
    std::vector<float> y = {NAN, NAN};
    dense_layer(bias.data(), w.data(), 3, 2).forward(x.data(), y.data());
    // 10 + 1 - 3 = 8 and 20 + 2 - 4 = 18. The NaN start shows that this layer overwrites its
    // output, whereas the one without bias adds to what is there: 100 + 1 - 3 = 98.
    EXPECT_EQ(y, (std::vector<float>{8, 18}));
    std::vector<float> acc = {100, 200};
    dense_layer_no_bias(w.data(), 3, 2).forward(x.data(), acc.data());
    EXPECT_EQ(acc, (std::vector<float>{98, 198}));
}

TEST(DenseLayers, LstmFollowsItsGateEquationsAndRejectsStatesBeyondItsGateArrays) {
    const int in = 6, hidden = 4;
    // Weight rows are 512 wide whatever the state size. With 4 hidden units only the first 16 gate
    // values are used: input, forget, candidate and output at offsets 0, 4, 8 and 12.
    const std::vector<float> bias = values(512, 101, 0.5f), w_ih = values(in * 512, 102, 0.4f),
                             w_hh = values(hidden * 512, 103, 0.4f);
    lstm_layer lstm(bias.data(), w_ih.data(), w_hh.data(), in, hidden);
    std::vector<double> h(hidden, 0.0), c(hidden, 0.0);
    auto sig = [](double v) { return 1 / (1 + std::exp(-v)); };
    for (int t = 0; t < 3; ++t) {
        const std::vector<float> x = values(in, 110 + t);
        std::vector<double> gates(512);
        for (int k = 0; k < 512; ++k) {
            gates[k] = bias[k];
            for (int i = 0; i < in; ++i) gates[k] += static_cast<double>(x[i]) * w_ih[i * 512 + k];
            for (int i = 0; i < hidden; ++i) gates[k] += h[i] * w_hh[i * 512 + k];
        }
        for (int i = 0; i < hidden; ++i) {
            // The cell must be updated before the output, which reads the new c[i]. The gates were
            // all computed from the old h in the loop above, so overwriting h here is harmless.
            c[i] = sig(gates[hidden + i]) * c[i] + sig(gates[i]) * std::tanh(gates[2 * hidden + i]);
            h[i] = std::tanh(c[i]) * sig(gates[3 * hidden + i]);
        }
        std::vector<float> y(hidden);
        lstm.forward(x.data(), y.data());
        expect_near_all(y, h, 1e-5);
    }
    // Four gates of 129 units need 516 values, more than the 512 available; 128 is the largest
    // state that fits.
    EXPECT_THROW(lstm_layer(bias.data(), w_ih.data(), w_hh.data(), in, 129), quorvix_exception);
    EXPECT_THROW(lstm_layer(bias.data(), w_ih.data(), w_hh.data(), 0, 4), quorvix_exception);
}

TEST(DenseLayers, LayerNormCentresScalesAndShifts) {
    const std::vector<float> gamma = values(256, 120), beta = values(256, 121), x = values(256, 122, 3.0f);
    double mean = 0, var = 0;
    for (float v : x) mean += v;
    mean /= 256;
    for (float v : x) var += (v - mean) * (v - mean);
    // Divides by the full count of 256, not 255. The small constant is added to the variance
    // inside the square root, and the layer has to do the same to stay within the tolerance.
    var /= 256;
    std::vector<double> expected(256);
    for (int i = 0; i < 256; ++i) expected[i] = (x[i] - mean) / std::sqrt(var + 1e-7) * gamma[i] + beta[i];
    std::vector<float> y(256);
    layer_norm(gamma.data(), beta.data()).forward(x.data(), y.data());
    expect_near_all(y, expected, 1e-5);
}

}  // namespace
