#include "neural/neural_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "hwy/targets.h"

namespace {

std::vector<float> values(size_t n, unsigned seed) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        // Mixed magnitudes so that rounding differences between summation orders would show.
        v[i] = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * ((seed >> 4) % 7 == 0 ? 1000.0f : 1.0f);
    }
    return v;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Every compiled instruction set this processor runs gives exactly the scalar definition's bits.
class NeuralKernelsOnEveryTarget : public ::testing::Test {
protected:
    void TearDown() override { hwy::SetSupportedTargetsForTest(0); }
    template <class Check>
    void for_each_target(Check check) {
        const std::vector<int64_t> targets = hwy::SupportedAndGeneratedTargets();
        ASSERT_FALSE(targets.empty());
        for (int64_t target : targets) {
            hwy::SetSupportedTargetsForTest(target);
            SCOPED_TRACE(hwy::TargetName(target));
            ASSERT_STREQ(neural_kernels::target_name(), hwy::TargetName(target));
            check();
        }
    }
};

TEST_F(NeuralKernelsOnEveryTarget, MatrixVectorMatchesTheFixedOrderDefinition) {
    struct shape {
        int rows, cols, row_stride;
    };
    // Recurrent 256 x 256, padded rows, row counts off the row blocks, widths off the 16 partials.
    const shape shapes[] = {{256, 256, 256}, {7, 32, 40}, {1, 16, 16}, {13, 48, 48}, {5, 40, 41}, {3, 3, 3}};
    for (const shape& s : shapes) {
        const std::vector<float> matrix = values(static_cast<size_t>(s.rows) * s.row_stride, 1), x = values(s.cols, 2);
        std::vector<float> expected(s.rows);
        neural_kernels::matrix_vector_reference(matrix.data(), s.rows, s.cols, s.row_stride, x.data(), expected.data());
        for (int i = 0; i < s.rows; ++i) {
            double exact = 0.0;
            for (int j = 0; j < s.cols; ++j) exact += static_cast<double>(matrix[i * s.row_stride + j]) * x[j];
            ASSERT_NEAR(expected[i], exact, 1e-4 * (1.0 + std::fabs(exact)));
        }
        // A second vector through the same matrix in the same pass.
        const std::vector<float> x_b = values(s.cols, 3);
        std::vector<float> expected_b(s.rows);
        neural_kernels::matrix_vector_reference(matrix.data(), s.rows, s.cols, s.row_stride, x_b.data(),
                                                expected_b.data());
        for_each_target([&] {
            std::vector<float> y(s.rows, NAN), y_a(s.rows, NAN), y_b(s.rows, NAN);
            neural_kernels::matrix_vector(matrix.data(), s.rows, s.cols, s.row_stride, x.data(), y.data());
            EXPECT_TRUE(same_bits(y, expected)) << s.rows << "x" << s.cols;
            neural_kernels::matrix_vector_pair(matrix.data(), s.rows, s.cols, s.row_stride, x.data(), x_b.data(),
                                               y_a.data(), y_b.data());
            EXPECT_TRUE(same_bits(y_a, expected)) << "pair " << s.rows << "x" << s.cols;
            EXPECT_TRUE(same_bits(y_b, expected_b)) << "pair " << s.rows << "x" << s.cols;
        });
    }
}

TEST_F(NeuralKernelsOnEveryTarget, AccumulateRowsMatchesTheDefinition) {
    struct shape {
        int count, length, row_stride;
    };
    // Pointwise convolutions (96, 48, 16, 8 columns), grouped linear groups (64, 120, 32 outputs),
    // shifted kernel rows (stride 1) and odd tails.
    const shape shapes[] = {{64, 96, 96}, {64, 8, 8},    {384, 64, 64}, {32, 120, 120}, {3, 32, 1},
                            {1, 1, 1},    {5, 13, 17},   {160, 96, 96}, {2, 71, 80}};
    for (const shape& s : shapes) {
        const std::vector<float> rows = values(static_cast<size_t>(s.count - 1) * s.row_stride + s.length, 3);
        const std::vector<float> coefficients = values(s.count, 4), start = values(s.length, 5);
        std::vector<float> expected = start;
        neural_kernels::accumulate_rows_reference(rows.data(), s.row_stride, coefficients.data(), s.count, s.length,
                                                  expected.data());
        for_each_target([&] {
            std::vector<float> acc = start;
            neural_kernels::accumulate_rows(rows.data(), s.row_stride, coefficients.data(), s.count, s.length,
                                            acc.data());
            EXPECT_TRUE(same_bits(acc, expected)) << s.count << " rows of " << s.length;
        });
    }
}

