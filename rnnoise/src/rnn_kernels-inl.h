// Vector bodies of the suppressor's kernels, compiled once per instruction-set target (see
// rnn_kernels.cpp). Include guard that toggles per target, as Highway's foreach_target requires.
#if defined(QVX_RNN_KERNELS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QVX_RNN_KERNELS_INL_H_
#undef QVX_RNN_KERNELS_INL_H_
#else
#define QVX_RNN_KERNELS_INL_H_
#endif

#include <hwy/highway.h>

#include <cmath>

#include "rnn_kernels.h"

HWY_BEFORE_NAMESPACE();
namespace rnn_kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// One pass over the samples for G vectors of L lags (L = lanes of a double vector): vector g
// holds lag tops[g] - j in lane j, so each vector reads consecutive samples.
template <int G>
inline void LagPass(const float* x, int len, const int* tops, int lo, int hi, double* xy, double* yy,
                    double* energy) {
    const hn::ScalableTag<double> d;
    const hn::Rebind<float, decltype(d)> df;
    const int L = static_cast<int>(hn::Lanes(d));
    hn::Vec<decltype(d)> sxy[G], syy[G];
    for (int g = 0; g < G; ++g) {
        sxy[g] = hn::Zero(d);
        syy[g] = hn::Zero(d);
    }
    for (int i = 0; i < len; ++i) {
        const auto a = hn::Set(d, static_cast<double>(x[i]));
        for (int g = 0; g < G; ++g) {
            const auto b = hn::PromoteTo(d, hn::LoadU(df, x + i - tops[g]));
            // The products are exact in double: multiply-add rounds exactly as add(mul).
            sxy[g] = hn::MulAdd(a, b, sxy[g]);
            syy[g] = hn::MulAdd(b, b, syy[g]);
        }
    }
    HWY_ALIGN double txy[HWY_MAX_BYTES / sizeof(double)], tyy[HWY_MAX_BYTES / sizeof(double)];
    for (int g = 0; g < G; ++g) {
        hn::Store(sxy[g], d, txy);
        hn::Store(syy[g], d, tyy);
        for (int j = 0; j < L; ++j) {
            const int lag = tops[g] - j;
            if (lag >= lo && lag <= hi) {
                xy[lag - lo] = txy[j];
                yy[lag - lo] = tyy[j];
            }
            // At lag 0 the correlation is the energy, summed in the same order.
            if (lag == 0) *energy = txy[j];
        }
    }
}

inline void LagCorrelationsImpl(const float* x, int len, int lo, int hi, int max_lag, double* xy, double* yy,
                                double* energy) {
    const hn::ScalableTag<double> d;
    const int L = static_cast<int>(hn::Lanes(d));
    constexpr int kMaxLags = 256;
    if (max_lag + 1 < L || hi - lo + 1 > kMaxLags) {
        rnn_kernels_reference_lag_correlations(x, len, lo, hi, xy, yy, energy);
        return;
    }
    // One vector covers lags 0..L-1 (the energy among them); vectors of L consecutive lags cover
    // the rest of lo..hi, a vector that would reach past max_lag moved down to end there (a lag's
    // sums do not depend on the vector that computes them).
    int tops[kMaxLags + 2];
    int count = 0;
    tops[count++] = L - 1;
    for (int first = lo > L ? lo : L; first <= hi; first += L) {
        const int start = first + L - 1 > max_lag ? max_lag - L + 1 : first;
        tops[count++] = start + L - 1;
    }
    // Up to four vectors per pass keep eight independent sums in flight to hide the add latency.
    int g = 0;
    for (; g + 4 <= count; g += 4) LagPass<4>(x, len, tops + g, lo, hi, xy, yy, energy);
    if (count - g == 3) LagPass<3>(x, len, tops + g, lo, hi, xy, yy, energy);
    if (count - g == 2) LagPass<2>(x, len, tops + g, lo, hi, xy, yy, energy);
    if (count - g == 1) LagPass<1>(x, len, tops + g, lo, hi, xy, yy, energy);
}

