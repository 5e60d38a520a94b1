// Vector bodies of the transform (compiled once per instruction-set target through Highway's
// foreach_target), the run-time dispatch and the shared twiddle tables.
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/fft_kernels.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/highway.h>

#include "core/fft_kernels.h"

HWY_BEFORE_NAMESPACE();
namespace fft_kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// (xr + i xi)(wr + i wi), each product rounded on its own.
template <class V>
HWY_INLINE void Rotate(V xr, V xi, V wr, V wi, V& yr, V& yi) {
    yr = hn::Sub(hn::Mul(wr, xr), hn::Mul(wi, xi));
    yi = hn::Add(hn::Mul(wr, xi), hn::Mul(wi, xr));
}

// One radix-4 butterfly on four inputs a, b, c, d (real and imaginary parts) with the twiddles of
// outputs 1..3:  y0 = (a + c) + (b + d),  y1 = w1 ((a - c) - i (b - d)),
//                y2 = w2 ((a + c) - (b + d)),  y3 = w3 ((a - c) + i (b - d)).
template <class V>
struct Butterfly {
    V y0r, y0i, y1r, y1i, y2r, y2i, y3r, y3i;

    HWY_INLINE Butterfly(V ar, V ai, V br, V bi, V cr, V ci, V dr, V di, const V* w) {
        const V apc_r = hn::Add(ar, cr), apc_i = hn::Add(ai, ci);
        const V amc_r = hn::Sub(ar, cr), amc_i = hn::Sub(ai, ci);
        const V bpd_r = hn::Add(br, dr), bpd_i = hn::Add(bi, di);
        const V bmd_r = hn::Sub(br, dr), bmd_i = hn::Sub(bi, di);
        y0r = hn::Add(apc_r, bpd_r);
        y0i = hn::Add(apc_i, bpd_i);
        Rotate(hn::Add(amc_r, bmd_i), hn::Sub(amc_i, bmd_r), w[0], w[1], y1r, y1i);
        Rotate(hn::Sub(apc_r, bpd_r), hn::Sub(apc_i, bpd_i), w[2], w[3], y2r, y2i);
        Rotate(hn::Sub(amc_r, bmd_i), hn::Add(amc_i, bmd_r), w[4], w[5], y3r, y3i);
    }
};

// A pass with the butterflies of one twiddle p side by side: the stride s runs over contiguous
// elements, y[q + s (4p + j)] from x[q + s (p + j m)].
template <class D>
HWY_INLINE void Radix4Strided(D d, int m, int s, const float* HWY_RESTRICT tw, const float* HWY_RESTRICT xr,
                              const float* HWY_RESTRICT xi, float* HWY_RESTRICT yr, float* HWY_RESTRICT yi) {
    using V = hn::Vec<D>;
    const int lanes = static_cast<int>(hn::Lanes(d));
    const int quarter = s * m;
    for (int p = 0; p < m; ++p) {
        V w[6];
        for (int j = 0; j < 6; ++j) w[j] = hn::Set(d, tw[j * m + p]);
        const int in = s * p, out = 4 * s * p;
        for (int q = 0; q < s; q += lanes) {
            const int i = in + q;
            const Butterfly<V> b(hn::LoadU(d, xr + i), hn::LoadU(d, xi + i), hn::LoadU(d, xr + i + quarter),
                                 hn::LoadU(d, xi + i + quarter), hn::LoadU(d, xr + i + 2 * quarter),
                                 hn::LoadU(d, xi + i + 2 * quarter), hn::LoadU(d, xr + i + 3 * quarter),
                                 hn::LoadU(d, xi + i + 3 * quarter), w);
            const int o = out + q;
            hn::StoreU(b.y0r, d, yr + o);
            hn::StoreU(b.y0i, d, yi + o);
            hn::StoreU(b.y1r, d, yr + o + s);
            hn::StoreU(b.y1i, d, yi + o + s);
            hn::StoreU(b.y2r, d, yr + o + 2 * s);
            hn::StoreU(b.y2i, d, yi + o + 2 * s);
            hn::StoreU(b.y3r, d, yr + o + 3 * s);
            hn::StoreU(b.y3i, d, yi + o + 3 * s);
        }
    }
}

