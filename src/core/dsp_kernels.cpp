// Run-time dispatch of the dsp_ kernels: dsp_kernels-inl.h is compiled once per instruction-set
// target and the best one the processor supports is chosen on first use.
#include <cmath>
#include <cstring>
#include <limits>

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this path again for each target, so it must go on naming this very
// file if the file is moved or renamed. The wrappers below sit under HWY_ONCE so that those
// repeated passes define them a single time.
#define HWY_TARGET_INCLUDE "core/dsp_kernels.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/highway.h>

#include "core/dsp_kernels-inl.h"

#if HWY_ONCE

namespace dsp_kernels {

// Each export builds the table of per-target function pointers that HWY_DYNAMIC_DISPATCH reads, so
// a new kernel must be listed here, ahead of the wrapper that calls it.
HWY_EXPORT(AddImpl);
HWY_EXPORT(MulImpl);
HWY_EXPORT(ScaleImpl);
HWY_EXPORT(AddProductConstImpl);
HWY_EXPORT(MulComplexImpl);
HWY_EXPORT(AddProductComplexImpl);
HWY_EXPORT(DotImpl);
HWY_EXPORT(SumImpl);
HWY_EXPORT(TanhImpl);
HWY_EXPORT(SigmoidImpl);
HWY_EXPORT(Log10Impl);
HWY_EXPORT(PowImpl);
HWY_EXPORT(PowBaseImpl);
HWY_EXPORT(TargetNameImpl);

void add(const float* a, const float* b, float* dst, int len) { HWY_DYNAMIC_DISPATCH(AddImpl)(a, b, dst, len); }

void mul(const float* a, const float* b, float* dst, int len) { HWY_DYNAMIC_DISPATCH(MulImpl)(a, b, dst, len); }

void scale(const float* src, float val, float* dst, int len) { HWY_DYNAMIC_DISPATCH(ScaleImpl)(src, val, dst, len); }

void add_product_const(const float* src, float val, float* srcdst, int len) {
    HWY_DYNAMIC_DISPATCH(AddProductConstImpl)(src, val, srcdst, len);
}

// len counts complex samples, so each array holds 2 * len floats, real and imaginary parts
// alternating.
void mul_complex(const float* a, const float* b, float* dst, int len) {
    HWY_DYNAMIC_DISPATCH(MulComplexImpl)(a, b, dst, len);
}

void add_product_complex(const float* a, const float* b, float* srcdst, int len) {
    HWY_DYNAMIC_DISPATCH(AddProductComplexImpl)(a, b, srcdst, len);
}

float dot(const float* a, const float* b, int len) { return HWY_DYNAMIC_DISPATCH(DotImpl)(a, b, len); }

float sum(const float* src, int len) { return HWY_DYNAMIC_DISPATCH(SumImpl)(src, len); }

void tanh(const float* src, float* dst, int len) { HWY_DYNAMIC_DISPATCH(TanhImpl)(src, dst, len); }

void sigmoid(const float* src, float* dst, int len) { HWY_DYNAMIC_DISPATCH(SigmoidImpl)(src, dst, len); }

void log10(const float* src, float* dst, int len) { HWY_DYNAMIC_DISPATCH(Log10Impl)(src, dst, len); }

void pow(const float* a, const float* b, float* dst, int len) { HWY_DYNAMIC_DISPATCH(PowImpl)(a, b, dst, len); }

void pow_base(const float* src, float base, float* dst, int len) {
    HWY_DYNAMIC_DISPATCH(PowBaseImpl)(src, base, dst, len);
}

// Folds the upper half onto the lower until one value is left: with 16 partials, p[j] takes p[j +
// 8], then p[j + 4], p[j + 2] and p[j + 1]. The array is overwritten. Vector and scalar reductions
// share this function, because another order of additions would round differently.
float fold_partials(float* p) {
    for (int half = reduction_partials / 2; half >= 1; half /= 2) {
        for (int j = 0; j < half; ++j) p[j] = p[j] + p[j + half];
    }
    return p[0];
}

std::vector<int64_t> runnable_targets() {
    std::vector<int64_t> targets;
    // remaining & -remaining isolates the lowest set bit and remaining & (remaining - 1) clears
    // it, so a mask of 20 yields 4, then 16. The intersection keeps targets that are both compiled
    // in and supported by the processor.
    for (int64_t remaining = hwy::SupportedTargets() & HWY_TARGETS; remaining != 0; remaining &= remaining - 1) {
        targets.push_back(remaining & -remaining);
    }
    return targets;
}

const char* active_target_name() { return HWY_DYNAMIC_DISPATCH(TargetNameImpl)(); }

namespace scalar {

void add(const float* a, const float* b, float* dst, int len) {
    for (int i = 0; i < len; ++i) dst[i] = a[i] + b[i];
}

void mul(const float* a, const float* b, float* dst, int len) {
    for (int i = 0; i < len; ++i) dst[i] = a[i] * b[i];
}

void scale(const float* src, float val, float* dst, int len) {
    for (int i = 0; i < len; ++i) dst[i] = src[i] * val;
}

void add_product_const(const float* src, float val, float* srcdst, int len) {
    for (int i = 0; i < len; ++i) {
        // The product is rounded to float before the addition, as in the vector kernel's separate
        // Mul and Add. A fused multiply-add would round once and could differ in the last bit.
        const float product = src[i] * val;
        srcdst[i] = srcdst[i] + product;
    }
}

void mul_complex(const float* a, const float* b, float* dst, int len) {
    for (int i = 0; i < len; ++i) {
        // Both operands are read in full before either part is written, so dst may be the same
        // array as a or b.
        const float ar = a[2 * i], ai = a[2 * i + 1];
        const float br = b[2 * i], bi = b[2 * i + 1];
        const float rr = ar * br, ii = ai * bi, ri = ar * bi, ir = ai * br;
        dst[2 * i] = rr - ii;
        dst[2 * i + 1] = ri + ir;
    }
}

void add_product_complex(const float* a, const float* b, float* srcdst, int len) {
    for (int i = 0; i < len; ++i) {
        const float ar = a[2 * i], ai = a[2 * i + 1];
        const float br = b[2 * i], bi = b[2 * i + 1];
        const float rr = ar * br, ii = ai * bi, ri = ar * bi, ir = ai * br;
        // The product's real part is completed before it is added to the accumulator. Adding rr
        // and then subtracting ii would round differently from the vector kernel.
        srcdst[2 * i] = srcdst[2 * i] + (rr - ii);
        srcdst[2 * i + 1] = srcdst[2 * i + 1] + (ri + ir);
    }
}

float dot(const float* a, const float* b, int len) {
    float partials[reduction_partials] = {0};
    // Only whole blocks of 16 go through the partial sums. With len 35, elements 0 to 31 do, and
    // 32 to 34 are added to the folded total one by one, as Reduce16 does.
    const int body = len - len % reduction_partials;
    for (int i = 0; i < body; ++i) {
        const float product = a[i] * b[i];
        partials[i % reduction_partials] = partials[i % reduction_partials] + product;
    }
    float total = fold_partials(partials);
    for (int i = body; i < len; ++i) {
        const float product = a[i] * b[i];
        total = total + product;
    }
    return total;
}

float sum(const float* src, int len) {
    float partials[reduction_partials] = {0};
    const int body = len - len % reduction_partials;
    for (int i = 0; i < body; ++i) partials[i % reduction_partials] = partials[i % reduction_partials] + src[i];
    float total = fold_partials(partials);
    for (int i = body; i < len; ++i) total = total + src[i];
    return total;
}

namespace {

// Computes e^x as 2^n * e^r. NaN passes through both clamp comparisons and would reach the integer
// conversion, which is undefined for it, so callers must filter NaN first.
float exp_clamped(float x) {
    namespace k = exp_constants;
    x = x < k::exp_min ? k::exp_min : (x > k::exp_max ? k::exp_max : x);
    // Adding and subtracting the large constant rounds to the nearest integer: x = 1 gives about
    // 1.443, hence n = 1 and r of about 0.307. Compiler options that reassociate floating-point
    // arithmetic would cancel the two steps.
    const float n = (x * k::log2e + k::round_shift) - k::round_shift;
    // ln 2 is subtracted in two pieces to keep low-order bits of r that a single rounded product
    // would lose.
    const float r = (x - n * k::ln2_high) - n * k::ln2_low;
    float p = k::c0;
    p = p * r + k::c1;
    p = p * r + k::c2;
    p = p * r + k::c3;
    p = p * r + k::c4;
    p = p * r + k::c5;
    p = (p * (r * r) + r) + 1.0f;
    // Builds 2^n directly in the exponent field: n = 1 gives 128 << 23, the bits of 2.0f. This
    // relies on the clamp keeping n + 127 between 1 and 254.
    const uint32_t bits = static_cast<uint32_t>(static_cast<int32_t>(n) + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, sizeof scale);
    return p * scale;
}

} // namespace

void tanh(const float* src, float* dst, int len) {
    namespace k = exp_constants;
    for (int i = 0; i < len; ++i) {
        const float x = src[i];
        if (x != x) {
            dst[i] = x;
            continue;
        }
        const float a = std::fabs(x);
        // Near zero the exponential form below would subtract nearly equal numbers and lose
        // precision, so a polynomial in x * x supplies a correction to x itself.
        if (a < k::tanh_small) {
            const float z = x * x;
            float p = k::tanh_c0;
            p = p * z + k::tanh_c1;
            p = p * z + k::tanh_c2;
            p = p * z + k::tanh_c3;
            p = p * z + k::tanh_c4;
            dst[i] = std::copysign((p * z) * x + x, x);
        } else {
            // Uses tanh(a) = 1 - 2 / (e^(2a) + 1) on the magnitude and then restores the sign; a =
            // 1 gives 1 - 2 / 8.389, about 0.7616.
            dst[i] = std::copysign(1.0f - 2.0f / (exp_clamped(a + a) + 1.0f), x);
        }
    }
}

void sigmoid(const float* src, float* dst, int len) {
    for (int i = 0; i < len; ++i) {
        const float x = src[i];
        dst[i] = x != x ? x : 1.0f / (1.0f + exp_clamped(-x));
    }
}

namespace {

// Zero, negatives, float subnormals, infinities and NaN all fail, NaN because its comparisons are
// false. Float subnormals are rejected although they are normal once widened to double.
bool ordinary_float(double x) {
    return x >= static_cast<double>(std::numeric_limits<float>::min()) &&
           x <= static_cast<double>(std::numeric_limits<float>::max());
}

// ln of the mantissa of a positive normal x, scaled into [sqrt(1/2), sqrt(2)), and its power of two.
void log_parts(double x, double& e, double& ln_m) {
    namespace k = log_constants;
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    // Keeps the mantissa bits and sets the exponent to that of 1.0, which puts m in [1, 2).
    const uint64_t m_bits = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1023} << 52);
    // For x = 8 the low bits hold 1026, and subtracting the shift leaves e = 3. A set sign bit
    // would spill into this value, hence the need for positive x.
    const uint64_t e_bits = (bits >> 52) | (uint64_t{1075} << 52); // 2^52 + biased exponent
    double m;
    std::memcpy(&m, &m_bits, sizeof m);
    std::memcpy(&e, &e_bits, sizeof e);
    e = e - k::exponent_shift;
    // Halving m while raising e leaves x unchanged: 12 = 1.5 * 2^3 becomes 0.75 * 2^4. This keeps
    // s small, so the short series below suffices.
    if (m > k::sqrt2) {
        m = m * 0.5;
        e = e + 1.0;
    }
    // Uses ln m = 2 (s + s^3/3 + s^5/5 + ...), with the series evaluated from its s^17 term
    // inwards.
    const double s = (m - 1.0) / (m + 1.0);
    const double s2 = s * s;
    double p = 1.0 / 17.0;
    p = p * s2 + 1.0 / 15.0;
    p = p * s2 + 1.0 / 13.0;
    p = p * s2 + 1.0 / 11.0;
    p = p * s2 + 1.0 / 9.0;
    p = p * s2 + 1.0 / 7.0;
    p = p * s2 + 1.0 / 5.0;
    p = p * s2 + 1.0 / 3.0;
    p = p * s2 + 1.0;
    ln_m = (s + s) * p;
}

// Splits z into an integer n and a remainder: z = 2.7 gives n = 3 and 2^-0.3, about 0.8123, which
// times 8 is about 6.498.
double exp2_small(double z) {
    namespace k = log_constants;
    const double n = (z + k::round_shift) - k::round_shift;
    const double t = (z - n) * k::ln2;
    double q = k::taylor.value[12];
    for (int j = 11; j >= 0; --j) q = q * t + k::taylor.value[j];
    const double shifted = n + k::exponent_shift;
    uint64_t bits;
    std::memcpy(&bits, &shifted, sizeof bits);
    // The low bits of shifted hold n + 1023. The shift moves them into the exponent field and
    // pushes everything above them out, so n = 3 yields 8.0.
    bits <<= 52;
    double scale;
    std::memcpy(&scale, &bits, sizeof scale);
    return q * scale;
}

float pow_element(float a, float b) {
    namespace k = log_constants;
    const double x = a, y = b;
    double e = 0.0, ln_m = 0.0;
    if (ordinary_float(x)) log_parts(x, e, ln_m);
    const double z = y * (e + ln_m * k::log2_e);
    // The negated comparison also sends a NaN z to std::pow, along with infinite or too large
    // ones; 1 raised to NaN thus gives the library's answer, 1.
    if (!ordinary_float(x) || !(std::fabs(z) < k::largest_exponent)) return std::pow(a, b);
    return static_cast<float>(exp2_small(z));
}

} // namespace

void log10(const float* src, float* dst, int len) {
    namespace k = log_constants;
    for (int i = 0; i < len; ++i) {
        const double x = src[i];
        if (!ordinary_float(x)) {
            // The library supplies the special results, such as minus infinity for 0 and NaN for
            // negatives.
            dst[i] = std::log10(src[i]);
            continue;
        }
        double e, ln_m;
        log_parts(x, e, ln_m);
        // Both terms are summed in double and rounded to float once, at the end.
        dst[i] = static_cast<float>(e * k::log10_2 + ln_m * k::log10_e);
    }
}

void pow(const float* a, const float* b, float* dst, int len) {
    for (int i = 0; i < len; ++i) dst[i] = pow_element(a[i], b[i]);
}

void pow_base(const float* src, float base, float* dst, int len) {
    // The elements of src are the exponents. The base's logarithm is recomputed for each one,
    // giving the value that PowBaseImpl takes once.
    for (int i = 0; i < len; ++i) dst[i] = pow_element(base, src[i]);
}

} // namespace scalar
} // namespace dsp_kernels

#endif // HWY_ONCE