// A ReLU output as coefficients (zeros, -0, one NaN), sums starting at +0 as in the grouped linear
// layer: leaving the zero rows out gives the full sums' bits, and their rows are not read.
TEST_F(NeuralKernelsOnEveryTarget, AccumulateNonzeroRowsGivesTheFullSums) {
    for (const int count : {384, 128, 32, 7}) {
        for (const int length : {64, 32, 120, 13}) {
            std::vector<float> coefficients = values(count, 15);
            for (int i = 0; i < count; ++i) {
                if (coefficients[i] < 0.0f) coefficients[i] = i % 5 == 0 ? -0.0f : 0.0f;
            }
            coefficients[count / 2] = 0.0f;
            std::vector<float> rows = values(static_cast<size_t>(count) * length, 16);
            std::vector<float> expected(length, 0.0f);
            neural_kernels::accumulate_rows_reference(rows.data(), length, coefficients.data(), count, length,
                                                      expected.data());
            for (int i = 0; i < count; ++i) {
                if (coefficients[i] == 0.0f) std::fill_n(rows.begin() + i * length, length, NAN);  // never read
            }
            std::vector<float> with_nan = coefficients;
            with_nan[1] = NAN;
            for_each_target([&] {
                std::vector<float> acc(length, 0.0f);
                std::vector<int> scratch(count);
                neural_kernels::accumulate_nonzero_rows(rows.data(), length, coefficients.data(), count, length,
                                                        acc.data(), scratch.data());
                EXPECT_TRUE(same_bits(acc, expected)) << count << " x " << length;
                std::fill(acc.begin(), acc.end(), 0.0f);
                neural_kernels::accumulate_nonzero_rows(rows.data(), length, with_nan.data(), count, length,
                                                        acc.data(), scratch.data());
                EXPECT_TRUE(std::all_of(acc.begin(), acc.end(), [](float v) { return std::isnan(v); }));
            });
        }
    }
}

TEST_F(NeuralKernelsOnEveryTarget, CombineRowsIsAccumulateRowsPerCoefficientSet) {
    struct shape {
        int outputs, count, length;
    };
    // Pointwise convolutions over 96 .. 8 columns, the deep-filter convolution's groups, odd counts.
    const shape shapes[] = {{64, 64, 96}, {64, 64, 8}, {64, 64, 48}, {5, 160, 96}, {1, 1, 32}, {7, 3, 21}, {10, 10, 96}};
    for (const shape& s : shapes) {
        const std::vector<float> weights = values(static_cast<size_t>(s.outputs) * (s.count + 1), 7);
        const std::vector<float> rows = values(static_cast<size_t>(s.count) * (s.length + 2), 8);
        const std::vector<float> start = values(static_cast<size_t>(s.outputs) * (s.length + 1), 9);
        std::vector<float> expected = start;
        neural_kernels::combine_rows_reference(weights.data(), s.count + 1, s.outputs, rows.data(), s.length + 2,
                                               s.count, s.length, expected.data(), s.length + 1);
        for_each_target([&] {
            std::vector<float> out = start;
            neural_kernels::combine_rows(weights.data(), s.count + 1, s.outputs, rows.data(), s.length + 2, s.count,
                                         s.length, out.data(), s.length + 1);
            EXPECT_TRUE(same_bits(out, expected)) << s.outputs << " x " << s.count << " x " << s.length;
        });
    }
}