// The first pass (stride 1) with consecutive twiddles side by side: y[4p + j] from x[p + j m].
template <class D>
HWY_INLINE void Radix4First(D d, int m, const float* HWY_RESTRICT tw, const float* HWY_RESTRICT xr,
                            const float* HWY_RESTRICT xi, float* HWY_RESTRICT yr, float* HWY_RESTRICT yi) {
    using V = hn::Vec<D>;
    const int lanes = static_cast<int>(hn::Lanes(d));
    for (int p = 0; p < m; p += lanes) {
        V w[6];
        for (int j = 0; j < 6; ++j) w[j] = hn::LoadU(d, tw + j * m + p);
        const Butterfly<V> b(hn::LoadU(d, xr + p), hn::LoadU(d, xi + p), hn::LoadU(d, xr + p + m),
                             hn::LoadU(d, xi + p + m), hn::LoadU(d, xr + p + 2 * m), hn::LoadU(d, xi + p + 2 * m),
                             hn::LoadU(d, xr + p + 3 * m), hn::LoadU(d, xi + p + 3 * m), w);
        hn::StoreInterleaved4(b.y0r, b.y1r, b.y2r, b.y3r, d, yr + 4 * p);
        hn::StoreInterleaved4(b.y0i, b.y1i, b.y2i, b.y3i, d, yi + 4 * p);
    }
}

// Stores the 4-lane pieces of v: piece c at p + c * stride.
template <class D>
HWY_INLINE void StorePiecesOf4(D d, hn::Vec<D> v, float* HWY_RESTRICT p, int stride) {
#if HWY_TARGET == HWY_SCALAR
    (void)stride;
    hn::StoreU(v, d, p);
#else
    if constexpr (hn::MaxLanes(d) <= 4) {
        hn::StoreU(v, d, p);
    } else {
        const hn::Half<D> dh;
        StorePiecesOf4(dh, hn::LowerHalf(dh, v), p, stride);
        StorePiecesOf4(dh, hn::UpperHalf(dh, v), p + static_cast<int>(hn::MaxLanes(d) / 8) * stride, stride);
    }
#endif
}

// A pass of stride 4 on vectors wider than 4 lanes: lane t = q + 4p (q < 4) of x[t + j m 4] goes to
// y[q + 4 (4p + j)], so each 4-lane piece of a result lands in its own place; the twiddles are read
// from the repeated tables.
template <class D>
HWY_INLINE void Radix4StrideFour(D d, int m, const float* HWY_RESTRICT tw, const float* HWY_RESTRICT xr,
                                 const float* HWY_RESTRICT xi, float* HWY_RESTRICT yr, float* HWY_RESTRICT yi) {
    using V = hn::Vec<D>;
    const int lanes = static_cast<int>(hn::Lanes(d));
    const int quarter = 4 * m;
    for (int t = 0; t < quarter; t += lanes) {
        V w[6];
        for (int j = 0; j < 6; ++j) w[j] = hn::LoadU(d, tw + j * quarter + t);
        const Butterfly<V> b(hn::LoadU(d, xr + t), hn::LoadU(d, xi + t), hn::LoadU(d, xr + t + quarter),
                             hn::LoadU(d, xi + t + quarter), hn::LoadU(d, xr + t + 2 * quarter),
                             hn::LoadU(d, xi + t + 2 * quarter), hn::LoadU(d, xr + t + 3 * quarter),
                             hn::LoadU(d, xi + t + 3 * quarter), w);
        const int o = 4 * t; // 16 p for the first p of this vector
        StorePiecesOf4(d, b.y0r, yr + o, 16);
        StorePiecesOf4(d, b.y0i, yi + o, 16);
        StorePiecesOf4(d, b.y1r, yr + o + 4, 16);
        StorePiecesOf4(d, b.y1i, yi + o + 4, 16);
        StorePiecesOf4(d, b.y2r, yr + o + 8, 16);
        StorePiecesOf4(d, b.y2i, yi + o + 8, 16);
        StorePiecesOf4(d, b.y3r, yr + o + 12, 16);
        StorePiecesOf4(d, b.y3i, yi + o + 12, 16);
    }
}

