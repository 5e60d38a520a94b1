#include "core/dsp.h"
#include "core/dsp_kernels.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<float> random_values(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-4.0f, 4.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

bool bitwise_equal(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

bool bitwise_equal(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Lengths around every vector width and the 16-lane reduction block, plus the library's sizes.
const int lengths[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 240, 254, 480, 1023};

} // namespace

// Every compiled instruction-set target gives exactly the scalar reference's bits.
TEST(dsp_kernels_targets, EveryTargetMatchesTheScalarReferenceBitForBit) {
    const std::vector<int64_t> targets = dsp_kernels::runnable_targets();
    ASSERT_FALSE(targets.empty());
    for (int64_t target : targets) {
        hwy::SetSupportedTargetsForTest(target);
        hwy::GetChosenTarget().Update(hwy::SupportedTargets());
        ASSERT_EQ(std::string(dsp_kernels::active_target_name()), hwy::TargetName(target));
        SCOPED_TRACE(hwy::TargetName(target));

        for (int len : lengths) {
            SCOPED_TRACE(len);
            const size_t n = static_cast<size_t>(len);
            const std::vector<float> a = random_values(2 * n, 1u + static_cast<unsigned>(len));
            const std::vector<float> b = random_values(2 * n, 1000u + static_cast<unsigned>(len));
            const std::vector<float> start = random_values(2 * n, 2000u + static_cast<unsigned>(len));

            std::vector<float> vec(n), ref(n);
            dsp_kernels::add(a.data(), b.data(), vec.data(), len);
            dsp_kernels::scalar::add(a.data(), b.data(), ref.data(), len);
            EXPECT_TRUE(bitwise_equal(vec, ref)) << "add";

            dsp_kernels::mul(a.data(), b.data(), vec.data(), len);
            dsp_kernels::scalar::mul(a.data(), b.data(), ref.data(), len);
            EXPECT_TRUE(bitwise_equal(vec, ref)) << "mul";

            dsp_kernels::scale(a.data(), -1.7f, vec.data(), len);
            dsp_kernels::scalar::scale(a.data(), -1.7f, ref.data(), len);
            EXPECT_TRUE(bitwise_equal(vec, ref)) << "scale";

            vec.assign(start.begin(), start.begin() + len);
            ref = vec;
            dsp_kernels::add_product_const(a.data(), 0.3f, vec.data(), len);
            dsp_kernels::scalar::add_product_const(a.data(), 0.3f, ref.data(), len);
            EXPECT_TRUE(bitwise_equal(vec, ref)) << "add_product_const";

            std::vector<float> cvec(2 * n), cref(2 * n);
            dsp_kernels::mul_complex(a.data(), b.data(), cvec.data(), len);
            dsp_kernels::scalar::mul_complex(a.data(), b.data(), cref.data(), len);
            EXPECT_TRUE(bitwise_equal(cvec, cref)) << "mul_complex";

            cvec = start;
            cref = start;
            dsp_kernels::add_product_complex(a.data(), b.data(), cvec.data(), len);
            dsp_kernels::scalar::add_product_complex(a.data(), b.data(), cref.data(), len);
            EXPECT_TRUE(bitwise_equal(cvec, cref)) << "add_product_complex";

            EXPECT_TRUE(bitwise_equal(dsp_kernels::dot(a.data(), b.data(), len),
                                      dsp_kernels::scalar::dot(a.data(), b.data(), len)))
                << "dot";
            EXPECT_TRUE(bitwise_equal(dsp_kernels::sum(a.data(), len), dsp_kernels::scalar::sum(a.data(), len)))
                << "sum";

            dsp_kernels::tanh(a.data(), vec.data(), len);
            dsp_kernels::scalar::tanh(a.data(), ref.data(), len);
            EXPECT_TRUE(bitwise_equal(vec, ref)) << "tanh";
            dsp_kernels::sigmoid(a.data(), vec.data(), len);
            dsp_kernels::scalar::sigmoid(a.data(), ref.data(), len);
            EXPECT_TRUE(bitwise_equal(vec, ref)) << "sigmoid";

            // log10 and pow over positive values, with special values among them (random_values lie in
            // -4..4: the negative ones and the exponents' extremes go to the C library).
            std::vector<float> positive(n), exponent(n);
            for (size_t i = 0; i < n; ++i) {
                positive[i] = std::fabs(a[i]) * 1000.0f;
                exponent[i] = b[i] * 10.0f;
            }
            if (n > 2) positive[n / 2] = 0.0f;
            dsp_kernels::log10(positive.data(), vec.data(), len);
            dsp_kernels::scalar::log10(positive.data(), ref.data(), len);
            EXPECT_TRUE(bitwise_equal(vec, ref)) << "log10";
            dsp_kernels::pow(positive.data(), exponent.data(), vec.data(), len);
            dsp_kernels::scalar::pow(positive.data(), exponent.data(), ref.data(), len);
            EXPECT_TRUE(bitwise_equal(vec, ref)) << "pow";
            dsp_kernels::pow(a.data(), exponent.data(), vec.data(), len);
            dsp_kernels::scalar::pow(a.data(), exponent.data(), ref.data(), len);
            EXPECT_TRUE(bitwise_equal(vec, ref)) << "pow of negative bases";
            dsp_kernels::pow_base(exponent.data(), 10.0f, vec.data(), len);
            dsp_kernels::scalar::pow_base(exponent.data(), 10.0f, ref.data(), len);
            EXPECT_TRUE(bitwise_equal(vec, ref)) << "pow_base";

            // In place (destination = first source), as the dsp_ in-place members call them.
            vec.assign(a.begin(), a.begin() + len);
            ref = vec;
            dsp_kernels::add(vec.data(), b.data(), vec.data(), len);
            dsp_kernels::scalar::add(ref.data(), b.data(), ref.data(), len);
            EXPECT_TRUE(bitwise_equal(vec, ref)) << "add in place";
            dsp_kernels::mul_complex(cvec.data(), b.data(), cvec.data(), len / 2);
            dsp_kernels::scalar::mul_complex(cref.data(), b.data(), cref.data(), len / 2);
            EXPECT_TRUE(bitwise_equal(cvec, cref)) << "mul_complex in place";
        }
    }
    hwy::SetSupportedTargetsForTest(0);
    hwy::GetChosenTarget().Update(hwy::SupportedTargets());
    EXPECT_EQ(std::string(dsp_select_processor_code()), hwy::TargetName(targets.front())); // the best one
}

// log10 and pow against the C library on dense grids and special values: within one rounding of the
// exact values where they are ordinary, and exactly the C library's results elsewhere.
TEST(dsp_kernels_targets, Log10AndPowAreAccurateAndFollowTheCLibraryAtTheEdges) {
    std::vector<float> x;
    for (float v = 1e-30f; v < 1e30f; v *= 1.0137f) x.push_back(v);
    for (float v = 0.5f; v < 2.0f; v += 0.000731f) x.push_back(v);
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float specials[] = {0.0f, -0.0f, -1.0f, 1.0f, 10.0f, 100.0f, 1e-40f, std::numeric_limits<float>::min(),
                              std::numeric_limits<float>::max(), inf, -inf, nan};
    x.insert(x.end(), std::begin(specials), std::end(specials));
    const int len = static_cast<int>(x.size());
    std::vector<float> got(x.size());
    dsp_kernels::log10(x.data(), got.data(), len);
    for (size_t i = 0; i < x.size(); ++i) {
        const float libm = std::log10(x[i]);
        if (!(x[i] >= std::numeric_limits<float>::min() && x[i] <= std::numeric_limits<float>::max())) {
            EXPECT_TRUE(bitwise_equal(got[i], libm)) << x[i];
            continue;
        }
        const double exact = std::log10(static_cast<double>(x[i]));
        ASSERT_LE(std::fabs(got[i] - exact), 0.5000001 * std::fabs(std::nextafter(got[i], 2.0f * got[i]) - got[i]) + 1e-45)
            << x[i];
    }
    EXPECT_EQ(got[x.size() - 9], 0.0f); // log10(1)
    EXPECT_EQ(got[x.size() - 8], 1.0f); // log10(10)
    EXPECT_EQ(got[x.size() - 7], 2.0f); // log10(100)

    const float exponents[] = {-3.0f, -0.37f, 0.0f, 0.5f, 1.0f, 2.7f, 30.0f, -inf, nan};
    for (float y : exponents) {
        std::vector<float> ys(x.size(), y);
        dsp_kernels::pow(x.data(), ys.data(), got.data(), len);
        // base^x with a constant base gives the same bits as pow with that base everywhere.
        std::vector<float> bases(x.size(), y), by_base(x.size());
        dsp_kernels::pow(bases.data(), x.data(), by_base.data(), len);
        std::vector<float> constant_base(x.size());
        dsp_kernels::pow_base(x.data(), y, constant_base.data(), len);
        ASSERT_EQ(std::memcmp(constant_base.data(), by_base.data(), x.size() * sizeof(float)), 0) << y;
        for (size_t i = 0; i < x.size(); ++i) {
            const float libm = std::pow(x[i], y);
            const double exact = std::pow(static_cast<double>(x[i]), static_cast<double>(y));
            if (std::isfinite(libm) && std::fabs(exact) >= std::numeric_limits<float>::min() &&
                x[i] >= std::numeric_limits<float>::min()) {
                ASSERT_LE(std::fabs(got[i] - exact), 0.5000001 * std::fabs(std::nextafter(got[i], inf) - got[i]))
                    << x[i] << "^" << y;
            } else {
                ASSERT_TRUE(bitwise_equal(got[i], libm)) << x[i] << "^" << y;
            }
        }
    }
}

// tanh and sigmoid over a dense grid of the range where they change, and their special values, on
// every target: within a few ulp of the exact functions, and the same bits as the scalar definition.
TEST(dsp_kernels_targets, TanhAndSigmoidAreAccurateAndIdenticalOnEveryTarget) {
    std::vector<float> x;
    for (float v = -20.0f; v <= 20.0f; v += 0.00390625f * 1.37f) x.push_back(v);
    const float inf = std::numeric_limits<float>::infinity();
    const float specials[] = {0.0f, -0.0f, 1e-30f, -1e-30f, 0.6249999f, 0.625f, -0.625f, 9.0f, 44.0f, 45.0f,
                              -44.0f, 87.0f, 88.5f, -86.5f, -100.0f, 1e30f, -1e30f, inf, -inf};
    x.insert(x.end(), std::begin(specials), std::end(specials));
    const int len = static_cast<int>(x.size());
    std::vector<float> tanh_ref(x.size()), sigmoid_ref(x.size());
    dsp_kernels::scalar::tanh(x.data(), tanh_ref.data(), len);
    dsp_kernels::scalar::sigmoid(x.data(), sigmoid_ref.data(), len);
    for (size_t i = 0; i < x.size(); ++i) {
        const double exact_tanh = std::tanh(static_cast<double>(x[i]));
        const double exact_sigmoid = 1.0 / (1.0 + std::exp(-static_cast<double>(x[i])));
        ASSERT_NEAR(tanh_ref[i], exact_tanh, 2.5e-7 * std::fabs(exact_tanh) + 1e-37) << x[i];
        ASSERT_NEAR(sigmoid_ref[i], exact_sigmoid, 2.5e-7 * exact_sigmoid + 1e-37) << x[i];
    }
    EXPECT_TRUE(std::signbit(tanh_ref[x.size() - 18])); // tanh(-0) = -0
    EXPECT_EQ(tanh_ref.back(), -1.0f);
    EXPECT_EQ(sigmoid_ref[x.size() - 2], 1.0f);
    const float nan_in[] = {std::numeric_limits<float>::quiet_NaN()};
    float nan_out[2] = {0.0f, 0.0f};
    dsp_kernels::scalar::tanh(nan_in, nan_out, 1);
    dsp_kernels::scalar::sigmoid(nan_in, nan_out + 1, 1);
    EXPECT_TRUE(std::isnan(nan_out[0]) && std::isnan(nan_out[1]));

    x.push_back(nan_in[0]);
    tanh_ref.push_back(nan_in[0]);
    sigmoid_ref.push_back(nan_in[0]);
    for (int64_t target : dsp_kernels::runnable_targets()) {
        hwy::SetSupportedTargetsForTest(target);
        hwy::GetChosenTarget().Update(hwy::SupportedTargets());
        SCOPED_TRACE(hwy::TargetName(target));
        std::vector<float> out(x.size());
        dsp_kernels::tanh(x.data(), out.data(), len + 1);
        EXPECT_TRUE(bitwise_equal(out, tanh_ref)) << "tanh";
        dsp_kernels::sigmoid(x.data(), out.data(), len + 1);
        EXPECT_TRUE(bitwise_equal(out, sigmoid_ref)) << "sigmoid";
    }
    hwy::SetSupportedTargetsForTest(0);
    hwy::GetChosenTarget().Update(hwy::SupportedTargets());
}

TEST(dsp_kernels_reference, ReductionsAreAccurate) {
    // 16 partial sums keep the error of a long sum small (one running float sum of these
    // 100000 tenths is off by about 1.4).
    std::vector<float> tenths(100000, 0.1f);
    EXPECT_NEAR(dsp_kernels::sum(tenths.data(), 100000), 10000.0f, 0.2f);
    const std::vector<float> a = random_values(4096, 7), b = random_values(4096, 8);
    double exact = 0.0;
    for (size_t i = 0; i < a.size(); ++i) exact += static_cast<double>(a[i]) * b[i];
    EXPECT_NEAR(dsp_kernels::dot(a.data(), b.data(), 4096), exact, 1e-3);
}