// The general job: rows found through a pointer table (the deep-filter history read as a ring), sums
// started from +0 whatever the output held, and each output row normalised and rectified as it is
// stored; the result is combine_rows over the rows gathered in table order, then the epilogue.
TEST_F(NeuralKernelsOnEveryTarget, CombineJobReadsRowsByOffsetStartsFromZeroAndNormalises) {
    struct shape {
        int outputs, count, length;
    };
    const shape shapes[] = {{64, 64, 96}, {5, 160, 96}, {10, 10, 96}, {7, 3, 21}, {64, 64, 8}};
    for (const shape& s : shapes) {
        const int stride = s.length + 3;
        const std::vector<float> weights = values(static_cast<size_t>(s.outputs) * s.count, 7);
        const std::vector<float> rows = values(static_cast<size_t>(s.count) * stride, 8);
        std::vector<float> mean = values(s.outputs, 10), scale = values(s.outputs, 11), shift = values(s.outputs, 12);
        std::vector<const float*> pointers(s.count);
        std::vector<float> gathered(static_cast<size_t>(s.count) * s.length);
        for (int i = 0; i < s.count; ++i) {
            pointers[i] = rows.data() + ((i * 7 + 3) % s.count) * stride;  // a permutation of the rows
            std::copy_n(pointers[i], s.length, gathered.begin() + static_cast<long>(i) * s.length);
        }
        for (int epilogue = 0; epilogue < 3; ++epilogue) {
            std::vector<float> expected(static_cast<size_t>(s.outputs) * s.length, 0.0f);
            neural_kernels::combine_rows_reference(weights.data(), s.count, s.outputs, gathered.data(), s.length,
                                                   s.count, s.length, expected.data(), s.length);
            if (epilogue > 0) {
                for (size_t e = 0; e < expected.size(); ++e) {
                    const size_t o = e / s.length;
                    const float v = (expected[e] - mean[o]) * scale[o] + shift[o];
                    expected[e] = epilogue == 2 && v < 0.0f ? 0.0f : v;
                }
            }
            for_each_target([&] {
                std::vector<float> out(expected.size(), NAN);
                neural_kernels::combine_job job;
                job.weights = weights.data();
                job.weight_stride = s.count;
                job.outputs = s.outputs;
                job.rows = rows.data();
                job.row_pointers = pointers.data();
                job.count = s.count;
                job.out = out.data();
                job.out_stride = s.length;
                job.from_zero = true;
                if (epilogue > 0) {
                    job.mean = mean.data();
                    job.scale = scale.data();
                    job.shift = shift.data();
                    job.rectify = epilogue == 2;
                }
                neural_kernels::combine(job, s.length);
                EXPECT_TRUE(same_bits(out, expected)) << s.outputs << " x " << s.count << " x " << s.length
                                                      << " epilogue " << epilogue;
            });
        }
    }
}