// The final radix-2 pass (span 2, twiddles all 1): y[q] = x[q] + x[q + s], y[q + s] = x[q] - x[q + s].
template <class D>
HWY_INLINE void Radix2Last(D d, int s, const float* HWY_RESTRICT xr, const float* HWY_RESTRICT xi,
                           float* HWY_RESTRICT yr, float* HWY_RESTRICT yi) {
    const int lanes = static_cast<int>(hn::Lanes(d));
    for (int q = 0; q < s; q += lanes) {
        const auto ar = hn::LoadU(d, xr + q), ai = hn::LoadU(d, xi + q);
        const auto br = hn::LoadU(d, xr + q + s), bi = hn::LoadU(d, xi + q + s);
        hn::StoreU(hn::Add(ar, br), d, yr + q);
        hn::StoreU(hn::Add(ai, bi), d, yi + q);
        hn::StoreU(hn::Sub(ar, br), d, yr + q + s);
        hn::StoreU(hn::Sub(ai, bi), d, yi + q + s);
    }
}

// Runs one pass with the widest vector that the pass's contiguous run (width) fills.
inline void RunPass(const pass& ps, const float* xr, const float* xi, float* yr, float* yi) {
    const hn::ScalableTag<float> full;
    const hn::CappedTag<float, 4> four;
    const hn::CappedTag<float, 1> one;
    const int lanes = static_cast<int>(hn::Lanes(full));
    const int m = ps.span / 4;
    if (ps.span == 2) {
        if (ps.stride >= lanes) {
            Radix2Last(full, ps.stride, xr, xi, yr, yi);
        } else if (ps.stride >= 4) {
            Radix2Last(four, ps.stride, xr, xi, yr, yi);
        } else {
            Radix2Last(one, ps.stride, xr, xi, yr, yi);
        }
    } else if (ps.stride == 1 && m >= 4) {
        if (m >= lanes) {
            Radix4First(full, m, ps.twiddles, xr, xi, yr, yi);
        } else {
            Radix4First(four, m, ps.twiddles, xr, xi, yr, yi);
        }
    } else if (ps.stride >= lanes) {
        Radix4Strided(full, m, ps.stride, ps.twiddles, xr, xi, yr, yi);
    } else if (ps.stride == 4 && 4 * m >= lanes) {
        Radix4StrideFour(full, m, ps.repeated_twiddles, xr, xi, yr, yi);
    } else if (ps.stride >= 4) {
        Radix4Strided(four, m, ps.stride, ps.twiddles, xr, xi, yr, yi);
    } else {
        Radix4Strided(one, m, ps.stride, ps.twiddles, xr, xi, yr, yi);
    }
}

inline bool ComplexForwardImpl(const tables& t, float* re, float* im, float* work_re, float* work_im) {
    float *xr = re, *xi = im, *yr = work_re, *yi = work_im;
    bool in_work = false;
    for (const pass& ps : t.passes) {
        RunPass(ps, xr, xi, yr, yi);
        std::swap(xr, yr);
        std::swap(xi, yi);
        in_work = !in_work;
    }
    return in_work;
}

inline void DeinterleaveImpl(const float* src, float* re, float* im, int count) {
    const hn::ScalableTag<float> d;
    const int lanes = static_cast<int>(hn::Lanes(d));
    int n = 0;
    for (; n + lanes <= count; n += lanes) {
        hn::Vec<decltype(d)> r, i;
        hn::LoadInterleaved2(d, src + 2 * n, r, i);
        hn::StoreU(r, d, re + n);
        hn::StoreU(i, d, im + n);
    }
    for (; n < count; ++n) {
        re[n] = src[2 * n];
        im[n] = src[2 * n + 1];
    }
}

