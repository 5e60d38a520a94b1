// Run-time dispatch of the suppressor's kernels: rnn_kernels-inl.h is compiled once per
// instruction-set target and the best one the processor supports is chosen on first use.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "rnn_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include <math.h>

#include "rnn_kernels-inl.h"

#if HWY_ONCE

namespace rnn_kernels {
HWY_EXPORT(LagCorrelationsImpl);
HWY_EXPORT(NormalisedCorrelationsImpl);
HWY_EXPORT(MatvecImpl);
HWY_EXPORT(TargetNameImpl);
}  // namespace rnn_kernels

extern "C" {

void rnn_lag_correlations(const float *x, int len, int lo, int hi, int max_lag, double *xy, double *yy,
                          double *energy) {
    HWY_DYNAMIC_DISPATCH(rnn_kernels::LagCorrelationsImpl)(x, len, lo, hi, max_lag, xy, yy, energy);
}

void rnn_normalised_correlations(const double *xy, const double *yy, double energy, int count, float *corr) {
    HWY_DYNAMIC_DISPATCH(rnn_kernels::NormalisedCorrelationsImpl)(xy, yy, energy, count, corr);
}

void rnn_matvec(const float *w, int rows, int cols, const float *x, const float *bias, float *out) {
    HWY_DYNAMIC_DISPATCH(rnn_kernels::MatvecImpl)(w, rows, cols, x, bias, out);
}

const char *rnn_kernels_target_name(void) { return HWY_DYNAMIC_DISPATCH(rnn_kernels::TargetNameImpl)(); }

void rnn_kernels_reference_lag_correlations(const float *x, int len, int lo, int hi, double *xy, double *yy,
                                            double *energy) {
    double sxx = 0.0;
    for (int i = 0; i < len; ++i) sxx += (double)x[i] * x[i];
    *energy = sxx;
    for (int lag = lo; lag <= hi; ++lag) {
        double sxy = 0.0, syy = 0.0;
        for (int i = 0; i < len; ++i) {
            sxy += (double)x[i] * x[i - lag];
            syy += (double)x[i - lag] * x[i - lag];
        }
        xy[lag - lo] = sxy;
        yy[lag - lo] = syy;
    }
}

void rnn_kernels_reference_normalised_correlations(const double *xy, const double *yy, double energy, int count,
                                                   float *corr) {
    for (int k = 0; k < count; ++k) corr[k] = (float)(xy[k] / sqrt(energy * yy[k] + 1e-9));
}

void rnn_kernels_reference_matvec(const float *w, int rows, int cols, const float *x, const float *bias, float *out) {
    const int body = cols - cols % 8;
    for (int o = 0; o < rows; ++o) {
        const float *row = w + (size_t)o * cols;
        float p[8] = {0};
        for (int i = 0; i < body; ++i) {
            const float product = row[i] * x[i];
            p[i % 8] = p[i % 8] + product;
        }
        for (int half = 4; half >= 1; half /= 2) {
            for (int j = 0; j < half; ++j) p[j] = p[j] + p[j + half];
        }
        float total = p[0];
        for (int i = body; i < cols; ++i) {
            const float product = row[i] * x[i];
            total = total + product;
        }
        out[o] = total + bias[o];
    }
}

}  // extern "C"

#endif  // HWY_ONCE
