/*
 * Cuts one flat weight array into layers and runs one or two hops through them, from samples to
 * denoised samples. encode produces the feature maps of a hop, the embedding joins its two halves,
 * and two decoders read that embedding: one yields a gain per band, the other complex filter
 * coefficients. synthesize applies both to the spectrum of an earlier window. What passes between
 * stages lives in a hop's own hop_values, while the remaining work buffers are reused within a
 * stage. Recurrent states and histories persist, so hops must be fed in time order until reset.
 */
#include "neural/neural_denoiser_network.h"

#include "core/quorvix_exception.h"
#include "neural/denoiser_network_weights.h"

using qvx_neural::make_complex_buffer;
using qvx_neural::make_float_buffer;

namespace {
constexpr int32_t gru_hidden = 256;
constexpr int32_t linear_groups = 8;

const float* built_in_weights() {
    // The distance between the start and end symbols is the size of the linked data. Checking it
    // first keeps a block of the wrong length from being read past its end by the layers.
    const auto bytes = denoiser_network_weights_end - reinterpret_cast<const char*>(denoiser_network_weights);
    if (bytes != static_cast<long>(sizeof(float)) * denoiser_network_weight_count) {
        throw quorvix_exception(QVX_LOG_ERROR, QVX_ERROR_INVALID_VALUE,
                                "The built-in network weights hold %li bytes, expected %li", static_cast<long>(bytes),
                                static_cast<long>(sizeof(float)) * denoiser_network_weight_count);
    }
    return denoiser_network_weights;
}
}  // namespace

// Hands out the next count floats as a pointer into the weight array, without copying. Slot i
// spans offsets[i] to offsets[i + 1], so offsets needs one entry more than there are slots.
// Nothing is checked against the array's length here; the constructor compares the final cursor
// with the total.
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
    // The shapes below are filled by position and all fields share one type, so swapped values
    // would compile unnoticed.
    int32_t rows, cols, in, kernel_rows, kernel_cols, stride, out, groups;
    // Each output channel sees in / groups inputs. With 64 channels the first 3 x 3 convolution
    // takes 64 * 1 * 9 = 576 weights, a depthwise 1 x 3 takes 64 * 1 * 3 = 192 and a pointwise one
    // 64 * 64 = 4096.
    int32_t weight_count() const { return out * (in / groups) * kernel_rows * kernel_cols; }
};
}  // namespace

