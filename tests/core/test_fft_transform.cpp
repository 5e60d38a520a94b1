#include "core/fft_transform.h"

#include "core/fft_kernels.h"

#include "support/allocation_counter.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

using cd = std::complex<double>;

std::vector<cd> reference_dft(const std::vector<cd>& x, int sign) {
    const size_t n = x.size();
    std::vector<cd> out(n);
    for (size_t k = 0; k < n; ++k) {
        cd acc = 0.0;
        for (size_t j = 0; j < n; ++j) {
            const double angle = sign * 2.0 * std::numbers::pi * static_cast<double>((k * j) % n) / static_cast<double>(n);
            acc += x[j] * cd(std::cos(angle), std::sin(angle));
        }
        out[k] = acc;
    }
    return out;
}

std::vector<dsp_complex> random_complex(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<dsp_complex> v(static_cast<size_t>(n));
    for (auto& z : v) z = {dist(rng), dist(rng)};
    return v;
}

// Largest error over the spectrum, relative to the spectrum's largest magnitude.
double relative_error(const std::vector<dsp_complex>& got, const std::vector<cd>& expected) {
    double worst = 0.0, scale = 1e-30;
    for (size_t k = 0; k < expected.size(); ++k) {
        worst = std::max(worst, std::abs(cd(got[k].re, got[k].im) - expected[k]));
        scale = std::max(scale, std::abs(expected[k]));
    }
    return worst / scale;
}

} // namespace

class fft_sizes : public ::testing::TestWithParam<int> {};

TEST_P(fft_sizes, ComplexForwardAndInverseMatchADoublePrecisionDft) {
    const int n = GetParam();
    fft_transform fft(n, false);
    const std::vector<dsp_complex> x = random_complex(n, static_cast<unsigned>(n));
    std::vector<cd> xd(x.size());
    for (size_t i = 0; i < x.size(); ++i) xd[i] = cd(x[i].re, x[i].im);

    std::vector<dsp_complex> spectrum(static_cast<size_t>(n));
    fft.forward(x.data(), n, spectrum.data(), n);
    EXPECT_LT(relative_error(spectrum, reference_dft(xd, -1)), 2e-6);

    // The inverse divides by N and gives the real parts.
    std::vector<float> back(static_cast<size_t>(n));
    fft.inverse(spectrum.data(), back.data(), n);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(back[static_cast<size_t>(i)], x[static_cast<size_t>(i)].re, 2e-6) << i;

    std::vector<dsp_complex> accumulated(static_cast<size_t>(n), {1.0f, 1.0f});
    fft.inverse_add_complex(spectrum.data(), accumulated.data(), n);
    for (int i = 0; i < n; ++i) {
        EXPECT_NEAR(accumulated[static_cast<size_t>(i)].re, 1.0f + x[static_cast<size_t>(i)].re, 2e-6) << i;
        EXPECT_NEAR(accumulated[static_cast<size_t>(i)].im, 1.0f + x[static_cast<size_t>(i)].im, 2e-6) << i;
    }

    // Forward from real samples: imaginary parts zero.
    std::vector<float> real_in(static_cast<size_t>(n));
    std::vector<cd> real_d(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        real_in[static_cast<size_t>(i)] = x[static_cast<size_t>(i)].re;
        real_d[static_cast<size_t>(i)] = x[static_cast<size_t>(i)].re;
    }
    fft.forward_from_real(real_in.data(), n, spectrum.data(), n);
    EXPECT_LT(relative_error(spectrum, reference_dft(real_d, -1)), 2e-6);
}

TEST_P(fft_sizes, RealForwardGivesTheWholeConjugateSymmetricSpectrum) {
    const int n = GetParam();
    fft_transform fft(n, true);
    const std::vector<dsp_complex> x = random_complex(n, 100u + static_cast<unsigned>(n));
    std::vector<float> in(static_cast<size_t>(n));
    std::vector<cd> xd(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        in[static_cast<size_t>(i)] = x[static_cast<size_t>(i)].re;
        xd[static_cast<size_t>(i)] = x[static_cast<size_t>(i)].re;
    }
    std::vector<dsp_complex> spectrum(static_cast<size_t>(n));
    fft.forward_real(in.data(), n, spectrum.data(), n);
    EXPECT_LT(relative_error(spectrum, reference_dft(xd, -1)), 2e-6);
}

