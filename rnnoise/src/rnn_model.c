#include "rnn_model.h"

#include "rnn_kernels.h"

#include <math.h>
#include <string.h>

static float sigmoid(float x) { return 1.f / (1.f + expf(-x)); }

/* tanh from one exponential: (1 - e^-2|x|) / (1 + e^-2|x|) with the sign of x. Within 1e-7 of
 * tanhf, at a fraction of its cost. */
static float tanh_exp(float x) {
    const float t = expf(-2.f * fabsf(x));
    return copysignf((1.f - t) / (1.f + t), x);
}

/* out = W x + b, in the fixed summation order of rnn_matvec: the same bits on every instruction
 * set, and within single-precision rounding of the training code's matrix products. */
static void dense(const dense_layer *l, const float *x, float *out) {
    rnn_matvec(l->weight, l->outputs, l->inputs, x, l->bias, out);
}

static void gru(const gru_layer *l, float *h, const float *x) {
    const int n = l->hidden;
    float gi[3 * RNN_MAX_HIDDEN], gh[3 * RNN_MAX_HIDDEN];
    rnn_matvec(l->weight_ih, 3 * n, l->inputs, x, l->bias_ih, gi);
    rnn_matvec(l->weight_hh, 3 * n, n, h, l->bias_hh, gh);
    for (int j = 0; j < n; j++) {
        float r = sigmoid(gi[j] + gh[j]);
        float z = sigmoid(gi[n + j] + gh[n + j]);
        float c = tanh_exp(gi[2 * n + j] + r * gh[2 * n + j]);
        h[j] = (1.f - z) * c + z * h[j];
    }
}

void rnn_model_step(const rnn_model *m, rnn_state *s, const float *features, float *gains, float *vad) {
    float x[RNN_FEATURES];
    for (int i = 0; i < RNN_FEATURES; i++) x[i] = (features[i] - m->feature_mean[i]) * m->feature_inv_std[i];

    float dense_out[RNN_MAX_HIDDEN];
    dense(&m->input_dense, x, dense_out);
    for (int i = 0; i < m->input_dense.outputs; i++) dense_out[i] = tanh_exp(dense_out[i]);

    gru(&m->vad_gru, s->vad_h, dense_out);
    float v;
    dense(&m->vad_output, s->vad_h, &v);
    *vad = sigmoid(v);

    /* The inner layers see the outer ones' outputs beside the features. */
    float cat[3 * RNN_MAX_HIDDEN + RNN_FEATURES];
    int n = 0;
    memcpy(cat + n, dense_out, m->input_dense.outputs * sizeof(float));
    n += m->input_dense.outputs;
    memcpy(cat + n, s->vad_h, m->vad_gru.hidden * sizeof(float));
    n += m->vad_gru.hidden;
    memcpy(cat + n, x, sizeof(x));
    gru(&m->noise_gru, s->noise_h, cat);

    n = 0;
    memcpy(cat + n, s->vad_h, m->vad_gru.hidden * sizeof(float));
    n += m->vad_gru.hidden;
    memcpy(cat + n, s->noise_h, m->noise_gru.hidden * sizeof(float));
    n += m->noise_gru.hidden;
    memcpy(cat + n, x, sizeof(x));
    gru(&m->denoise_gru, s->denoise_h, cat);

    dense(&m->gain_output, s->denoise_h, gains);
    for (int i = 0; i < RNN_BANDS; i++) gains[i] = sigmoid(gains[i]);
}