// The order of the make_ calls is the layout of the weight array, since each one takes the next
// slot. Moving a call hands its layer, and those between the old and new place, the wrong weights,
// and the total at the end would still match. A caller's own array must hold the full count in
// this layout, as its length cannot be checked.
neural_denoiser_network::neural_denoiser_network(int32_t, const float* weights_)
    : weights(weights_ != nullptr ? weights_ : built_in_weights()) {
    analysis = std::make_unique<neural_denoiser_analysis>(static_cast<float>(window_length), 240.0f, band_count,
                                                          complex_bins, history_frames);
    // The synthesis stage is built from these same widths, so the gains are applied to the very
    // bins the band features were measured on.
    analysis->band_widths_s16(widths);

    auto make_conv = [this](const conv_shape& s) {
        const float* w = take_slot(s.weight_count());
        return std::make_unique<conv2d_layer>(s.rows, s.cols, s.in, w, s.kernel_rows, s.kernel_cols, s.stride, s.out,
                                              0, 0, s.groups);
    };
    auto make_linear = [this](int32_t in, int32_t out) {
        // Each of the 8 groups maps in / 8 inputs to out / 8 outputs, which makes in * out / 8
        // weights in total: 1024 to 256 takes 32768 instead of 262144. There is no slot for a
        // bias.
        const float* w = take_slot(in * (out / linear_groups));
        return std::make_unique<grouped_linear_layer>(w, in, out, linear_groups);
    };
    auto make_norm = [this](int32_t norm_channels, int32_t cols) {
        const float* w = take_slot(4 * norm_channels);  // gamma, beta, running mean, running variance
        return std::make_unique<batch_norm>(w, w + norm_channels, w + 2 * norm_channels, w + 3 * norm_channels,
                                            norm_channels, 1, cols);
    };
    auto make_gru = [this]() {
        // One matrix is 65536 floats, so a recurrent layer takes 6 * 65536 + 6 * 256 = 394752.
        // Input and hidden size are equal, which is why all six matrices have the same size.
        constexpr int32_t matrix = gru_hidden * gru_hidden;
        // W_ir, W_iz, W_in, W_hr, W_hz, W_hn, then b_ir, b_iz, b_in, b_hr, b_hz, b_hn.
        const float* w = take_slot(6 * matrix + 6 * gru_hidden);
        const float* b = w + 6 * matrix;
        return std::make_unique<gru_layer>(gru_hidden, gru_hidden, w, w + matrix, w + 2 * matrix, w + 3 * matrix,
                                           w + 4 * matrix, w + 5 * matrix, b, b + gru_hidden, b + 2 * gru_hidden,
                                           b + 3 * gru_hidden, b + 4 * gru_hidden, b + 5 * gru_hidden);
    };
    auto make_transposed = [this](int32_t length) {
        // One 3-tap kernel per channel, as the group count equals the channel count. The layer
        // doubles the columns, 8 to 16 or 16 to 32, to match the pointwise convolution that
        // follows.
        const float* w = take_slot(channels * 3);
        return std::make_unique<conv_transpose_1d_layer>(1, length, channels, w, 1, 3, 0, 1, 0, 1, 1, 2, channels);
    };
    const int32_t c = channels;
    // The group count is the largest number dividing both channel counts: 64 and 64 give 64, one
    // kernel per channel; 1 and 64 give 1; 2 and 64, like 64 and 10, give 2.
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
    // The input is 64 channels by 48 columns, 3072 values. Its 512 outputs fill one half of the
    // embedding's 1024 inputs; the other half is the last band map, 64 by 8.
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

    // Catches a changed layer shape or a different model size. It compares totals only, so it does
    // not notice layers built in the wrong order.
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
    // Stages run hop by hop, so the first hop's result must survive while the second passes the
    // same stage. Whatever one stage leaves for a later one therefore has a copy per hop. The
    // buffers after this loop are filled and used up within a single encode, decode_gains or
    // synthesize call.
    for (hop_values& v : hops) {
        v.delayed_spectrum = make_complex_buffer(analysis->bins());
        v.e0 = make_float_buffer(c * 32);
        v.e1 = make_float_buffer(c * 16);
        v.e2 = make_float_buffer(c * 8);
        v.e3 = make_float_buffer(c * 8);
        v.p = make_float_buffer(10 * complex_bins);
        v.c1_transposed = make_float_buffer(c * complex_bins / 2);
        v.concatenated = make_float_buffer(1024);
        v.emb_input = make_float_buffer(gru_hidden);
        v.emb = make_float_buffer(gru_hidden);
        v.gain_a = make_float_buffer(gru_hidden);
        v.gain_g = make_float_buffer(gru_hidden);
        v.gain_v = make_float_buffer(512);
        v.gains = make_float_buffer(band_count);
        v.df_b = make_float_buffer(gru_hidden);
        v.df_f = make_float_buffer(gru_hidden);
        v.q = make_float_buffer(2 * filter_taps * complex_bins);
    }
    c0 = make_float_buffer(c * complex_bins);
    c1 = make_float_buffer(c * complex_bins / 2);
    // Sized for the widest map that passes through it, 64 channels by 96 bins.
    scratch = make_float_buffer(c * complex_bins);
    d = make_float_buffer(c * 8);
    s3 = make_float_buffer(c * 8);
    u3 = make_float_buffer(c * 8);
    s2 = make_float_buffer(c * 8);
    u2 = make_float_buffer(c * 16);
    s1 = make_float_buffer(c * 16);
    u1 = make_float_buffer(c * 32);
    s0 = make_float_buffer(c * 32);
    p_conv = make_float_buffer(10 * complex_bins);
    coefficients = make_complex_buffer(filter_taps * complex_bins);
}