TEST_F(NeuralKernelsOnEveryTarget, ConvolveLayerMatchesTheDefinition) {
    struct shape {
        int in_per_group, rows, kernel_cols, stride, out_cols, outputs, out_per_group;
    };
    // Depthwise 1 x 3 at stride 2 (32 -> 16, 96 -> 48, 16 -> 8) and 1 (8), depthwise 1 x 1, the 3 x 3
    // kernels over three frames (one input channel to 64 outputs, two groups of 32 over 96 columns),
    // 64 channels into one (32), odd widths and a stride the vectors skip.
    const shape shapes[] = {{1, 1, 3, 2, 16, 64, 1}, {1, 1, 3, 2, 48, 64, 1}, {1, 1, 3, 2, 8, 4, 1},
                            {1, 1, 3, 1, 8, 64, 1},  {1, 1, 1, 1, 8, 64, 1},  {1, 3, 3, 1, 32, 64, 64},
                            {1, 3, 3, 1, 96, 64, 32}, {64, 1, 3, 1, 32, 1, 1}, {3, 2, 3, 2, 13, 4, 2},
                            {2, 1, 5, 1, 21, 3, 3},   {2, 2, 3, 3, 7, 2, 1}};
    for (const shape& s : shapes) {
        const int row_stride = s.out_cols * s.stride + s.kernel_cols + 1, channel_stride = s.rows * row_stride + 3;
        const int groups = s.outputs / s.out_per_group, kernel = s.rows * s.kernel_cols;
        const std::vector<float> input = values(static_cast<size_t>(groups * s.in_per_group) * channel_stride, 10);
        const std::vector<float> weights = values(static_cast<size_t>(s.outputs * s.in_per_group) * kernel, 11);
        const std::vector<float> start = values(static_cast<size_t>(s.outputs) * s.out_cols, 12);
        std::vector<float> expected = start;
        for (int co = 0; co < s.outputs; ++co) {
            const int g = co / s.out_per_group;
            const float* in = input.data() + g * s.in_per_group * channel_stride;
            const float* w = weights.data() + co * s.in_per_group * kernel;
            float* out = expected.data() + co * s.out_cols;
            neural_kernels::convolve_rows_reference(in, channel_stride, row_stride, s.rows, w, s.kernel_cols,
                                                    s.in_per_group, s.stride, s.out_cols, out);
            for (int x = 0; x < s.out_cols; ++x) {
                double exact = start[co * s.out_cols + x];
                for (int i = 0; i < s.in_per_group; ++i) {
                    for (int r = 0; r < s.rows; ++r) {
                        for (int c = 0; c < s.kernel_cols; ++c) {
                            exact += static_cast<double>(w[(i * s.rows + r) * s.kernel_cols + c]) *
                                     in[i * channel_stride + r * row_stride + x * s.stride + c];
                        }
                    }
                }
                ASSERT_NEAR(out[x], exact, 1e-3 * (1.0 + std::fabs(exact)));
            }
        }
        // Started from +0 instead, whatever the output held: the definition over a zeroed output.
        std::vector<float> expected_from_zero(start.size(), 0.0f);
        for (int co = 0; co < s.outputs; ++co) {
            neural_kernels::convolve_rows_reference(input.data() + co / s.out_per_group * s.in_per_group * channel_stride,
                                                    channel_stride, row_stride, s.rows,
                                                    weights.data() + co * s.in_per_group * kernel, s.kernel_cols,
                                                    s.in_per_group, s.stride, s.out_cols,
                                                    expected_from_zero.data() + co * s.out_cols);
        }
        for_each_target([&] {
            std::vector<float> out = start, from_zero(start.size(), NAN);
            neural_kernels::convolve_layer(input.data(), channel_stride, row_stride, s.rows, weights.data(),
                                           s.kernel_cols, s.in_per_group, s.stride, s.out_cols, s.outputs,
                                           s.out_per_group, out.data());
            EXPECT_TRUE(same_bits(out, expected)) << s.outputs << " x " << s.in_per_group << " x " << s.rows << " x "
                                                  << s.kernel_cols << " / " << s.stride << " -> " << s.out_cols;
            neural_kernels::convolve_layer(input.data(), channel_stride, row_stride, s.rows, weights.data(),
                                           s.kernel_cols, s.in_per_group, s.stride, s.out_cols, s.outputs,
                                           s.out_per_group, from_zero.data(), true);
            EXPECT_TRUE(same_bits(from_zero, expected_from_zero)) << "from zero " << s.outputs << " x " << s.rows;
        });
    }
}

TEST_F(NeuralKernelsOnEveryTarget, UpsampleLinesMatchTheScatterDefinition) {
    for (int length : {8, 16, 1, 5, 23}) {
        const int channels = 3;
        const std::vector<float> x = values(channels * length, 13), w = values(3 * channels, 14);
        // The scatter-add of the transposed convolution, cropped by one at the start.
        std::vector<float> expected(2 * channels * length);
        for (int ch = 0; ch < channels; ++ch) {
            std::vector<float> full(2 * length + 1, 0.0f);
            for (int k = 0; k < length; ++k) {
                for (int l = 0; l < 3; ++l) full[2 * k + l] = full[2 * k + l] + w[3 * ch + l] * x[ch * length + k];
            }
            std::copy(full.begin() + 1, full.end(), expected.begin() + 2 * ch * length);
            std::vector<float> reference(2 * length), part(expected.begin() + 2 * ch * length,
                                                           expected.begin() + 2 * (ch + 1) * length);
            neural_kernels::upsample_line_reference(x.data() + ch * length, length, w.data() + 3 * ch,
                                                    reference.data());
            EXPECT_TRUE(same_bits(reference, part)) << length;
        }
        for_each_target([&] {
            std::vector<float> out(2 * channels * length, NAN), line(length + 1, NAN);
            neural_kernels::upsample_lines(x.data(), length, channels, w.data(), line.data(), out.data());
            EXPECT_TRUE(same_bits(out, expected)) << length;
        });
    }
}