INSTANTIATE_TEST_SUITE_P(PowersOfTwo, fft_sizes, ::testing::Values(1, 2, 4, 8, 32, 64, 512, 2048),
                         [](const auto& info) { return std::string("N").append(std::to_string(info.param)); });

TEST(fft_small_cases, FourPointExamples) {
    fft_transform complex_fft(4, false);
    const dsp_complex impulse[] = {{1, 0}, {0, 0}, {0, 0}, {0, 0}};
    dsp_complex bins[4];
    complex_fft.forward(impulse, 4, bins, 4);
    for (const auto& b : bins) {
        EXPECT_EQ(b.re, 1.0f);
        EXPECT_EQ(b.im, 0.0f);
    }
    float back[4];
    complex_fft.inverse(bins, back, 4);
    EXPECT_EQ(back[0], 1.0f);
    EXPECT_EQ(back[1], 0.0f);

    const float ramp[] = {1, 2, 3, 4};
    const dsp_complex expected[] = {{10, 0}, {-2, 2}, {-2, 0}, {-2, -2}};
    complex_fft.forward_from_real(ramp, 4, bins, 4);
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(bins[k].re, expected[k].re, 1e-6f) << k;
        EXPECT_NEAR(bins[k].im, expected[k].im, 1e-6f) << k;
    }

    fft_transform real_fft(4, true);
    real_fft.forward_real(ramp, 4, bins, 4);
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(bins[k].re, expected[k].re, 1e-6f) << k;
        EXPECT_NEAR(bins[k].im, expected[k].im, 1e-6f) << k;
    }
}

TEST(fft_small_cases, InputStagingKeepsOlderSamplesUntilCleared) {
    const float ramp[] = {1, 2, 3, 4};
    const float five[] = {5};
    dsp_complex bins[4];

    fft_transform fresh(4, true);
    fresh.forward_real(ramp, 2, bins, 4); // [1, 2, 0, 0]
    EXPECT_NEAR(bins[0].re, 3.0f, 1e-6f);
    EXPECT_NEAR(bins[1].im, -2.0f, 1e-6f);

    fft_transform reused(4, true);
    reused.forward_real(ramp, 4, bins, 4);
    reused.forward_real(five, 1, bins, 4); // [5, 2, 3, 4]
    EXPECT_NEAR(bins[0].re, 14.0f, 1e-6f);
    reused.clear_input();
    reused.forward_real(five, 1, bins, 4); // [5, 0, 0, 0]
    for (const auto& b : bins) EXPECT_NEAR(b.re, 5.0f, 1e-6f);

    // A shorter output count expands the half spectrum by conjugate symmetry over that count.
    fft_transform eight(8, true);
    const float pulse[] = {0, 1};
    dsp_complex four[4];
    eight.forward_real(pulse, 2, four, 4);
    EXPECT_NEAR(four[3].re, four[1].re, 1e-6f);
    EXPECT_NEAR(four[3].im, -four[1].im, 1e-6f);
}

TEST(fft_small_cases, InverseAddTouchesOnlyCountSamples) {
    fft_transform fft(4, false);
    const dsp_complex dc[] = {{4, 0}, {0, 0}, {0, 0}, {0, 0}}; // inverse: all ones
    float out[4] = {10, 10, 10, 10};
    fft.inverse_add(dc, out, 2);
    EXPECT_EQ(out[0], 11.0f);
    EXPECT_EQ(out[1], 11.0f);
    EXPECT_EQ(out[2], 10.0f);
    EXPECT_EQ(out[3], 10.0f);

    // forward followed by inverse returns the real parts; in == out for forward is allowed.
    std::vector<dsp_complex> x = random_complex(4, 9);
    const std::vector<dsp_complex> original = x;
    fft.forward(x.data(), 4, x.data(), 4);
    float back[4];
    fft.inverse(x.data(), back, 4);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(back[i], original[static_cast<size_t>(i)].re, 1e-6f);
}

