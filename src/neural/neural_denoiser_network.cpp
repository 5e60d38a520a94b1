#include "neural/neural_denoiser_network.h"

#include "core/quorvix_exception.h"
#include "neural/denoiser_network_weights.h"

using qvx_neural::make_complex_buffer;
using qvx_neural::make_float_buffer;

namespace {
constexpr int32_t gru_hidden = 256;
constexpr int32_t linear_groups = 8;

const float* built_in_weights() {
    const auto bytes = denoiser_network_weights_end - reinterpret_cast<const char*>(denoiser_network_weights);
    if (bytes != static_cast<long>(sizeof(float)) * denoiser_network_weight_count) {
        throw quorvix_exception(QVX_LOG_ERROR, QVX_ERROR_INVALID_VALUE,
                                "The built-in network weights hold %li bytes, expected %li", static_cast<long>(bytes),
                                static_cast<long>(sizeof(float)) * denoiser_network_weight_count);
    }
    return denoiser_network_weights;
}
}  // namespace

const float* neural_denoiser_network::take_slot(int32_t count) {
    offsets[slot++] = cursor;
    const float* first = weights + cursor;
    cursor += count;
    offsets[slot] = cursor;
    return first;
}

namespace {
// A convolution of the network: rows x cols input, in -> out channels, kernel, column stride, groups
// (no row pads).
struct conv_shape {
    int32_t rows, cols, in, kernel_rows, kernel_cols, stride, out, groups;
    int32_t weight_count() const { return out * (in / groups) * kernel_rows * kernel_cols; }
};
}  // namespace