neural_denoiser_network::~neural_denoiser_network() = default;

// Clears everything that carries over between hops; the weights and layer shapes stay. Zeroing
// run_count also makes the deep-filter history get cleared again on the third hop from here.
void neural_denoiser_network::reset() {
    run_count = 0;
    analysis->reset();
    emb_gru->reset();
    gain_gru->reset();
    df_gru->reset();
    synthesis->reset();
    dsp_zero_f32(df_history.get(), channels * df_frames * complex_bins);
    // The next hop advances the ring first, so it starts writing at row 0.
    df_newest = df_frames - 1;
}

namespace {
// layer, then batch normalisation and ReLU in place.
void conv_bn_relu(conv2d_layer& layer, const batch_norm& bn, const float* input, float* output) {
    layer.forward_normalized(input, output, bn, true);
}
}  // namespace

void neural_denoiser_network::process(const float* input, float* output) {
    const float* inputs[1] = {input};
    float* outputs[1] = {output};
    run_hops(inputs, outputs, 1);
}

// input_a must be the earlier of the two hops, because its results enter the states that input_b
// then sees.
void neural_denoiser_network::process_pair(const float* input_a, float* output_a, const float* input_b,
                                           float* output_b) {
    const float* inputs[2] = {input_a, input_b};
    float* outputs[2] = {output_a, output_b};
    run_hops(inputs, outputs, 2);
}

void neural_denoiser_network::run_hops(const float* const* inputs, float* const* outputs, int32_t count) {
    // Stage by stage, each stage taking the hops in turn: a layer's weights, read for the first hop,
    // are still in the inner caches for the second. Every state (analysis, recurrent, deep-filter and
    // synthesis histories) still sees the hops in order.
    for (int32_t h = 0; h < count; ++h) encode(h, inputs[h]);
    for (int32_t h = 0; h < count; ++h) {
        hop_values& v = hops[h];
        // Fills the upper half of the embedding's input; encode has already written the lower 512
        // values.
        cenc_linear->forward(v.c1_transposed.get(), v.concatenated.get() + 512);
        relu(v.concatenated.get() + 512, v.concatenated.get() + 512, 512);
    }
    for (int32_t h = 0; h < count; ++h) {
        hop_values& v = hops[h];
        emb_linear->forward(v.concatenated.get(), v.emb_input.get());
        relu(v.emb_input.get(), v.emb_input.get(), gru_hidden);
    }
    recur(*emb_gru, &hop_values::emb_input, &hop_values::emb, count);

    // Band-gain decoder: a recurrent branch from the embedding, then four upward levels, each adding
    // a rectified skip path from the encoder.
    for (int32_t h = 0; h < count; ++h) {
        gain_linear_in->forward(hops[h].emb.get(), hops[h].gain_a.get());
        relu(hops[h].gain_a.get(), hops[h].gain_a.get(), gru_hidden);
    }
    recur(*gain_gru, &hop_values::gain_a, &hop_values::gain_g, count);
    for (int32_t h = 0; h < count; ++h) {
        hop_values& v = hops[h];
        // The sum lands in gain_g, which the next layer reads. The recurrent layer's input thus
        // also bypasses it and is added to its output.
        dsp_add_f32_inplace(v.gain_a.get(), v.gain_g.get(), gru_hidden);
        gain_linear_out->forward(v.gain_g.get(), v.gain_v.get());
        relu(v.gain_v.get(), v.gain_v.get(), 512);
    }
    for (int32_t h = 0; h < count; ++h) decode_gains(h);

    // Deep-filter decoder: its recurrent branch reads the same embedding.
    for (int32_t h = 0; h < count; ++h) {
        df_linear_in->forward(hops[h].emb.get(), hops[h].df_b.get());
        relu(hops[h].df_b.get(), hops[h].df_b.get(), gru_hidden);
    }
    recur(*df_gru, &hop_values::df_b, &hop_values::df_f, count);
    for (int32_t h = 0; h < count; ++h) {
        hop_values& v = hops[h];
        dsp_add_f32_inplace(v.df_b.get(), v.df_f.get(), gru_hidden);
        // No rectifier follows, since filter coefficients need both signs; synthesize bounds these
        // values instead.
        df_linear_out->forward(v.df_f.get(), v.q.get());
    }
    for (int32_t h = 0; h < count; ++h) synthesize(h, outputs[h]);
}

