// Vector bodies of the dsp_ kernels, compiled once per instruction-set target (see dsp_kernels.cpp).
// Include guard that toggles per target, as Highway's foreach_target requires.
#if defined(QVX_CORE_DSP_KERNELS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QVX_CORE_DSP_KERNELS_INL_H_
#undef QVX_CORE_DSP_KERNELS_INL_H_
#else
#define QVX_CORE_DSP_KERNELS_INL_H_
#endif

#include "core/dsp_kernels.h"

#include <hwy/highway.h>

#include <cmath>
#include <limits>

HWY_BEFORE_NAMESPACE();
namespace dsp_kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Multiplies and adds stay separate operations (never MulAdd) so that every target rounds as the
// scalar reference does.

inline void AddImpl(const float* a, const float* b, float* dst, int len) {
    const hn::ScalableTag<float> d;
    const int n = static_cast<int>(hn::Lanes(d));
    int i = 0;
    for (; i + n <= len; i += n) hn::StoreU(hn::Add(hn::LoadU(d, a + i), hn::LoadU(d, b + i)), d, dst + i);
    for (; i < len; ++i) dst[i] = a[i] + b[i];
}

inline void MulImpl(const float* a, const float* b, float* dst, int len) {
    const hn::ScalableTag<float> d;
    const int n = static_cast<int>(hn::Lanes(d));
    int i = 0;
    for (; i + n <= len; i += n) hn::StoreU(hn::Mul(hn::LoadU(d, a + i), hn::LoadU(d, b + i)), d, dst + i);
    for (; i < len; ++i) dst[i] = a[i] * b[i];
}

inline void ScaleImpl(const float* src, float val, float* dst, int len) {
    const hn::ScalableTag<float> d;
    const int n = static_cast<int>(hn::Lanes(d));
    const auto v = hn::Set(d, val);
    int i = 0;
    for (; i + n <= len; i += n) hn::StoreU(hn::Mul(hn::LoadU(d, src + i), v), d, dst + i);
    for (; i < len; ++i) dst[i] = src[i] * val;
}

inline void AddProductConstImpl(const float* src, float val, float* srcdst, int len) {
    const hn::ScalableTag<float> d;
    const int n = static_cast<int>(hn::Lanes(d));
    const auto v = hn::Set(d, val);
    int i = 0;
    for (; i + n <= len; i += n) {
        const auto product = hn::Mul(hn::LoadU(d, src + i), v);
        hn::StoreU(hn::Add(hn::LoadU(d, srcdst + i), product), d, srcdst + i);
    }
    for (; i < len; ++i) {
        const float product = src[i] * val;
        srcdst[i] = srcdst[i] + product;
    }
}

// (ar + i ai)(br + i bi) = (ar br - ai bi) + i (ar bi + ai br), each product rounded on its own.
template <bool kAccumulate>
inline void ComplexProduct(const float* a, const float* b, float* dst, int len) {
    const hn::ScalableTag<float> d;
    const int n = static_cast<int>(hn::Lanes(d));
    int i = 0;
    for (; i + n <= len; i += n) {
        hn::Vec<decltype(d)> ar, ai, br, bi;
        hn::LoadInterleaved2(d, a + 2 * i, ar, ai);
        hn::LoadInterleaved2(d, b + 2 * i, br, bi);
        auto re = hn::Sub(hn::Mul(ar, br), hn::Mul(ai, bi));
        auto im = hn::Add(hn::Mul(ar, bi), hn::Mul(ai, br));
        if constexpr (kAccumulate) {
            hn::Vec<decltype(d)> acc_re, acc_im;
            hn::LoadInterleaved2(d, dst + 2 * i, acc_re, acc_im);
            re = hn::Add(acc_re, re);
            im = hn::Add(acc_im, im);
        }
        hn::StoreInterleaved2(re, im, d, dst + 2 * i);
    }
    // The tail runs on one-lane vectors as well: written as plain scalar code, an optimising compiler
    // may fuse its products and sums into multiply-adds on targets that have them, whatever the
    // contraction setting says, and the tail would no longer round like the rest.
    const hn::CappedTag<float, 1> d1;
    for (; i < len; ++i) {
        const auto ar = hn::LoadU(d1, a + 2 * i), ai = hn::LoadU(d1, a + 2 * i + 1);
        const auto br = hn::LoadU(d1, b + 2 * i), bi = hn::LoadU(d1, b + 2 * i + 1);
        auto re = hn::Sub(hn::Mul(ar, br), hn::Mul(ai, bi));
        auto im = hn::Add(hn::Mul(ar, bi), hn::Mul(ai, br));
        if constexpr (kAccumulate) {
            re = hn::Add(hn::LoadU(d1, dst + 2 * i), re);
            im = hn::Add(hn::LoadU(d1, dst + 2 * i + 1), im);
        }
        hn::StoreU(re, d1, dst + 2 * i);
        hn::StoreU(im, d1, dst + 2 * i + 1);
    }
}