inline void InterleaveScaledImpl(const float* re, const float* im, float scale, float* dst, int count) {
    const hn::ScalableTag<float> d;
    const int lanes = static_cast<int>(hn::Lanes(d));
    const auto v = hn::Set(d, scale);
    int n = 0;
    for (; n + lanes <= count; n += lanes) {
        hn::StoreInterleaved2(hn::Mul(hn::LoadU(d, re + n), v), hn::Mul(hn::LoadU(d, im + n), v), d, dst + 2 * n);
    }
    for (; n < count; ++n) {
        dst[2 * n] = re[n] * scale;
        dst[2 * n + 1] = im[n] * scale;
    }
}

// X[k] = ((Z[k] + conj Z[m-k]) + t_k (Z[k] - conj Z[m-k]) (-i)) / 2 with t_k = e^(-2 pi i k / 2m):
//   F = (Zr[k] + Zr[m-k], Zi[k] - Zi[m-k]),  G = (Zi[k] + Zi[m-k], Zr[m-k] - Zr[k]),
//   X[k] = 0.5 (F + t_k G), and X[2m - k] = conj X[k] (written when whole is set).
inline void RealSpectrumImpl(const tables& t, const float* zr, const float* zi, float* out, bool whole) {
    const int n = t.points, m = n / 2;
    const float* tr = t.half_turn.data();
    const float* ti = tr + m;
    out[0] = zr[0] + zi[0];
    out[1] = 0.0f;
    out[2 * m] = zr[0] - zi[0];
    out[2 * m + 1] = 0.0f;
    const hn::ScalableTag<float> d;
    const int lanes = static_cast<int>(hn::Lanes(d));
    const auto half = hn::Set(d, 0.5f);
    int k = 1;
    for (; k + lanes <= m; k += lanes) {
        const auto ar = hn::LoadU(d, zr + k), ai = hn::LoadU(d, zi + k);
        const auto br = hn::Reverse(d, hn::LoadU(d, zr + m - k - lanes + 1));
        const auto bi = hn::Reverse(d, hn::LoadU(d, zi + m - k - lanes + 1));
        const auto wr = hn::LoadU(d, tr + k), wi = hn::LoadU(d, ti + k);
        const auto fr = hn::Add(ar, br), fi = hn::Sub(ai, bi);
        const auto gr = hn::Add(ai, bi), gi = hn::Sub(br, ar);
        const auto xr = hn::Mul(half, hn::Add(fr, hn::Sub(hn::Mul(wr, gr), hn::Mul(wi, gi))));
        const auto xi = hn::Mul(half, hn::Add(fi, hn::Add(hn::Mul(wr, gi), hn::Mul(wi, gr))));
        hn::StoreInterleaved2(xr, xi, d, out + 2 * k);
        if (whole) {
            hn::StoreInterleaved2(hn::Reverse(d, xr), hn::Reverse(d, hn::Neg(xi)), d, out + 2 * (n - k - lanes + 1));
        }
    }
    for (; k < m; ++k) {
        const float ar = zr[k], ai = zi[k], br = zr[m - k], bi = zi[m - k];
        const float fr = ar + br, fi = ai - bi, gr = ai + bi, gi = br - ar;
        const float xr = 0.5f * (fr + (tr[k] * gr - ti[k] * gi));
        const float xi = 0.5f * (fi + (tr[k] * gi + ti[k] * gr));
        out[2 * k] = xr;
        out[2 * k + 1] = xi;
        if (whole) {
            out[2 * (n - k)] = xr;
            out[2 * (n - k) + 1] = -xi;
        }
    }
}

