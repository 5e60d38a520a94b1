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

inline const char* TargetNameImpl() { return hwy::TargetName(HWY_TARGET); }

} // namespace HWY_NAMESPACE
} // namespace dsp_kernels
HWY_AFTER_NAMESPACE();

#endif // include guard
