#include "pitch_search.h"

#include "rnn_kernels.h"

#include <string.h>

/* The coarse search runs on the history decimated by 4 (12 kHz). */
#define DECIMATION 4
#define LOW_SIZE (PITCH_BUF_SIZE / DECIMATION)
#define LOW_FRAME (PITCH_FRAME_SIZE / DECIMATION)
#define LOW_MIN_PERIOD (PITCH_MIN_PERIOD / DECIMATION)
#define LOW_MAX_PERIOD (PITCH_MAX_PERIOD / DECIMATION)
#define LPC_ORDER 4
/* Zeros before the 12 kHz copy: room for the vector lags of the whitening's autocorrelation. */
#define LOW_PAD 16

/* A sub-multiple of the best period wins when its correlation reaches this share of the best. */
#define SUBMULTIPLE_SHARE 0.85f
/* A frame counts as voiced above this normalised correlation at the fine period ... */
#define VOICED_CORRELATION 0.5f
/* ... and above this mean square (in 16-bit sample units, about -90 dBFS). */
#define VOICED_MIN_POWER 1.0f

void pitch_tracker_init(pitch_tracker *t) {
    memset(t, 0, sizeof(*t));
    t->held_period = PITCH_DEFAULT_PERIOD;
}

void pitch_tracker_push(pitch_tracker *t, const float *frame) {
    memmove(t->history, t->history + 480, (PITCH_BUF_SIZE - 480) * sizeof(float));
    memcpy(t->history + PITCH_BUF_SIZE - 480, frame, 480 * sizeof(float));
}

/* Low-pass (triangle of 7 taps, zeros at multiples of 12 kHz) and decimate by 4. Only the first
 * output reaches before the history; the taps there are left out. */
static void decimate(const float *x, float *low) {
    static const float taps[7] = {1.f / 16, 2.f / 16, 3.f / 16, 4.f / 16, 3.f / 16, 2.f / 16, 1.f / 16};
    _Static_assert(DECIMATION * (LOW_SIZE - 1) + 3 < PITCH_BUF_SIZE, "the last output stays inside the history");
    float acc = 0.f;
    for (int k = 3; k < 7; k++) acc += taps[k] * x[k - 3];
    low[0] = acc;
    for (int i = 1; i < LOW_SIZE; i++) {
        const float *in = x + DECIMATION * i - 3;
        acc = 0.f;
        for (int k = 0; k < 7; k++) acc += taps[k] * in[k];
        low[i] = acc;
    }
}

/* Removes the formant envelope with a 4th-order LPC inverse filter so that the correlation
 * follows the glottal periodicity instead of the strongest resonance. x[-LOW_PAD] .. x[-1] are
 * zero, so the autocorrelation at each lag sums only the products inside x. */
static void whiten(float *x, int n) {
    double ac[LPC_ORDER + 1], unused[LPC_ORDER];
    rnn_lag_correlations(x, n, 1, LPC_ORDER, LOW_PAD, ac + 1, unused, &ac[0]);
    /* Noise floor and lag window keep the recursion well conditioned. */
    ac[0] = ac[0] * 1.0001 + 1e-9;
    for (int lag = 1; lag <= LPC_ORDER; lag++) ac[lag] *= 1.0 - 0.0002 * lag * lag;

    double a[LPC_ORDER + 1] = {1.0};
    double err = ac[0];
    for (int i = 1; i <= LPC_ORDER; i++) {
        double acc = ac[i];
        for (int j = 1; j < i; j++) acc += a[j] * ac[i - j];
        double k = -acc / err;
        double prev[LPC_ORDER + 1];
        memcpy(prev, a, sizeof(a));
        for (int j = 1; j < i; j++) a[j] = prev[j] + k * prev[i - j];
        a[i] = k;
        err *= 1.0 - k * k;
        if (err <= 0.0) break;
    }
    /* Bandwidth expansion softens the sharpest resonances of the inverse filter. */
    float coef[LPC_ORDER + 1];
    double g = 1.0;
    for (int i = 0; i <= LPC_ORDER; i++, g *= 0.9) coef[i] = (float)(a[i] * g);

    float mem[LPC_ORDER] = {0};
    for (int i = 0; i < n; i++) {
        float in = x[i];
        float acc = in;
        for (int j = 1; j <= LPC_ORDER; j++) acc += coef[j] * mem[j - 1];
        for (int j = LPC_ORDER - 1; j > 0; j--) mem[j] = mem[j - 1];
        mem[0] = in;
        x[i] = acc;
    }
}

