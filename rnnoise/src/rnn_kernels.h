#ifndef QVX_RNN_KERNELS_H
#define QVX_RNN_KERNELS_H
/* The suppressor's hot loops, vectorised with run-time instruction-set dispatch. Every compiled
 * target gives bit-identical results to the portable reference (rnn_kernels_reference_*):
 *  - the lag correlations keep one lag per vector lane, so every lag is summed in double
 *    precision in sample order, exactly as a plain loop over the samples does (a product of two
 *    floats is exact in double, so a fused multiply-add rounds as the separate add);
 *  - the matrix-vector product sums each row in 8 float partial sums, element i going to partial
 *    i mod 8 whatever the vector width, folds them pairwise (p[j] += p[j + 4], then + 2, + 1),
 *    adds the remaining cols mod 8 products in order and adds the bias last. */

#ifdef __cplusplus
extern "C" {
#endif

/* For every lag in lo..hi (0 <= lo <= hi <= max_lag): xy[lag - lo] = sum over i < len of
 * x[i] * x[i - lag] and yy[lag - lo] = sum of x[i - lag]^2; *energy = sum of x[i]^2; all in
 * double, i ascending. x[-max_lag] .. x[len - 1] must be readable. */
void rnn_lag_correlations(const float *x, int len, int lo, int hi, int max_lag, double *xy, double *yy,
                          double *energy);

/* corr[k] = (float)(xy[k] / sqrt(energy * yy[k] + 1e-9)) for k < count, in double. */
void rnn_normalised_correlations(const double *xy, const double *yy, double energy, int count, float *corr);

/* out[o] = w[o * cols ..] . x + bias[o] for o < rows (weights row-major). */
void rnn_matvec(const float *w, int rows, int cols, const float *x, const float *bias, float *out);

/* The portable references, for the tests. */
void rnn_kernels_reference_lag_correlations(const float *x, int len, int lo, int hi, double *xy, double *yy,
                                            double *energy);
void rnn_kernels_reference_normalised_correlations(const double *xy, const double *yy, double energy, int count,
                                                   float *corr);
void rnn_kernels_reference_matvec(const float *w, int rows, int cols, const float *x, const float *bias, float *out);

/* Name of the instruction-set target the dispatch currently selects. */
const char *rnn_kernels_target_name(void);

#ifdef __cplusplus
}
#endif

#endif