// The 480-point transform's combination step: 15 sub-transforms of 32 bins rotated by their twiddles
// and summed, over the half spectrum (analysis, scaled), all 480 samples (synthesis, real part times
// the window), and short or odd lengths that end on the narrow vectors.
TEST_F(NeuralKernelsOnEveryTarget, SubSpectraCombineIntoTheRotatedSum) {
    constexpr int subs = 15, size = 32, stride = 480;
    const std::vector<float> twiddle_re = values(subs * stride, 15), twiddle_im = values(subs * stride, 16);
    const std::vector<float> spectra = values(2 * subs * size, 17), window = values(stride, 18);
    const float scale = 0.0020833334f;
    for (int count : {241, 480, 7, 36}) {
        std::vector<float> re(count), im(count);
        neural_kernels::combine_sub_spectra_reference(twiddle_re.data(), twiddle_im.data(), stride, spectra.data(), subs,
                                                      size, count, re.data(), im.data());
        for (int k = 0; k < count; ++k) {
            double exact_re = 0.0, exact_im = 0.0, magnitude = 0.0;
            for (int p = 0; p < subs; ++p) {
                const double tr = twiddle_re[p * stride + k], ti = twiddle_im[p * stride + k];
                const double sr = spectra[2 * (p * size + k % size)], si = spectra[2 * (p * size + k % size) + 1];
                exact_re += tr * sr - ti * si;
                exact_im += tr * si + ti * sr;
                magnitude += std::fabs(tr * sr) + std::fabs(ti * si) + std::fabs(tr * si) + std::fabs(ti * sr);
            }
            ASSERT_NEAR(re[k], exact_re, 1e-5 * magnitude);
            ASSERT_NEAR(im[k], exact_im, 1e-5 * magnitude);
        }
        std::vector<float> expected(2 * count), expected_real(count);
        for (int k = 0; k < count; ++k) {
            expected[2 * k] = re[k] * scale;
            expected[2 * k + 1] = im[k] * scale;
            expected_real[k] = re[k] * window[k];
        }
        for_each_target([&] {
            std::vector<float> out(2 * count, NAN), out_real(count, NAN);
            neural_kernels::combine_sub_spectra(twiddle_re.data(), twiddle_im.data(), stride, spectra.data(), subs,
                                                size, count, scale, out.data());
            neural_kernels::combine_sub_spectra_real(twiddle_re.data(), twiddle_im.data(), stride, spectra.data(),
                                                     subs, size, count, window.data(), out_real.data());
            EXPECT_TRUE(same_bits(out, expected)) << count;
            EXPECT_TRUE(same_bits(out_real, expected_real)) << count;
        });
    }
}

TEST_F(NeuralKernelsOnEveryTarget, TransposeMovesEveryElementOnce) {
    // The network's three shapes, then shapes off the 4 x 4 blocks.
    const int shapes[][2] = {{64, 48}, {64, 8}, {8, 64}, {3, 5}, {6, 7}, {1, 9}, {9, 1}, {5, 4}};
    for (const auto& shape : shapes) {
        const int rows = shape[0], cols = shape[1];
        const std::vector<float> src = values(static_cast<size_t>(rows) * cols, 19);
        std::vector<float> expected(src.size());
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) expected[c * rows + r] = src[r * cols + c];
        }
        for_each_target([&] {
            std::vector<float> dst(src.size(), NAN);
            neural_kernels::transpose(src.data(), dst.data(), rows, cols);
            EXPECT_TRUE(same_bits(dst, expected)) << rows << " x " << cols;
        });
    }
}

TEST_F(NeuralKernelsOnEveryTarget, ShiftScaleNormalisesAndRectifies) {
    constexpr int channels = 3, count = 37;
    std::vector<float> input = values(channels * count, 6);
    input[3] = NAN;
    input[4] = -0.0f;
    const float mean[channels] = {0.25f, -1.0f, 0.0f}, scale[channels] = {1.5f, 0.5f, -2.0f};
    const float shift[channels] = {-0.125f, 0.0f, 3.0f};
    for (bool rectify : {false, true}) {
        std::vector<float> expected(input.size());
        for (size_t i = 0; i < input.size(); ++i) {
            const size_t c = i / count;
            const float v = (input[i] - mean[c]) * scale[c] + shift[c];
            expected[i] = rectify && v < 0.0f ? 0.0f : v;
        }
        for_each_target([&] {
            std::vector<float> out(input.size());
            neural_kernels::shift_scale(input.data(), out.data(), channels, count, mean, scale, shift, rectify);
            EXPECT_TRUE(same_bits(out, expected)) << "rectify " << rectify;
        });
    }
}

}  // namespace