inline void MulComplexImpl(const float* a, const float* b, float* dst, int len) {
    ComplexProduct<false>(a, b, dst, len);
}

inline void AddProductComplexImpl(const float* a, const float* b, float* srcdst, int len) {
    ComplexProduct<true>(a, b, srcdst, len);
}

// Reduction over 16 partial sums held in kVectors vectors of 16 / kVectors lanes: partial j lives
// in lane j mod lanes of vector j / lanes, exactly the scalar reference's partial i mod 16.
// With kProducts the terms are a[i] * b[i], otherwise a[i].
template <size_t kVectors, bool kProducts, class D>
inline float Reduce16(D d, const float* a, const float* b, int len) {
    constexpr int block = reduction_partials;
    const int n = block / static_cast<int>(kVectors);
    hn::Vec<D> acc[kVectors];
    for (size_t k = 0; k < kVectors; ++k) acc[k] = hn::Zero(d);
    const int body = len - len % block;
    for (int i = 0; i < body; i += block) {
        for (size_t k = 0; k < kVectors; ++k) {
            const int offset = i + static_cast<int>(k) * n;
            auto term = hn::LoadU(d, a + offset);
            if constexpr (kProducts) term = hn::Mul(term, hn::LoadU(d, b + offset));
            acc[k] = hn::Add(acc[k], term);
        }
    }
    HWY_ALIGN float partials[block];
    for (size_t k = 0; k < kVectors; ++k) hn::StoreU(acc[k], d, partials + k * n);
    float total = fold_partials(partials);
    for (int i = body; i < len; ++i) {
        const float term = kProducts ? a[i] * b[i] : a[i];
        total = total + term;
    }
    return total;
}

template <bool kProducts>
inline float Reduce(const float* a, const float* b, int len) {
    const hn::CappedTag<float, reduction_partials> d;
    constexpr size_t lanes = hn::MaxLanes(d);
    static_assert(reduction_partials % lanes == 0, "vector width must divide the 16 partial sums");
    return Reduce16<reduction_partials / lanes, kProducts>(d, a, b, len);
}

inline float DotImpl(const float* a, const float* b, int len) { return Reduce<true>(a, b, len); }

inline float SumImpl(const float* src, int len) { return Reduce<false>(src, nullptr, len); }

// e^x for every lane (see exp_constants); NaN lanes give an unspecified finite value.
template <class D>
HWY_INLINE hn::Vec<D> ExpClamped(D d, hn::Vec<D> x) {
    namespace k = exp_constants;
    x = hn::Min(hn::Max(x, hn::Set(d, k::exp_min)), hn::Set(d, k::exp_max));
    const auto shift = hn::Set(d, k::round_shift);
    const auto n = hn::Sub(hn::Add(hn::Mul(x, hn::Set(d, k::log2e)), shift), shift);
    const auto r = hn::Sub(hn::Sub(x, hn::Mul(n, hn::Set(d, k::ln2_high))), hn::Mul(n, hn::Set(d, k::ln2_low)));
    auto p = hn::Set(d, k::c0);
    p = hn::Add(hn::Mul(p, r), hn::Set(d, k::c1));
    p = hn::Add(hn::Mul(p, r), hn::Set(d, k::c2));
    p = hn::Add(hn::Mul(p, r), hn::Set(d, k::c3));
    p = hn::Add(hn::Mul(p, r), hn::Set(d, k::c4));
    p = hn::Add(hn::Mul(p, r), hn::Set(d, k::c5));
    p = hn::Add(hn::Add(hn::Mul(p, hn::Mul(r, r)), r), hn::Set(d, 1.0f));
    const hn::RebindToSigned<D> di;
    const auto exponent = hn::ShiftLeft<23>(hn::Add(hn::ConvertTo(di, n), hn::Set(di, 127)));
    return hn::Mul(p, hn::BitCast(d, exponent));
}

