// The suppressor's vector kernels give the portable reference's bits on every compiled target.
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/dsp_kernels.h"

extern "C" {
#include "rnn_kernels.h"
}

namespace {

template <class T>
std::vector<T> random_values(size_t n, unsigned seed, double scale) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-scale, scale);
    std::vector<T> v(n);
    for (T& x : v) x = static_cast<T>(dist(rng));
    return v;
}

template <class T>
bool bitwise_equal(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

struct lag_case {
    int len, lo, hi, max_lag;
};

// The pitch search's three uses (whitening, coarse, fine, the fine range clamped at both ends),
// and ranges narrower than, equal to and just over a vector of every width.
const lag_case kLagCases[] = {
    {432, 1, 4, 16},    {240, 15, 191, 192}, {960, 55, 65, 768}, {960, 60, 64, 768}, {960, 762, 767, 768},
    {100, 0, 0, 8},     {100, 0, 7, 7},      {100, 3, 3, 3},     {100, 1, 2, 40},    {100, 9, 16, 40},
    {100, 9, 17, 40},   {100, 5, 37, 37},    {1, 20, 30, 31},    {33, 2, 200, 255},  {64, 10, 265, 265},
};

// Rows and columns of the built-in network's layers, and widths around the 8 partial sums.
const int kShapes[][2] = {{24, 42}, {72, 24}, {1, 24}, {144, 90}, {144, 48}, {288, 114}, {288, 96}, {22, 96},
                          {3, 1},   {5, 7},   {7, 8},  {9, 9},    {2, 15},  {6, 16},   {4, 17}};

}  // namespace

TEST(RnnKernelsTargets, EveryTargetMatchesTheReferenceBitForBit) {
    const std::vector<int64_t> targets = dsp_kernels::runnable_targets();
    ASSERT_FALSE(targets.empty());
    for (int64_t target : targets) {
        hwy::SetSupportedTargetsForTest(target);
        hwy::GetChosenTarget().Update(hwy::SupportedTargets());
        ASSERT_EQ(std::string(rnn_kernels_target_name()), hwy::TargetName(target));
        SCOPED_TRACE(hwy::TargetName(target));

        for (const lag_case& c : kLagCases) {
            SCOPED_TRACE(testing::Message() << "len " << c.len << " lags " << c.lo << ".." << c.hi << " max " << c.max_lag);
            // Samples of very different sizes, so that a changed summation order would show.
            std::vector<float> buf = random_values<float>(static_cast<size_t>(c.max_lag + c.len), 1u + c.len + c.hi, 3e4);
            for (size_t i = 0; i < buf.size(); i += 7) buf[i] *= 1e-3f;
            const float* x = buf.data() + c.max_lag;
            const size_t n = static_cast<size_t>(c.hi - c.lo + 1);
            std::vector<double> xy(n), yy(n), ref_xy(n), ref_yy(n);
            double energy = -1.0, ref_energy = -2.0;
            rnn_lag_correlations(x, c.len, c.lo, c.hi, c.max_lag, xy.data(), yy.data(), &energy);
            rnn_kernels_reference_lag_correlations(x, c.len, c.lo, c.hi, ref_xy.data(), ref_yy.data(), &ref_energy);
            EXPECT_TRUE(bitwise_equal(xy, ref_xy)) << "xy";
            EXPECT_TRUE(bitwise_equal(yy, ref_yy)) << "yy";
            EXPECT_EQ(std::memcmp(&energy, &ref_energy, sizeof energy), 0) << "energy";

            std::vector<float> corr(n), ref_corr(n);
            rnn_normalised_correlations(xy.data(), yy.data(), energy, static_cast<int>(n), corr.data());
            rnn_kernels_reference_normalised_correlations(xy.data(), yy.data(), energy, static_cast<int>(n), ref_corr.data());
            EXPECT_TRUE(bitwise_equal(corr, ref_corr)) << "normalised";
        }

        for (const auto& shape : kShapes) {
            const int rows = shape[0], cols = shape[1];
            SCOPED_TRACE(testing::Message() << rows << " x " << cols);
            const auto w = random_values<float>(static_cast<size_t>(rows * cols), 10u + rows + cols, 1.0);
            auto x = random_values<float>(static_cast<size_t>(cols), 20u + cols, 4.0);
            for (size_t i = 0; i < x.size(); i += 3) x[i] *= 1e-4f;
            const auto bias = random_values<float>(static_cast<size_t>(rows), 30u + rows, 0.5);
            std::vector<float> out(static_cast<size_t>(rows)), ref(static_cast<size_t>(rows));
            rnn_matvec(w.data(), rows, cols, x.data(), bias.data(), out.data());
            rnn_kernels_reference_matvec(w.data(), rows, cols, x.data(), bias.data(), ref.data());
            EXPECT_TRUE(bitwise_equal(out, ref)) << "matvec";
        }
    }
    hwy::SetSupportedTargetsForTest(0);
    hwy::GetChosenTarget().Update(hwy::SupportedTargets());
}

// The lag sums are those of the plain loop over the samples: a correlation of a lag summed on its
// own in double, in sample order.
TEST(RnnKernels, LagSumsAreThePlainSampleOrderSums) {
    std::vector<float> buf = random_values<float>(300, 5, 1e3);
    const float* x = buf.data() + 200;
    double xy[40], yy[40], energy;
    rnn_lag_correlations(x, 100, 20, 59, 200, xy, yy, &energy);
    for (int lag = 20; lag < 60; ++lag) {
        double sxy = 0.0, syy = 0.0;
        for (int i = 0; i < 100; ++i) {
            sxy += static_cast<double>(x[i]) * x[i - lag];
            syy += static_cast<double>(x[i - lag]) * x[i - lag];
        }
        EXPECT_EQ(xy[lag - 20], sxy) << lag;
        EXPECT_EQ(yy[lag - 20], syy) << lag;
    }
    double sxx = 0.0;
    for (int i = 0; i < 100; ++i) sxx += static_cast<double>(x[i]) * x[i];
    EXPECT_EQ(energy, sxx);
}