// S[k] = (X[k] + conj X[2m - k]) / 2; bins 0 and m keep their real parts only.
inline void SymmetricPartImpl(const float* x, int m, float* sr, float* si) {
    const int n = 2 * m;
    sr[0] = x[0];
    si[0] = 0.0f;
    sr[m] = x[2 * m];
    si[m] = 0.0f;
    const hn::ScalableTag<float> d;
    const int lanes = static_cast<int>(hn::Lanes(d));
    const auto half = hn::Set(d, 0.5f);
    int k = 1;
    for (; k + lanes <= m; k += lanes) {
        hn::Vec<decltype(d)> ar, ai, br, bi;
        hn::LoadInterleaved2(d, x + 2 * k, ar, ai);
        hn::LoadInterleaved2(d, x + 2 * (n - k - lanes + 1), br, bi);
        br = hn::Reverse(d, br);
        bi = hn::Reverse(d, bi);
        hn::StoreU(hn::Mul(half, hn::Add(ar, br)), d, sr + k);
        hn::StoreU(hn::Mul(half, hn::Sub(ai, bi)), d, si + k);
    }
    for (; k < m; ++k) {
        sr[k] = 0.5f * (x[2 * k] + x[2 * (n - k)]);
        si[k] = 0.5f * (x[2 * k + 1] - x[2 * (n - k) + 1]);
    }
}

// Z[k] = A + i w B with A = S[k] + conj S[m-k], B = S[k] - conj S[m-k], w = e^(+2 pi i k / 2m)
// = conj t_k:  Zr = Ar - (tr Bi - ti Br),  Zi = Ai + (tr Br + ti Bi).
inline void RealInverseInputImpl(const tables& t, const float* sr, const float* si, float* zr, float* zi) {
    const int m = t.points / 2;
    const float* tr = t.half_turn.data();
    const float* ti = tr + m;
    const hn::ScalableTag<float> d;
    const int lanes = static_cast<int>(hn::Lanes(d));
    int k = 0;
    for (; k + lanes <= m; k += lanes) {
        const auto ar = hn::LoadU(d, sr + k), ai = hn::LoadU(d, si + k);
        const auto br = hn::Reverse(d, hn::LoadU(d, sr + m - k - lanes + 1));
        const auto bi = hn::Reverse(d, hn::LoadU(d, si + m - k - lanes + 1));
        const auto wr = hn::LoadU(d, tr + k), wi = hn::LoadU(d, ti + k);
        const auto pr = hn::Add(ar, br), pi = hn::Sub(ai, bi);
        const auto qr = hn::Sub(ar, br), qi = hn::Add(ai, bi);
        hn::StoreU(hn::Sub(pr, hn::Sub(hn::Mul(wr, qi), hn::Mul(wi, qr))), d, zr + k);
        hn::StoreU(hn::Add(pi, hn::Add(hn::Mul(wr, qr), hn::Mul(wi, qi))), d, zi + k);
    }
    for (; k < m; ++k) {
        const float ar = sr[k], ai = si[k], br = sr[m - k], bi = si[m - k];
        const float pr = ar + br, pi = ai - bi, qr = ar - br, qi = ai + bi;
        zr[k] = pr - (tr[k] * qi - ti[k] * qr);
        zi[k] = pi + (tr[k] * qr + ti[k] * qi);
    }
}

inline const char* TargetNameImpl() { return hwy::TargetName(HWY_TARGET); }

} // namespace HWY_NAMESPACE
} // namespace fft_kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace fft_kernels {

HWY_EXPORT(ComplexForwardImpl);
HWY_EXPORT(DeinterleaveImpl);
HWY_EXPORT(InterleaveScaledImpl);
HWY_EXPORT(RealSpectrumImpl);
HWY_EXPORT(SymmetricPartImpl);
HWY_EXPORT(RealInverseInputImpl);
HWY_EXPORT(TargetNameImpl);