template <class D>
HWY_INLINE hn::Vec<D> TanhVector(D d, hn::Vec<D> x) {
    namespace k = exp_constants;
    const auto one = hn::Set(d, 1.0f);
    const auto a = hn::Abs(x);
    const auto z = hn::Mul(x, x);
    auto p = hn::Set(d, k::tanh_c0);
    p = hn::Add(hn::Mul(p, z), hn::Set(d, k::tanh_c1));
    p = hn::Add(hn::Mul(p, z), hn::Set(d, k::tanh_c2));
    p = hn::Add(hn::Mul(p, z), hn::Set(d, k::tanh_c3));
    p = hn::Add(hn::Mul(p, z), hn::Set(d, k::tanh_c4));
    const auto small = hn::Add(hn::Mul(hn::Mul(p, z), x), x);
    const auto e = ExpClamped(d, hn::Add(a, a));
    const auto large = hn::Sub(one, hn::Div(hn::Set(d, 2.0f), hn::Add(e, one)));
    // The sign of x on both branches keeps tanh(-0) = -0.
    const auto result = hn::CopySign(hn::IfThenElse(hn::Lt(a, hn::Set(d, k::tanh_small)), small, large), x);
    return hn::IfThenElse(hn::IsNaN(x), x, result);
}

template <class D>
HWY_INLINE hn::Vec<D> SigmoidVector(D d, hn::Vec<D> x) {
    const auto one = hn::Set(d, 1.0f);
    const auto result = hn::Div(one, hn::Add(one, ExpClamped(d, hn::Neg(x))));
    return hn::IfThenElse(hn::IsNaN(x), x, result);
}

// Applies a lane-wise function; the last partial vector goes through a zero-padded copy, so every
// element, the tail included, takes exactly the vector path.
template <class Function>
HWY_INLINE void MapLanes(const float* src, float* dst, int len, Function f) {
    const hn::ScalableTag<float> d;
    const int n = static_cast<int>(hn::Lanes(d));
    int i = 0;
    for (; i + n <= len; i += n) hn::StoreU(f(d, hn::LoadU(d, src + i)), d, dst + i);
    if (i < len) {
        HWY_ALIGN float tail[hn::MaxLanes(d)] = {};
        for (int j = i; j < len; ++j) tail[j - i] = src[j];
        hn::Store(f(d, hn::Load(d, tail)), d, tail);
        for (int j = i; j < len; ++j) dst[j] = tail[j - i];
    }
}

inline void TanhImpl(const float* src, float* dst, int len) {
    MapLanes(src, dst, len, [](auto d, auto v) { return TanhVector(d, v); });
}

inline void SigmoidImpl(const float* src, float* dst, int len) {
    MapLanes(src, dst, len, [](auto d, auto v) { return SigmoidVector(d, v); });
}