// The member pointers choose which buffer of each hop is read and written, so one function serves
// all three recurrent layers. A pair goes in as hop 0, then hop 1, since the second depends on the
// state the first leaves.
void neural_denoiser_network::recur(gru_layer& gru, qvx_neural::float_buffer hop_values::*input,
                                    qvx_neural::float_buffer hop_values::*output, int32_t count) {
    if (count == 2) {
        gru.forward_pair((hops[0].*input).get(), (hops[0].*output).get(), (hops[1].*input).get(),
                         (hops[1].*output).get());
    } else {
        gru.forward((hops[0].*input).get(), (hops[0].*output).get());
    }
}

void neural_denoiser_network::encode(int32_t hop, const float* input) {
    const int32_t c = channels, bins = complex_bins;
    hop_values& v = hops[hop];
    float* t = scratch.get();
    // The counter only has to tell the first hops apart; it stops once past 3.
    if (run_count < 4) ++run_count;
    // The feature buffers are shared between hops, which works because encode consumes them before
    // it returns. The delayed spectrum is kept per hop, as synthesize needs it only at the very
    // end.
    analysis->process(input, band_features.get(), complex_features.get(), v.delayed_spectrum.get());

    // Band encoder; the 3 x 3 kernel spans the three feature frames, leaving one row.
    conv_bn_relu(*enc0_conv, *enc0_bn, band_features.get(), v.e0.get());
    enc1_depthwise->forward(v.e0.get(), t);
    conv_bn_relu(*enc1_pointwise, *enc1_bn, t, v.e1.get());
    enc2_depthwise->forward(v.e1.get(), t);
    conv_bn_relu(*enc2_pointwise, *enc2_bn, t, v.e2.get());
    enc3_depthwise->forward(v.e2.get(), t);
    conv_bn_relu(*enc3_pointwise, *enc3_bn, t, v.e3.get());

    // Complex-feature encoder, first stage: real parts feed channels 0-31, imaginary parts 32-63.
    cenc0_conv->forward(complex_features.get(), t);
    conv_bn_relu(*cenc0_pointwise, *cenc0_bn, t, c0.get());

    // Deep-filter history: cleared once, on the first hop whose output is heard; then each channel's
    // five frames, a ring, take the new map row in place of the oldest. The 5 x 1 kernel of the
    // deep-filter pathway spans the five frames.
    float* history = df_history.get();
    // The counter reads 1, 2, 3, 4, 4 and so on, so this holds for exactly one hop after a reset.
    // The rows of the first two hops are dropped, and the third hop's row is written just after.
    if (run_count == 3) dsp_zero_f32(history, c * df_frames * bins);
    df_newest = df_newest + 1 == df_frames ? 0 : df_newest + 1;
    for (int32_t ch = 0; ch < c; ++ch) {
        dsp_copy_f32(c0.get() + ch * bins, history + (ch * df_frames + df_newest) * bins, bins);
    }
    // The row after the newest is the oldest: with the newest at 1 it is 2, with the newest at 4
    // it wraps to 0. The convolution needs it to pair its five kernel rows with the frames in time
    // order, since the rows themselves never move.
    const int32_t oldest = df_newest + 1 == df_frames ? 0 : df_newest + 1;
    df_conv->forward_fixed_shape(history, p_conv.get(), oldest);
    conv_bn_relu(*df_pointwise, *df_bn, p_conv.get(), v.p.get());

    // Complex-feature encoder, second stage, and the first half of the embedding's input.
    cenc1_depthwise->forward(c0.get(), t);
    conv_bn_relu(*cenc1_pointwise, *cenc1_bn, t, c1.get());
    // From channel-major to column-major: afterwards the 64 channel values of one column lie side
    // by side. The band map below gets the same treatment, so both halves of the embedding's input
    // share this order.
    transpose(c1.get(), v.c1_transposed.get(), c, bins / 2);
    transpose(v.e3.get(), v.concatenated.get(), c, 8);
}