/* Normalised correlations of the latest `len` samples of x (length total) with the same stretch
 * delayed by each lag in [lo, hi], into corr[lag - lo]; returns the energy of the latest samples.
 * Every sum runs in double precision in sample order. */
static double norm_corrs(const float *x, int total, int len, int lo, int hi, float *corr) {
    double xx, xy[LOW_MAX_PERIOD - LOW_MIN_PERIOD + 1], yy[LOW_MAX_PERIOD - LOW_MIN_PERIOD + 1];
    rnn_lag_correlations(x + total - len, len, lo, hi, total - len, xy, yy, &xx);
    rnn_normalised_correlations(xy, yy, xx, hi - lo + 1, corr);
    return xx;
}

/* Best lag in [lo, hi] of the correlations corr (corr[0] belongs to lag first); writes its
 * correlation. The first of equal maxima wins. */
static int best_lag(const float *corr, int first, int lo, int hi, float *best_corr) {
    int best = lo;
    float best_c = -2.f;
    for (int lag = lo; lag <= hi; lag++) {
        float c = corr[lag - first];
        if (c > best_c) {
            best_c = c;
            best = lag;
        }
    }
    *best_corr = best_c;
    return best;
}

static int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

pitch_estimate pitch_tracker_search(pitch_tracker *t) {
    float padded[LOW_PAD + LOW_SIZE] = {0};
    float *low = padded + LOW_PAD;
    decimate(t->history, low);
    whiten(low, LOW_SIZE);

    /* Coarse search at 12 kHz over the whole period range. */
    float low_corr[LOW_MAX_PERIOD - LOW_MIN_PERIOD + 1];
    norm_corrs(low, LOW_SIZE, LOW_FRAME, LOW_MIN_PERIOD, LOW_MAX_PERIOD, low_corr);
    float coarse_corr;
    int coarse = best_lag(low_corr, LOW_MIN_PERIOD, LOW_MIN_PERIOD, LOW_MAX_PERIOD, &coarse_corr);

    /* A periodic signal correlates as well at twice or three times its period as at the period
     * itself; take the shortest sub-multiple that keeps nearly the best correlation. */
    if (coarse_corr > 0.f) {
        int chosen = coarse;
        for (int k = 2; coarse / k >= LOW_MIN_PERIOD - 1; k++) {
            int centre = (coarse + k / 2) / k;
            int lo = clampi(centre - 1, LOW_MIN_PERIOD, LOW_MAX_PERIOD);
            int hi = clampi(centre + 1, LOW_MIN_PERIOD, LOW_MAX_PERIOD);
            if (lo > hi) continue;
            float c;
            int lag = best_lag(low_corr, LOW_MIN_PERIOD, lo, hi, &c);
            if (c >= SUBMULTIPLE_SHARE * coarse_corr) chosen = lag;
        }
        coarse = chosen;
    }

    /* Fine search at 48 kHz around the coarse period. */
    int lo = clampi(DECIMATION * coarse - DECIMATION - 1, PITCH_MIN_PERIOD, PITCH_MAX_PERIOD);
    int hi = clampi(DECIMATION * coarse + DECIMATION + 1, PITCH_MIN_PERIOD, PITCH_MAX_PERIOD);
    float fine_corr[2 * DECIMATION + 3];
    double power = norm_corrs(t->history, PITCH_BUF_SIZE, PITCH_FRAME_SIZE, lo, hi, fine_corr) / PITCH_FRAME_SIZE;
    pitch_estimate e;
    e.period = best_lag(fine_corr, lo, lo, hi, &e.correlation);
    e.voiced = e.correlation >= VOICED_CORRELATION && power >= VOICED_MIN_POWER;
    if (e.voiced) t->held_period = e.period;
    return e;
}