neural_denoiser_network::neural_denoiser_network(int32_t, const float* weights_)
    : weights(weights_ != nullptr ? weights_ : built_in_weights()) {
    analysis = std::make_unique<neural_denoiser_analysis>(static_cast<float>(window_length), 240.0f, band_count,
                                                          complex_bins, history_frames);
    analysis->band_widths_s16(widths);

    auto make_conv = [this](const conv_shape& s) {
        const float* w = take_slot(s.weight_count());
        return std::make_unique<conv2d_layer>(s.rows, s.cols, s.in, w, s.kernel_rows, s.kernel_cols, s.stride, s.out,
                                              0, 0, s.groups);
    };
    auto make_linear = [this](int32_t in, int32_t out) {
        const float* w = take_slot(in * (out / linear_groups));
        return std::make_unique<grouped_linear_layer>(w, in, out, linear_groups);
    };
    auto make_norm = [this](int32_t norm_channels, int32_t cols) {
        const float* w = take_slot(4 * norm_channels);  // gamma, beta, running mean, running variance
        return std::make_unique<batch_norm>(w, w + norm_channels, w + 2 * norm_channels, w + 3 * norm_channels,
                                            norm_channels, 1, cols);
    };
    auto make_gru = [this]() {
        constexpr int32_t matrix = gru_hidden * gru_hidden;
        // W_ir, W_iz, W_in, W_hr, W_hz, W_hn, then b_ir, b_iz, b_in, b_hr, b_hz, b_hn.
        const float* w = take_slot(6 * matrix + 6 * gru_hidden);
        const float* b = w + 6 * matrix;
        return std::make_unique<gru_layer>(gru_hidden, gru_hidden, w, w + matrix, w + 2 * matrix, w + 3 * matrix,
                                           w + 4 * matrix, w + 5 * matrix, b, b + gru_hidden, b + 2 * gru_hidden,
                                           b + 3 * gru_hidden, b + 4 * gru_hidden, b + 5 * gru_hidden);
    };
    auto make_transposed = [this](int32_t length) {
        const float* w = take_slot(channels * 3);
        return std::make_unique<conv_transpose_1d_layer>(1, length, channels, w, 1, 3, 0, 1, 0, 1, 1, 2, channels);
    };
    const int32_t c = channels;
    const int32_t depthwise = gcd(c, c);
    // Band encoder: 1 x 3 x 32 band features -> 64 x 32 -> 64 x 16 -> 64 x 8 -> 64 x 8.
    enc0_conv = make_conv({3, 32, 1, 3, 3, 1, c, gcd(1, c)});
    enc0_bn = make_norm(c, 32);
    enc1_depthwise = make_conv({1, 32, c, 1, 3, 2, c, depthwise});
    enc1_pointwise = make_conv({1, 16, c, 1, 1, 1, c, 1});
    enc1_bn = make_norm(c, 16);
    enc2_depthwise = make_conv({1, 16, c, 1, 3, 2, c, depthwise});
    enc2_pointwise = make_conv({1, 8, c, 1, 1, 1, c, 1});
    enc2_bn = make_norm(c, 8);
    enc3_depthwise = make_conv({1, 8, c, 1, 3, 1, c, depthwise});
    enc3_pointwise = make_conv({1, 8, c, 1, 1, 1, c, 1});
    enc3_bn = make_norm(c, 8);
    // Complex-feature encoder: 2 x 3 x 96 -> 64 x 96 -> 64 x 48 -> 512.
    cenc0_conv = make_conv({3, complex_bins, 2, 3, 3, 1, c, gcd(2, c)});
    cenc0_pointwise = make_conv({1, complex_bins, c, 1, 1, 1, c, 1});
    cenc0_bn = make_norm(c, complex_bins);
    cenc1_depthwise = make_conv({1, complex_bins, c, 1, 3, 2, c, depthwise});
    cenc1_pointwise = make_conv({1, complex_bins / 2, c, 1, 1, 1, c, 1});
    cenc1_bn = make_norm(c, complex_bins / 2);
    cenc_linear = make_linear(c * complex_bins / 2, 512);
    // Embedding.
    emb_linear = make_linear(1024, gru_hidden);
    emb_gru = make_gru();
    // Band-gain decoder.
    gain_linear_in = make_linear(gru_hidden, gru_hidden);
    gain_gru = make_gru();
    gain_linear_out = make_linear(gru_hidden, 512);
    skip3_conv = make_conv({1, 8, c, 1, 1, 1, c, depthwise});
    skip3_bn = make_norm(c, 8);
    dec3_depthwise = make_conv({1, 8, c, 1, 3, 1, c, depthwise});
    dec3_pointwise = make_conv({1, 8, c, 1, 1, 1, c, 1});
    dec3_bn = make_norm(c, 8);
    skip2_conv = make_conv({1, 8, c, 1, 1, 1, c, depthwise});
    skip2_bn = make_norm(c, 8);
    dec2_transposed = make_transposed(8);
    dec2_pointwise = make_conv({1, 16, c, 1, 1, 1, c, 1});
    dec2_bn = make_norm(c, 16);
    skip1_conv = make_conv({1, 16, c, 1, 1, 1, c, depthwise});
    skip1_bn = make_norm(c, 16);
    dec1_transposed = make_transposed(16);
    dec1_pointwise = make_conv({1, 32, c, 1, 1, 1, c, 1});
    dec1_bn = make_norm(c, 32);
    skip0_conv = make_conv({1, 32, c, 1, 1, 1, c, depthwise});
    skip0_bn = make_norm(c, 32);
    dec0_conv = make_conv({1, 32, c, 1, 3, 1, 1, gcd(c, 1)});
    dec0_bn = make_norm(1, 32);
    // Deep-filter decoder.
    df_conv = make_conv({df_frames, complex_bins, c, df_frames, 1, 1, 10, gcd(c, 10)});
    df_pointwise = make_conv({1, complex_bins, 10, 1, 1, 1, 10, 1});
    df_bn = make_norm(10, complex_bins);
    df_linear_in = make_linear(gru_hidden, gru_hidden);
    df_gru = make_gru();
    df_linear_out = make_linear(gru_hidden, 2 * filter_taps * complex_bins);

    if (cursor != denoiser_network_weight_count) {
        throw quorvix_exception(QVX_LOG_ERROR, QVX_ERROR_INVALID_VALUE,
                                "The network's layers take %i weights, the model holds %i", cursor,
                                denoiser_network_weight_count);
    }

    synthesis = std::make_unique<neural_denoiser_synthesis>(analysis->bins(), widths, band_count, complex_bins,
                                                            filter_taps);

    df_history = make_float_buffer(c * df_frames * complex_bins);
    band_features = make_float_buffer(history_frames * band_count);
    complex_features = make_float_buffer(2 * history_frames * complex_bins);
    delayed_spectrum = make_complex_buffer(analysis->bins());
    e0 = make_float_buffer(c * 32);
    e1 = make_float_buffer(c * 16);
    e2 = make_float_buffer(c * 8);
    e3 = make_float_buffer(c * 8);
    c0 = make_float_buffer(c * complex_bins);
    c1 = make_float_buffer(c * complex_bins / 2);
    scratch = make_float_buffer(c * complex_bins);
    c1_transposed = make_float_buffer(c * complex_bins / 2);
    ce = make_float_buffer(512);
    concatenated = make_float_buffer(1024);
    emb_input = make_float_buffer(gru_hidden);
    emb = make_float_buffer(gru_hidden);
    gain_a = make_float_buffer(gru_hidden);
    gain_g = make_float_buffer(gru_hidden);
    gain_v = make_float_buffer(512);
    d = make_float_buffer(c * 8);
    s3 = make_float_buffer(c * 8);
    u3 = make_float_buffer(c * 8);
    s2 = make_float_buffer(c * 8);
    u2 = make_float_buffer(c * 16);
    s1 = make_float_buffer(c * 16);
    u1 = make_float_buffer(c * 32);
    s0 = make_float_buffer(c * 32);
    gains = make_float_buffer(band_count);
    p_conv = make_float_buffer(10 * complex_bins);
    p = make_float_buffer(10 * complex_bins);
    df_b = make_float_buffer(gru_hidden);
    df_f = make_float_buffer(gru_hidden);
    q = make_float_buffer(2 * filter_taps * complex_bins);
    coefficients = make_complex_buffer(filter_taps * complex_bins);
}