// Needs the encoder maps e0 to e3 of the same hop and climbs back through them from 8 to 16 to 32
// columns. At each level the sum is formed in the skip buffer, not in the map coming from below.
void neural_denoiser_network::decode_gains(int32_t hop) {
    const int32_t c = channels;
    hop_values& v = hops[hop];
    float* t = scratch.get();
    // Undoes the column-major order: 512 values read as 8 columns of 64 channels become 64
    // channels of 8 columns, the shape of e3.
    transpose(v.gain_v.get(), d.get(), 8, c);

    conv_bn_relu(*skip3_conv, *skip3_bn, v.e3.get(), s3.get());
    dsp_add_f32_inplace(d.get(), s3.get(), c * 8);
    dec3_depthwise->forward(s3.get(), t);
    conv_bn_relu(*dec3_pointwise, *dec3_bn, t, u3.get());

    conv_bn_relu(*skip2_conv, *skip2_bn, v.e2.get(), s2.get());
    dsp_add_f32_inplace(u3.get(), s2.get(), c * 8);
    // Doubles 8 columns to 16 so that the result can be added to the skip path from e1.
    dec2_transposed->forward(s2.get(), t);
    conv_bn_relu(*dec2_pointwise, *dec2_bn, t, u2.get());

    conv_bn_relu(*skip1_conv, *skip1_bn, v.e1.get(), s1.get());
    dsp_add_f32_inplace(u2.get(), s1.get(), c * 16);
    dec1_transposed->forward(s1.get(), t);
    conv_bn_relu(*dec1_pointwise, *dec1_bn, t, u1.get());

    conv_bn_relu(*skip0_conv, *skip0_bn, v.e0.get(), s0.get());
    dsp_add_f32_inplace(u1.get(), s0.get(), c * 32);
    // Merges 64 channels into one row of 32 values, one per band. This level is not rectified, so
    // the sigmoid receives negative values too and can give gains below 0.5; an input of 0 gives
    // 0.5, and no gain exceeds 1.
    dec0_conv->forward(s0.get(), v.gains.get());
    dec0_bn->forward(v.gains.get(), v.gains.get());
    sigmoid(v.gains.get(), v.gains.get(), band_count);
}

void neural_denoiser_network::synthesize(int32_t hop, float* output) {
    const int32_t bins = complex_bins, values = 2 * filter_taps;
    hop_values& v = hops[hop];
    float* q = v.q.get();
    const float* p = v.p.get();
    // The squashing comes before the addition, so only the recurrent part is held within -1 to 1.
    // The rows of p are rectified and can only raise a coefficient, possibly above 1.
    dsp_tanh_f32(q, q, values * bins);
    for (int32_t k = 0; k < bins; ++k) {
        // The two layouts differ: q keeps all values of a bin together, p all bins of a value. p
        // has 10 rows, so 2 * filter_taps must not exceed 10.
        for (int32_t j = 0; j < values; ++j) q[values * k + j] = q[values * k + j] + p[j * bins + k];
    }
    for (int32_t tap = 0; tap < filter_taps; ++tap) {
        for (int32_t k = 0; k < bins; ++k) {
            // Regroups from per bin to per tap and joins the neighbouring real and imaginary
            // values. Bin 2 of tap 1 is read from 2 * values + 2 and the place after it, and is
            // stored at 96 + 2 = 98.
            coefficients[tap * bins + k] = {q[values * k + 2 * tap], q[values * k + 2 * tap + 1]};
        }
    }
    // The gains and coefficients come from features up to the current hop but are applied to the
    // spectrum from two hops back, so the network has seen two later hops by then.
    synthesis->process(output, v.delayed_spectrum.get(), v.gains.get(), coefficients.get());
}
