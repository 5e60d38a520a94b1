#pragma once
// The hot vector kernels behind the dsp_ layer, on Highway with run-time instruction-set dispatch.
//
// Every compiled target gives bit-identical results to the scalar reference below:
//  - element-wise kernels round each multiply and each add separately (no fused multiply-add);
//  - the reductions (dot product, sum) accumulate in 16 float partial sums, element i going to
//    partial i mod 16 whatever the vector width, then fold the partials pairwise
//    (p[j] += p[j + 8], then + 4, + 2, + 1) and add the remaining len mod 16 terms in order;
//  - tanh and sigmoid evaluate the same polynomials in the same order on every lane, clamp by
//    comparisons and scale by powers of two built from the exponent bits, so no step depends on
//    the instruction set.
// Complex arrays are interleaved (re, im) floats; complex lengths count complex samples.
// Lengths are positive and pointers valid (the dsp_ layer checks them); a destination may be the
// same array as a source.
#include <cstdint>
#include <vector>

namespace dsp_kernels {

constexpr int reduction_partials = 16;

// The exponential behind tanh and sigmoid: e^x = 2^n * e^r with n = x / ln 2 rounded to nearest
// (by adding and subtracting 1.5 * 2^23), r = (x - n * ln2_high) - n * ln2_low, and
// e^r = ((((((c0 r + c1) r + c2) r + c3) r + c4) r + c5) * r^2 + r) + 1. The argument is clamped to
// [exp_min, exp_max], where 2^n stays a normal number. tanh uses tanh_c0..c4 in
// x + ((((tanh_c0 z + tanh_c1) z + tanh_c2) z + tanh_c3) z + tanh_c4) * z * x, z = x^2, below
// |x| = tanh_small, and 1 - 2 / (e^2|x| + 1) with the sign of x above.
namespace exp_constants {
constexpr float log2e = 1.44269504088896341f, round_shift = 12582912.0f;
constexpr float ln2_high = 0.693359375f, ln2_low = -2.12194440e-4f;
constexpr float c0 = 1.9875691500e-4f, c1 = 1.3981999507e-3f, c2 = 8.3334519073e-3f, c3 = 4.1665795894e-2f,
                c4 = 1.6666665459e-1f, c5 = 5.0000001201e-1f;
constexpr float exp_min = -86.0f, exp_max = 88.0f;
constexpr float tanh_small = 0.625f;
constexpr float tanh_c0 = -5.70498872745e-3f, tanh_c1 = 2.06390887954e-2f, tanh_c2 = -5.37397155531e-2f,
                tanh_c3 = 1.33314422036e-1f, tanh_c4 = -3.33332819422e-1f;
} // namespace exp_constants

// log10 and the power function evaluate in double precision and round once to float, so they stay
// within a rounding of the exact values: x = 2^e m with m in [sqrt(1/2), sqrt(2)),
// ln m = 2 s (1 + s^2/3 + ... + s^16/17) with s = (m - 1) / (m + 1); a^b = 2^z with z = b log2 a,
// 2^z = 2^n e^(r ln 2), n = z rounded to nearest (by adding and subtracting 1.5 * 2^52), and e^t by
// its Taylor polynomial of degree 12. Arguments outside the ordinary range (see log10 and pow) go
// to the C library's functions, so the special values and the edges follow it.
namespace log_constants {
constexpr double sqrt2 = 1.4142135623730951, log10_2 = 0.30102999566398120, log10_e = 0.43429448190325182,
                 log2_e = 1.4426950408889634, ln2 = 0.69314718055994531;
constexpr double exponent_shift = 4503599627370496.0 + 1023.0; // 2^52 + the exponent bias
constexpr double round_shift = 6755399441055744.0;             // 1.5 * 2^52
constexpr double largest_exponent = 125.0; // |b log2 a| below this keeps a^b a normal float
// 1 / j! for j = 0 .. 12, the Taylor coefficients of e^t.
struct inverse_factorials {
    double value[13];
    constexpr inverse_factorials() : value() {
        double factorial = 1.0;
        for (int j = 0; j <= 12; ++j) {
            factorial = j == 0 ? 1.0 : factorial * j;
            value[j] = 1.0 / factorial;
        }
    }
};
constexpr inverse_factorials taylor{};
} // namespace log_constants

void add(const float* a, const float* b, float* dst, int len);
void mul(const float* a, const float* b, float* dst, int len);
void scale(const float* src, float val, float* dst, int len); // dst = src * val
void add_product_const(const float* src, float val, float* srcdst, int len); // srcdst += src * val
void mul_complex(const float* a, const float* b, float* dst, int len);
void add_product_complex(const float* a, const float* b, float* srcdst, int len); // srcdst += a * b
float dot(const float* a, const float* b, int len);
float sum(const float* src, int len);
// dst = tanh(src) and dst = 1 / (1 + e^-src): one polynomial exponential (below), about 2 ulp off
// the exact values; NaN stays NaN, infinities give the limits.
void tanh(const float* src, float* dst, int len);
void sigmoid(const float* src, float* dst, int len);
// dst = log10(src) for positive normal finite values; every other value by the C library's log10f.
void log10(const float* src, float* dst, int len);
// dst = a^b for a positive normal finite, b finite and |b log2 a| < 125; every other pair by the C
// library's powf.
void pow(const float* a, const float* b, float* dst, int len);
// dst = base^src, as pow with a = base for every element.
void pow_base(const float* src, float base, float* dst, int len);

// Folds the 16 partial sums of a reduction in the fixed pairwise order; returns the total.
float fold_partials(float* partials);

// The instruction-set targets compiled into the kernels that this processor can run (Highway
// target bits), and the name of the target that the dispatch currently selects.
std::vector<int64_t> runnable_targets();
const char* active_target_name();

// The portable reference: plain loops with the same rounding and summation order.
namespace scalar {
void add(const float* a, const float* b, float* dst, int len);
void mul(const float* a, const float* b, float* dst, int len);
void scale(const float* src, float val, float* dst, int len);
void add_product_const(const float* src, float val, float* srcdst, int len);
void mul_complex(const float* a, const float* b, float* dst, int len);
void add_product_complex(const float* a, const float* b, float* srcdst, int len);
float dot(const float* a, const float* b, int len);
float sum(const float* src, int len);
void tanh(const float* src, float* dst, int len);
void sigmoid(const float* src, float* dst, int len);
void log10(const float* src, float* dst, int len);
void pow(const float* a, const float* b, float* dst, int len);
void pow_base(const float* src, float base, float* dst, int len);
} // namespace scalar

} // namespace dsp_kernels
