#pragma once
// The network of the neural canceller: analysis stage, 48 layers in five stages (band encoder,
// complex-feature encoder, embedding, band-gain decoder, deep-filter decoder) and synthesis stage.
// One call runs one 240-sample hop: a 480-sample window in, 480 windowed samples out, for the frame
// driver to overlap-add. The weights are read in place from one shared block (the built-in model by
// default) and never copied; each network owns only its work buffers and recurrent state.
#include <cstdint>
#include <memory>

#include "core/dsp.h"
#include "neural/neural_denoiser_analysis.h"
#include "neural/neural_denoiser_synthesis.h"
#include "neural/quorvix_neural_network.h"

class neural_denoiser_network {
public:
    static constexpr int32_t window_length = 480;
    static constexpr int32_t slot_count = 48;
    static constexpr int32_t band_count = 32;
    static constexpr int32_t complex_bins = 96;
    static constexpr int32_t history_frames = 3;
    static constexpr int32_t filter_taps = 5;
    static constexpr int32_t df_frames = 5;
    static constexpr int32_t channels = 64;

    // The sample rate is not used: the network works at 48 kHz. `weights` points to a block of
    // denoiser_network_weight_count values in the built-in model's layout; null selects the built-in one.
    explicit neural_denoiser_network(int32_t sample_rate, const float* weights = nullptr);
    ~neural_denoiser_network();
    neural_denoiser_network(const neural_denoiser_network&) = delete;
    neural_denoiser_network& operator=(const neural_denoiser_network&) = delete;

    // One hop: input float[480] (not modified), output float[480].
    void process(const float* input, float* output);
    // Two hops in turn, process(input_a, output_a) then process(input_b, output_b), with the same
    // results and states, computed stage by stage so that each layer's weights serve both hops while
    // they are in the inner caches. The outputs must not overlap the inputs.
    void process_pair(const float* input_a, float* output_a, const float* input_b, float* output_b);
    // Back to the state of construction (recurrent states, histories, running normalisations).
    void reset();

    // Where each layer slot's first array starts in the weight block (in values), then the end of the
    // last array: slot_count + 1 entries.
    const int32_t* slot_offsets() const { return offsets; }

private:
    // The next `count` weights, which start the next layer slot.
    const float* take_slot(int32_t count);
    // The values of one hop that live from one stage to a later one.
    struct hop_values {
        qvx_neural::complex_buffer delayed_spectrum;
        qvx_neural::float_buffer e0, e1, e2, e3, p, c1_transposed, concatenated, emb_input, emb;
        qvx_neural::float_buffer gain_a, gain_g, gain_v, gains, df_b, df_f, q;
    };
    void run_hops(const float* const* inputs, float* const* outputs, int32_t count);
    // Analysis and encoders of one hop, its deep-filter history and pathway, up to the inputs of the
    // complex-feature linear layer and the embedding.
    void encode(int32_t hop, const float* input);
    // The four decoder levels from the gain branch's output to the band gains.
    void decode_gains(int32_t hop);
    // Deep-filter coefficients and the synthesis stage.
    void synthesize(int32_t hop, float* output);
    // The recurrent layer over the hops' `input` values, into their `output` values.
    void recur(gru_layer& gru, qvx_neural::float_buffer hop_values::*input,
               qvx_neural::float_buffer hop_values::*output, int32_t count);

    int32_t run_count = 0;
    const float* weights;
    int32_t cursor = 0;
    int32_t slot = 0;
    int32_t offsets[slot_count + 1] = {};
    int16_t widths[band_count] = {};

    std::unique_ptr<neural_denoiser_analysis> analysis;
    // Band encoder.
    std::unique_ptr<conv2d_layer> enc0_conv;
    std::unique_ptr<batch_norm> enc0_bn;
    std::unique_ptr<conv2d_layer> enc1_depthwise, enc1_pointwise;
    std::unique_ptr<batch_norm> enc1_bn;
    std::unique_ptr<conv2d_layer> enc2_depthwise, enc2_pointwise;
    std::unique_ptr<batch_norm> enc2_bn;
    std::unique_ptr<conv2d_layer> enc3_depthwise, enc3_pointwise;
    std::unique_ptr<batch_norm> enc3_bn;
    // Complex-feature encoder.
    std::unique_ptr<conv2d_layer> cenc0_conv, cenc0_pointwise;
    std::unique_ptr<batch_norm> cenc0_bn;
    std::unique_ptr<conv2d_layer> cenc1_depthwise, cenc1_pointwise;
    std::unique_ptr<batch_norm> cenc1_bn;
    std::unique_ptr<grouped_linear_layer> cenc_linear;
    // Embedding.
    std::unique_ptr<grouped_linear_layer> emb_linear;
    std::unique_ptr<gru_layer> emb_gru;
    // Band-gain decoder.
    std::unique_ptr<grouped_linear_layer> gain_linear_in;
    std::unique_ptr<gru_layer> gain_gru;
    std::unique_ptr<grouped_linear_layer> gain_linear_out;
    std::unique_ptr<conv2d_layer> skip3_conv;
    std::unique_ptr<batch_norm> skip3_bn;
    std::unique_ptr<conv2d_layer> dec3_depthwise, dec3_pointwise;
    std::unique_ptr<batch_norm> dec3_bn;
    std::unique_ptr<conv2d_layer> skip2_conv;
    std::unique_ptr<batch_norm> skip2_bn;
    std::unique_ptr<conv_transpose_1d_layer> dec2_transposed;
    std::unique_ptr<conv2d_layer> dec2_pointwise;
    std::unique_ptr<batch_norm> dec2_bn;
    std::unique_ptr<conv2d_layer> skip1_conv;
    std::unique_ptr<batch_norm> skip1_bn;
    std::unique_ptr<conv_transpose_1d_layer> dec1_transposed;
    std::unique_ptr<conv2d_layer> dec1_pointwise;
    std::unique_ptr<batch_norm> dec1_bn;
    std::unique_ptr<conv2d_layer> skip0_conv;
    std::unique_ptr<batch_norm> skip0_bn;
    std::unique_ptr<conv2d_layer> dec0_conv;
    std::unique_ptr<batch_norm> dec0_bn;
    // Deep-filter decoder.
    std::unique_ptr<conv2d_layer> df_conv, df_pointwise;
    std::unique_ptr<batch_norm> df_bn;
    std::unique_ptr<grouped_linear_layer> df_linear_in;
    std::unique_ptr<gru_layer> df_gru;
    std::unique_ptr<grouped_linear_layer> df_linear_out;
    std::unique_ptr<neural_denoiser_synthesis> synthesis;

    // The last five complex-encoder maps per channel, [64][5][96], a ring per channel whose newest row
    // is df_newest: the only work buffer that lives from hop to hop.
    qvx_neural::float_buffer df_history;
    int32_t df_newest = df_frames - 1;
    // Work buffers, named after the values of the forward pass: those that cross stages per hop, the
    // others used within one stage of one hop.
    hop_values hops[2];
    qvx_neural::float_buffer band_features, complex_features;
    qvx_neural::float_buffer c0, c1, scratch, d, s3, u3, s2, u2, s1, u1, s0, p_conv;
    qvx_neural::complex_buffer coefficients;
};