// The double-precision lanes of log10 and pow: natural logarithm of the mantissa (scaled into
// [sqrt(1/2), sqrt(2))) and the matching power of two e, for positive normal x.
template <class DD>
HWY_INLINE void LogParts(DD dd, hn::Vec<DD> x, hn::Vec<DD>& e, hn::Vec<DD>& ln_m) {
    namespace k = log_constants;
    const hn::RebindToUnsigned<DD> du;
    const auto bits = hn::BitCast(du, x);
    const auto one_bits = hn::BitCast(du, hn::Set(dd, 1.0));
    const auto mantissa_mask = hn::Set(du, (uint64_t{1} << 52) - 1);
    auto m = hn::BitCast(dd, hn::Or(hn::And(bits, mantissa_mask), one_bits));
    const auto shift_bits = hn::BitCast(du, hn::Set(dd, 4503599627370496.0)); // 2^52
    e = hn::Sub(hn::BitCast(dd, hn::Or(hn::ShiftRight<52>(bits), shift_bits)), hn::Set(dd, k::exponent_shift));
    const auto big = hn::Gt(m, hn::Set(dd, k::sqrt2));
    m = hn::IfThenElse(big, hn::Mul(m, hn::Set(dd, 0.5)), m);
    e = hn::IfThenElse(big, hn::Add(e, hn::Set(dd, 1.0)), e);
    const auto one = hn::Set(dd, 1.0);
    const auto s = hn::Div(hn::Sub(m, one), hn::Add(m, one));
    const auto s2 = hn::Mul(s, s);
    auto p = hn::Set(dd, 1.0 / 17.0);
    p = hn::Add(hn::Mul(p, s2), hn::Set(dd, 1.0 / 15.0));
    p = hn::Add(hn::Mul(p, s2), hn::Set(dd, 1.0 / 13.0));
    p = hn::Add(hn::Mul(p, s2), hn::Set(dd, 1.0 / 11.0));
    p = hn::Add(hn::Mul(p, s2), hn::Set(dd, 1.0 / 9.0));
    p = hn::Add(hn::Mul(p, s2), hn::Set(dd, 1.0 / 7.0));
    p = hn::Add(hn::Mul(p, s2), hn::Set(dd, 1.0 / 5.0));
    p = hn::Add(hn::Mul(p, s2), hn::Set(dd, 1.0 / 3.0));
    p = hn::Add(hn::Mul(p, s2), one);
    ln_m = hn::Mul(hn::Add(s, s), p);
}

// 2^z for |z| < 126.
template <class DD>
HWY_INLINE hn::Vec<DD> Exp2(DD dd, hn::Vec<DD> z) {
    namespace k = log_constants;
    const hn::RebindToUnsigned<DD> du;
    const auto shift = hn::Set(dd, k::round_shift);
    const auto n = hn::Sub(hn::Add(z, shift), shift);
    const auto t = hn::Mul(hn::Sub(z, n), hn::Set(dd, k::ln2));
    auto q = hn::Set(dd, k::taylor.value[12]);
    for (int j = 11; j >= 0; --j) q = hn::Add(hn::Mul(q, t), hn::Set(dd, k::taylor.value[j]));
    const auto scale = hn::ShiftLeft<52>(hn::BitCast(du, hn::Add(n, hn::Set(dd, k::exponent_shift))));
    return hn::Mul(q, hn::BitCast(dd, scale));
}

// Runs f over double-precision vectors of the promoted inputs (a_constant: a[0] for every element;
// b null: a twice); lanes that f's
// `ordinary` mask leaves out take special(a, b) instead (the C library). The tail goes through a copy
// padded with 1.0, so that every element takes the same path on every target.
template <class Vector, class Special>
HWY_INLINE void MapDouble(const float* a, bool a_constant, const float* b, float* dst, int len, Vector f,
                          Special special) {
    const hn::ScalableTag<double> dd;
    const hn::Rebind<float, decltype(dd)> df;
    constexpr size_t max_lanes = hn::MaxLanes(df);
    const int n = static_cast<int>(hn::Lanes(dd));
    auto block = [&](const float* pa, const float* pb, float* out) {
        const auto va = hn::LoadU(df, pa);
        const auto vb = b != nullptr ? hn::LoadU(df, pb) : va;
        hn::Mask<decltype(dd)> ordinary;
        const auto result = hn::DemoteTo(df, f(dd, hn::PromoteTo(dd, va), hn::PromoteTo(dd, vb), ordinary));
        if (hn::AllTrue(dd, ordinary)) {
            hn::StoreU(result, df, out);
            return;
        }
        const hn::RebindToUnsigned<decltype(dd)> du;
        float xa[max_lanes], xb[max_lanes];
        uint64_t flags[max_lanes];
        hn::StoreU(va, df, xa);
        hn::StoreU(vb, df, xb);
        hn::StoreU(hn::BitCast(du, hn::VecFromMask(dd, ordinary)), du, flags);
        hn::StoreU(result, df, out);
        for (int j = 0; j < n; ++j) {
            if (flags[j] == 0) out[j] = special(xa[j], xb[j]);
        }
    };
    float constant[max_lanes];
    if (a_constant) {
        for (size_t j = 0; j < max_lanes; ++j) constant[j] = a[0];
        a = constant;
    }
    int i = 0;
    for (; i + n <= len; i += n) block(a_constant ? a : a + i, b != nullptr ? b + i : nullptr, dst + i);
    if (i < len) {
        float ta[max_lanes], tb[max_lanes], out[max_lanes];
        for (int j = 0; j < n; ++j) {
            ta[j] = a_constant ? a[0] : (i + j < len ? a[i + j] : 1.0f);
            tb[j] = b != nullptr && i + j < len ? b[i + j] : 1.0f;
        }
        block(ta, tb, out);
        for (int j = i; j < len; ++j) dst[j] = out[j - i];
    }
}