TEST(fft_allocation, TransformsAllocateNothing) {
    SKIP_UNLESS_COUNTING_ALLOCATIONS();
    for (int n : {32, 512, 2048}) {
        const allocation_counter::scope construction;
        fft_transform complex_fft(n, false), real_fft(n, true);
        ASSERT_GT(construction.allocations(), 0u); // the counter sees the set-up's allocations
        std::vector<float> samples(static_cast<size_t>(n), 0.5f);
        std::vector<dsp_complex> bins(static_cast<size_t>(n));
        const allocation_counter::scope scope;
        complex_fft.forward_from_real(samples.data(), n, bins.data(), n);
        complex_fft.forward(bins.data(), n, bins.data(), n);
        complex_fft.inverse(bins.data(), samples.data(), n);
        complex_fft.inverse_add(bins.data(), samples.data(), n);
        real_fft.forward_real(samples.data(), n, bins.data(), n);
        EXPECT_EQ(scope.allocations(), 0u) << n;
    }
}

// Every operation gives the same bits on every compiled instruction set this processor runs, at
// sizes whose passes use full vectors, narrow vectors and single lanes.
TEST(fft_targets, EveryInstructionSetGivesTheSameBits) {
    const int sizes[] = {2, 4, 8, 16, 32, 64, 128, 512, 2048};
    std::vector<std::vector<float>> first;
    for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
        hwy::SetSupportedTargetsForTest(target);
        ASSERT_EQ(std::string(fft_kernels::active_target_name()), hwy::TargetName(target));
        SCOPED_TRACE(hwy::TargetName(target));
        std::vector<std::vector<float>> results;
        for (int n : sizes) {
            SCOPED_TRACE(n);
            const size_t count = static_cast<size_t>(n);
            fft_transform complex_fft(n, false), real_fft(n, true);
            const std::vector<dsp_complex> x = random_complex(n, 500u + static_cast<unsigned>(n));
            std::vector<float> samples(count);
            for (size_t i = 0; i < count; ++i) samples[i] = x[i].re;

            std::vector<dsp_complex> spectrum(count), real_spectrum(count), from_real(count), partial(count / 2 + 1);
            complex_fft.forward(x.data(), n, spectrum.data(), n);
            real_fft.forward_real(samples.data(), n, real_spectrum.data(), n);
            complex_fft.forward_from_real(samples.data(), n, from_real.data(), n);
            real_fft.forward_real(samples.data(), n, partial.data(), n / 2 + 1);
            std::vector<float> back(count), added(count, 1.0f);
            complex_fft.inverse(spectrum.data(), back.data(), n);
            complex_fft.inverse_add(spectrum.data(), added.data(), n - 1);
            std::vector<dsp_complex> complex_back(count, {1.0f, -1.0f});
            complex_fft.inverse_add_complex(spectrum.data(), complex_back.data(), n);

            for (const auto* bins : {&spectrum, &real_spectrum, &from_real, &partial, &complex_back}) {
                const float* f = reinterpret_cast<const float*>(bins->data());
                results.emplace_back(f, f + 2 * bins->size());
            }
            results.push_back(back);
            results.push_back(added);
        }
        if (first.empty()) {
            first = results;
            continue;
        }
        ASSERT_EQ(results.size(), first.size());
        for (size_t r = 0; r < results.size(); ++r) {
            EXPECT_EQ(std::memcmp(results[r].data(), first[r].data(), results[r].size() * sizeof(float)), 0)
                << "result " << r % 7 << " at size " << sizes[r / 7];
        }
    }
    hwy::SetSupportedTargetsForTest(0);
}