neural_denoiser_network::~neural_denoiser_network() = default;

void neural_denoiser_network::reset() {
    run_count = 0;
    analysis->reset();
    emb_gru->reset();
    gain_gru->reset();
    df_gru->reset();
    synthesis->reset();
    dsp_zero_f32(df_history.get(), channels * df_frames * complex_bins);
    df_newest = df_frames - 1;
}

namespace {
// layer, then batch normalisation and ReLU in place.
void conv_bn_relu(conv2d_layer& layer, const batch_norm& bn, const float* input, float* output) {
    layer.forward_normalized(input, output, bn, true);
}
}  // namespace

void neural_denoiser_network::process(const float* input, float* output) {
    // The counter only has to tell the first hops apart; it stops once past 3.
    if (run_count < 4) ++run_count;
    analysis->process(input, band_features.get(), complex_features.get(), delayed_spectrum.get());
    run_layers();
    synthesis->process(output, delayed_spectrum.get(), gains.get(), coefficients.get());
}

void neural_denoiser_network::run_layers() {
    const int32_t c = channels, bins = complex_bins;
    float* t = scratch.get();

    // Band encoder; the 3 x 3 kernel spans the three feature frames, leaving one row.
    conv_bn_relu(*enc0_conv, *enc0_bn, band_features.get(), e0.get());
    enc1_depthwise->forward(e0.get(), t);
    conv_bn_relu(*enc1_pointwise, *enc1_bn, t, e1.get());
    enc2_depthwise->forward(e1.get(), t);
    conv_bn_relu(*enc2_pointwise, *enc2_bn, t, e2.get());
    enc3_depthwise->forward(e2.get(), t);
    conv_bn_relu(*enc3_pointwise, *enc3_bn, t, e3.get());

    // Complex-feature encoder, first stage: real parts feed channels 0-31, imaginary parts 32-63.
    cenc0_conv->forward(complex_features.get(), t);
    conv_bn_relu(*cenc0_pointwise, *cenc0_bn, t, c0.get());

    // Deep-filter history: cleared once, on the first hop whose output is heard; then each channel's
    // five frames, a ring, take the new map row in place of the oldest.
    float* history = df_history.get();
    if (run_count == 3) dsp_zero_f32(history, c * df_frames * bins);
    df_newest = df_newest + 1 == df_frames ? 0 : df_newest + 1;
    for (int32_t ch = 0; ch < c; ++ch) {
        dsp_copy_f32(c0.get() + ch * bins, history + (ch * df_frames + df_newest) * bins, bins);
    }

    // Complex-feature encoder, second stage and embedding.
    cenc1_depthwise->forward(c0.get(), t);
    conv_bn_relu(*cenc1_pointwise, *cenc1_bn, t, c1.get());
    transpose(c1.get(), c1_transposed.get(), c, bins / 2);
    cenc_linear->forward(c1_transposed.get(), ce.get());
    relu(ce.get(), ce.get(), 512);

    transpose(e3.get(), concatenated.get(), c, 8);
    dsp_copy_f32(ce.get(), concatenated.get() + 512, 512);
    emb_linear->forward(concatenated.get(), emb_input.get());
    relu(emb_input.get(), emb_input.get(), gru_hidden);
    emb_gru->forward(emb_input.get(), emb.get());

    // Band-gain decoder: a recurrent branch from the embedding, then four upward levels, each adding
    // a rectified skip path from the encoder.
    gain_linear_in->forward(emb.get(), gain_a.get());
    relu(gain_a.get(), gain_a.get(), gru_hidden);
    gain_gru->forward(gain_a.get(), gain_g.get());
    dsp_add_f32_inplace(gain_a.get(), gain_g.get(), gru_hidden);
    gain_linear_out->forward(gain_g.get(), gain_v.get());
    relu(gain_v.get(), gain_v.get(), 512);
    transpose(gain_v.get(), d.get(), 8, c);

    conv_bn_relu(*skip3_conv, *skip3_bn, e3.get(), s3.get());
    dsp_add_f32_inplace(d.get(), s3.get(), c * 8);
    dec3_depthwise->forward(s3.get(), t);
    conv_bn_relu(*dec3_pointwise, *dec3_bn, t, u3.get());

    conv_bn_relu(*skip2_conv, *skip2_bn, e2.get(), s2.get());
    dsp_add_f32_inplace(u3.get(), s2.get(), c * 8);
    dec2_transposed->forward(s2.get(), t);
    conv_bn_relu(*dec2_pointwise, *dec2_bn, t, u2.get());

    conv_bn_relu(*skip1_conv, *skip1_bn, e1.get(), s1.get());
    dsp_add_f32_inplace(u2.get(), s1.get(), c * 16);
    dec1_transposed->forward(s1.get(), t);
    conv_bn_relu(*dec1_pointwise, *dec1_bn, t, u1.get());

    conv_bn_relu(*skip0_conv, *skip0_bn, e0.get(), s0.get());
    dsp_add_f32_inplace(u1.get(), s0.get(), c * 32);
    dec0_conv->forward(s0.get(), gains.get());
    dec0_bn->forward(gains.get(), gains.get());
    sigmoid(gains.get(), gains.get(), band_count);

    // Deep-filter decoder: the 5 x 1 kernel spans the five history frames.
    const int32_t oldest = df_newest + 1 == df_frames ? 0 : df_newest + 1;
    df_conv->forward_fixed_shape(history, p_conv.get(), oldest);
    conv_bn_relu(*df_pointwise, *df_bn, p_conv.get(), p.get());
    df_linear_in->forward(emb.get(), df_b.get());
    relu(df_b.get(), df_b.get(), gru_hidden);
    df_gru->forward(df_b.get(), df_f.get());
    dsp_add_f32_inplace(df_b.get(), df_f.get(), gru_hidden);
    const int32_t values = 2 * filter_taps;
    df_linear_out->forward(df_f.get(), q.get());
    dsp_tanh_f32(q.get(), q.get(), values * bins);
    for (int32_t k = 0; k < bins; ++k) {
        for (int32_t j = 0; j < values; ++j) q[values * k + j] = q[values * k + j] + p[j * bins + k];
    }
    for (int32_t tap = 0; tap < filter_taps; ++tap) {
        for (int32_t k = 0; k < bins; ++k) {
            coefficients[tap * bins + k] = {q[values * k + 2 * tap], q[values * k + 2 * tap + 1]};
        }
    }
}