// Positive normal finite floats, as doubles.
template <class DD>
HWY_INLINE hn::Mask<DD> OrdinaryFloat(DD dd, hn::Vec<DD> x) {
    return hn::And(hn::Ge(x, hn::Set(dd, static_cast<double>(std::numeric_limits<float>::min()))),
                   hn::Le(x, hn::Set(dd, static_cast<double>(std::numeric_limits<float>::max()))));
}

inline void Log10Impl(const float* src, float* dst, int len) {
    namespace k = log_constants;
    MapDouble(
        src, false, nullptr, dst, len,
        [](auto dd, auto x, auto, auto& ordinary) {
            ordinary = OrdinaryFloat(dd, x);
            hn::Vec<decltype(dd)> e, ln_m;
            LogParts(dd, x, e, ln_m);
            return hn::Add(hn::Mul(e, hn::Set(dd, k::log10_2)), hn::Mul(ln_m, hn::Set(dd, k::log10_e)));
        },
        [](float x, float) { return std::log10(x); });
}

// x^y = 2^(y log2 x) from log2 x; lanes outside the ordinary range are left out of `ordinary`.
template <class DD>
HWY_INLINE hn::Vec<DD> PowFromLog2(DD dd, hn::Vec<DD> x, hn::Vec<DD> log2_x, hn::Vec<DD> y, hn::Mask<DD>& ordinary) {
    const auto z = hn::Mul(y, log2_x);
    ordinary = hn::And(OrdinaryFloat(dd, x), hn::Lt(hn::Abs(z), hn::Set(dd, log_constants::largest_exponent)));
    return Exp2(dd, hn::IfThenElseZero(ordinary, z));
}

template <class DD>
HWY_INLINE hn::Vec<DD> Log2(DD dd, hn::Vec<DD> x) {
    hn::Vec<DD> e, ln_m;
    LogParts(dd, x, e, ln_m);
    return hn::Add(e, hn::Mul(ln_m, hn::Set(dd, log_constants::log2_e)));
}

inline void PowImpl(const float* a, const float* b, float* dst, int len) {
    MapDouble(
        a, false, b, dst, len,
        [](auto dd, auto x, auto y, auto& ordinary) { return PowFromLog2(dd, x, Log2(dd, x), y, ordinary); },
        [](float x, float y) { return std::pow(x, y); });
}

// The base's logarithm is taken once; it is the same value that every lane of PowImpl computes.
inline void PowBaseImpl(const float* src, float base, float* dst, int len) {
    const hn::ScalableTag<double> dd;
    const auto log2_base = Log2(dd, hn::Set(dd, static_cast<double>(base)));
    MapDouble(
        &base, true, src, dst, len,
        [log2_base](auto d, auto x, auto y, auto& ordinary) { return PowFromLog2(d, x, log2_base, y, ordinary); },
        [](float x, float y) { return std::pow(x, y); });
}

inline const char* TargetNameImpl() { return hwy::TargetName(HWY_TARGET); }

} // namespace HWY_NAMESPACE
} // namespace dsp_kernels
HWY_AFTER_NAMESPACE();

#endif // include guard