// Square root, division and narrowing are correctly rounded, so the vector form gives the scalar
// bits.
inline void NormalisedCorrelationsImpl(const double* xy, const double* yy, double energy, int count, float* corr) {
    const hn::ScalableTag<double> d;
    const hn::Rebind<float, decltype(d)> df;
    const int L = static_cast<int>(hn::Lanes(d));
    const auto e = hn::Set(d, energy);
    const auto floor = hn::Set(d, 1e-9);
    int k = 0;
    for (; k + L <= count; k += L) {
        const auto norm = hn::Sqrt(hn::Add(hn::Mul(e, hn::LoadU(d, yy + k)), floor));
        hn::StoreU(hn::DemoteTo(df, hn::Div(hn::LoadU(d, xy + k), norm)), df, corr + k);
    }
    for (; k < count; ++k) corr[k] = static_cast<float>(xy[k] / std::sqrt(energy * yy[k] + 1e-9));
}

// Folds 8 partial sums pairwise, adds the tail products in order and the bias.
inline float FinishRow(float* p, const float* w, const float* x, int body, int cols, float bias) {
    for (int half = 4; half >= 1; half /= 2) {
        for (int j = 0; j < half; ++j) p[j] = p[j] + p[j + half];
    }
    float total = p[0];
    for (int i = body; i < cols; ++i) {
        const float product = w[i] * x[i];
        total = total + product;
    }
    return total + bias;
}

// Rows in groups of R; the 8 partials of a row sit in 8 / N vectors of N lanes (N = 8 or 4).
template <int R, class D>
inline void MatvecRows(D d, const float* w, int cols, const float* x, const float* bias, float* out) {
    constexpr int kPartials = 8;
    const int N = static_cast<int>(hn::Lanes(d));
    const int body = cols - cols % kPartials;
    hn::Vec<D> lo[R], hi[R];
    for (int r = 0; r < R; ++r) {
        lo[r] = hn::Zero(d);
        hi[r] = hn::Zero(d);
    }
    for (int i = 0; i < body; i += kPartials) {
        const auto x0 = hn::LoadU(d, x + i);
        if (N == kPartials) {
            for (int r = 0; r < R; ++r) lo[r] = hn::Add(lo[r], hn::Mul(hn::LoadU(d, w + r * cols + i), x0));
        } else {
            const auto x1 = hn::LoadU(d, x + i + N);
            for (int r = 0; r < R; ++r) {
                lo[r] = hn::Add(lo[r], hn::Mul(hn::LoadU(d, w + r * cols + i), x0));
                hi[r] = hn::Add(hi[r], hn::Mul(hn::LoadU(d, w + r * cols + i + N), x1));
            }
        }
    }
    HWY_ALIGN float p[kPartials];
    for (int r = 0; r < R; ++r) {
        hn::Store(lo[r], d, p);
        if (N != kPartials) hn::Store(hi[r], d, p + N);
        out[r] = FinishRow(p, w + r * cols, x, body, cols, bias[r]);
    }
}

inline void MatvecImpl(const float* w, int rows, int cols, const float* x, const float* bias, float* out) {
    const hn::CappedTag<float, 8> d;
    const size_t lanes = hn::Lanes(d);
    if (lanes != 8 && lanes != 4) {
        rnn_kernels_reference_matvec(w, rows, cols, x, bias, out);
        return;
    }
    int o = 0;
    for (; o + 4 <= rows; o += 4) MatvecRows<4>(d, w + o * cols, cols, x, bias + o, out + o);
    for (; o < rows; ++o) MatvecRows<1>(d, w + o * cols, cols, x, bias + o, out + o);
}

inline const char* TargetNameImpl() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace rnn_kernels
HWY_AFTER_NAMESPACE();

#endif