namespace {

// The twiddles are computed in double precision and rounded once.
std::unique_ptr<tables> build_tables(int points) {
    auto t = std::make_unique<tables>();
    t->points = points;
    const double turn = 2.0 * std::numbers::pi;
    std::vector<int> offsets, repeated_offsets;
    int span = points, stride = 1;
    for (; span >= 4; span /= 4, stride *= 4) {
        const int m = span / 4;
        offsets.push_back(static_cast<int>(t->pass_twiddles.size()));
        t->passes.push_back({span, stride, nullptr, nullptr});
        std::vector<float> w(static_cast<size_t>(6 * m));
        for (int j = 1; j <= 3; ++j) {
            for (int p = 0; p < m; ++p) {
                const double angle = turn * static_cast<double>(j * p) / static_cast<double>(span);
                w[static_cast<size_t>((2 * j - 2) * m + p)] = static_cast<float>(std::cos(angle));
                w[static_cast<size_t>((2 * j - 1) * m + p)] = static_cast<float>(-std::sin(angle));
            }
        }
        t->pass_twiddles.insert(t->pass_twiddles.end(), w.begin(), w.end());
        repeated_offsets.push_back(-1);
        if (stride == 4) {
            repeated_offsets.back() = static_cast<int>(t->pass_twiddles.size());
            for (float v : w) t->pass_twiddles.insert(t->pass_twiddles.end(), 4, v);
        }
    }
    if (span == 2) {
        t->passes.push_back({2, stride, nullptr, nullptr});
    }
    for (size_t i = 0; i < offsets.size(); ++i) {
        t->passes[i].twiddles = t->pass_twiddles.data() + offsets[i];
        if (repeated_offsets[i] >= 0) t->passes[i].repeated_twiddles = t->pass_twiddles.data() + repeated_offsets[i];
    }
    const int half = points / 2;
    t->half_turn.resize(static_cast<size_t>(2 * half));
    for (int k = 0; k < half; ++k) {
        const double angle = turn * static_cast<double>(k) / static_cast<double>(points);
        t->half_turn[static_cast<size_t>(k)] = static_cast<float>(std::cos(angle));
        t->half_turn[static_cast<size_t>(half + k)] = static_cast<float>(-std::sin(angle));
    }
    return t;
}

} // namespace

// The tables live until the process ends and are never destroyed, so that a transform running
// while static objects are torn down still finds them.
const tables& tables_for(int points) {
    static std::mutex lock;
    static tables* by_order[31] = {};
    int order = 0;
    while ((1 << order) < points) ++order;
    const std::lock_guard<std::mutex> guard(lock);
    if (by_order[order] == nullptr) by_order[order] = build_tables(1 << order).release();
    return *by_order[order];
}

bool complex_forward(const tables& t, float* re, float* im, float* work_re, float* work_im) {
    return HWY_DYNAMIC_DISPATCH(ComplexForwardImpl)(t, re, im, work_re, work_im);
}

void deinterleave(const float* src, float* re, float* im, int count) {
    HWY_DYNAMIC_DISPATCH(DeinterleaveImpl)(src, re, im, count);
}

void interleave_scaled(const float* re, const float* im, float scale, float* dst, int count) {
    HWY_DYNAMIC_DISPATCH(InterleaveScaledImpl)(re, im, scale, dst, count);
}

void real_spectrum(const tables& t, const float* zr, const float* zi, float* out, bool whole) {
    HWY_DYNAMIC_DISPATCH(RealSpectrumImpl)(t, zr, zi, out, whole);
}

void symmetric_part(const float* spectrum, int m, float* sr, float* si) {
    HWY_DYNAMIC_DISPATCH(SymmetricPartImpl)(spectrum, m, sr, si);
}

void real_inverse_input(const tables& t, const float* sr, const float* si, float* zr, float* zi) {
    HWY_DYNAMIC_DISPATCH(RealInverseInputImpl)(t, sr, si, zr, zi);
}

const char* active_target_name() { return HWY_DYNAMIC_DISPATCH(TargetNameImpl)(); }

} // namespace fft_kernels

#endif // HWY_ONCE
