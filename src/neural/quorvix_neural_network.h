#pragma once
// The network layer library of the neural noise canceller: grouped 2-D convolution, batch
// normalisation, grouped linear layer, GRU, depthwise transposed 1-D convolution, the activation and
// reshaping kernels, and the small dense/LSTM/layer-norm layers kept beside them.
//
// Layers never own their weights: they point into the shared, read-only model block. Every working
// array is allocated in the constructor (a failed allocation throws quorvix_exception with
// QVX_ERROR_OUT_OF_MEMORY); forward steps allocate nothing and report nothing. Maps are channel-major:
// channel c of a C x L map occupies entries c*L .. c*L + L - 1.
#include <cstdint>
#include <memory>

#include "core/dsp.h"

namespace qvx_neural {

struct dsp_deleter {
    void operator()(void* p) const noexcept { dsp_free(p); }
};
using float_buffer = std::unique_ptr<float[], dsp_deleter>;
using complex_buffer = std::unique_ptr<dsp_complex[], dsp_deleter>;
using s16_buffer = std::unique_ptr<int16_t[], dsp_deleter>;

// Zero-filled aligned arrays; throw quorvix_exception (QVX_ERROR_OUT_OF_MEMORY) when memory runs out.
float_buffer make_float_buffer(int count);
complex_buffer make_complex_buffer(int count);
s16_buffer make_s16_buffer(int count);

// Throws quorvix_exception (QVX_LOG_ERROR, QVX_ERROR_INVALID_VALUE) with the formatted message when
// `failed` is set.
void reject_if(bool failed, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace qvx_neural

// --- kernels

// dst[i] = 1 / (1 + e^-src[i]).
void sigmoid(const float* src, float* dst, int n);
// dst[i] = 0 where src[i] < 0, else src[i] (-0.0 and NaN pass unchanged).
void relu(const float* src, float* dst, int n);
// src is rows x cols, dst becomes cols x rows: dst[c * rows + r] = src[r * cols + c]. Distinct buffers.
void transpose(const float* src, float* dst, int rows, int cols);
// Greatest common divisor by Euclid's rule; gcd(a, 0) = a.
int32_t gcd(int32_t a, int32_t b);
// Fully connected step: output = bias (when not null), then output += input[i] * weights row i for
// every input[i] that is not equal to 0, in order. Without a bias the products add to the output's
// present contents. `scratch` is unused.
void dense_forward(const float* input, int input_size, float* output, int output_size, float* scratch,
                   const float* weights, const float* bias);

class batch_norm;

// --- grouped 2-D convolution without bias, one output row per output channel. The kernel spans all
// (row-padded) input rows; columns are zero-padded by kernel_cols / 2 on both sides and strided.
// weights: [out_channels][in_channels / groups][kernel_rows][kernel_cols]. Input [in][rows][cols],
// output [out][out_cols]. Shapes the layer cannot compute (groups not dividing the channel counts,
// a kernel that does not span the padded rows, non-positive sizes) are rejected.
class conv2d_layer {
public:
    conv2d_layer(int32_t rows, int32_t cols, int32_t in_channels, const float* weights, int32_t kernel_rows,
                 int32_t kernel_cols, int32_t stride, int32_t out_channels, int32_t pad_top, int32_t pad_bottom,
                 int32_t groups);

    void forward(const float* input, float* output);
    // forward, then `norm` in place and, with `rectify`, ReLU; a 1 x 1 kernel applies both as it stores
    // its sums.
    void forward_normalized(const float* input, float* output, const batch_norm& norm, bool rectify);
    // The same sum for df_conv's shape only (2 groups of 32 input channels over 5 rows and 5 output
    // channels, 96 columns, 5 x 1 kernel, stride 1, no pads), each channel-row's product added in turn.
    // The input rows of each channel are read as a ring: kernel row r takes input row
    // (first_row + r) mod 5 (first_row 0: the plain layout). Other shapes run forward, unrotated.
    void forward_fixed_shape(const float* input, float* output, int32_t first_row = 0);

    int32_t output_columns() const { return out_cols; }

private:
    // Fills padded_input: the input with `top`/`bottom` zero rows and `left`/`right` zero columns;
    // called with the layer's own pads only, when it has some (the buffer is sized for them).
    void pad_input(const float* input, int32_t top, int32_t bottom, int32_t left, int32_t right);
    // The 1 x 1 kernel's sums, written from +0 and, with `norm`, normalised (and rectified) on the way.
    void combine_groups(const float* input, float* output, const batch_norm* norm, bool rectify);

    const float* weights;
    qvx_neural::float_buffer padded_input;  // zero pads written once; null when the layer has no pads
    // forward_fixed_shape: where each channel-row starts in the input, for the ring position
    // rows_first_row, and the rows of this call.
    std::unique_ptr<int[]> row_order;
    std::unique_ptr<const float*[]> row_pointers;
    int32_t rows_first_row = -1;
    int32_t rows, cols, in_channels, out_channels, kernel_rows, kernel_cols, stride;
    int32_t padded_count, plane_size, pad_top, pad_bottom, pad_left, pad_right, groups, out_cols;
    int32_t padded_rows, padded_cols, padded_plane, in_per_group, out_per_group, kernel_size;
};

// --- batch normalisation in inference form: y = (x - running_mean) * scale + beta per channel, with
// scale = gamma / sqrt(running_var + 1e-5) folded once at construction. In place allowed.
class batch_norm {
public:
    batch_norm(const float* gamma, const float* beta, const float* running_mean, const float* running_var,
               int32_t channels, int32_t rows, int32_t cols);
    void forward(const float* input, float* output) const;
    // forward, then relu, in one pass.
    void forward_relu(const float* input, float* output) const;

    // Per channel: subtract mean, multiply by scale, add shift.
    const float* means() const { return running_mean; }
    const float* scales() const { return scale.get(); }
    const float* shifts() const { return beta; }

private:
    void normalize(const float* input, float* output, bool rectify) const;

    const float* gamma;
    const float* beta;
    const float* running_mean;
    std::unique_ptr<float[]> scale;
    int32_t channels, rows, cols, plane_size;
    float eps = 0.00001f;
};

// --- grouped linear layer without bias: output[g*og + j] = sum_i W[g][i][j] * input[g*ig + i].
// weights [groups][input_size / groups][output_size / groups]; when output_size is not a multiple of
// groups the last outputs stay 0. Input and output must be distinct.
class grouped_linear_layer {
public:
    grouped_linear_layer(const float* weights, int32_t input_size, int32_t output_size, int32_t groups);
    void forward(const float* input, float* output);

private:
    const float* weights;
    std::unique_ptr<int[]> picked_rows;  // one group's inputs that are not 0
    int32_t input_size, output_size, groups, group_input_size, group_output_size;
};

// --- gated recurrent unit (gate order r, z, n):
//   r = s(W_ir x + b_ir + W_hr h + b_hr), z = s(W_iz x + b_iz + W_hz h + b_hz),
//   n = tanh(W_in x + b_in + r * (W_hn h + b_hn)), h' = (1 - z) * n + z * h; output = h'.
// Matrices hold hidden_size rows of hidden_size used values, row i starting at i * row_stride
// (row_stride >= hidden_size). Input and output may be the same buffer.
class gru_layer {
public:
    gru_layer(int32_t row_stride, int32_t hidden_size, const float* W_ir, const float* W_iz, const float* W_in,
              const float* W_hr, const float* W_hz, const float* W_hn, const float* b_ir, const float* b_iz,
              const float* b_in, const float* b_hr, const float* b_hz, const float* b_hn);
    void forward(const float* input, float* output);
    // Two steps in turn, forward(input_a, output_a) then forward(input_b, output_b), with the same
    // results; both inputs are read before either output is written. The input-side matrices are read
    // once for both steps.
    void forward_pair(const float* input_a, float* output_a, const float* input_b, float* output_b);
    // Back to the zero hidden state of construction.
    void reset();

private:
    // y = the three matrices (r, z, n) times v, 3 x hidden_size values.
    void products(const float* const* matrices, const float* v, float* y) const;
    // One step from the input-side products: the hidden side, the gates and the new state.
    void step(const float* x_products, float* output);

    int32_t row_stride, hidden_size;
    const float *W_ir, *W_iz, *W_in, *W_hr, *W_hz, *W_hn;
    const float *b_ir, *b_iz, *b_in, *b_hr, *b_hz, *b_hn;
    // The products of the input with W_ir, W_iz, W_in and of the hidden state with W_hr, W_hz, W_hn.
    qvx_neural::float_buffer input_products, input_products_b, hidden_products;
    qvx_neural::float_buffer reset_gate, update_gate, candidate, hidden_state;
};

// --- depthwise transposed convolution along the length of a map whose first dimension is 1:
// channel c's line is scatter-added with its kernel row at stride_2, then cropped by pad_2 at the
// start (the end loses pad_2 - out_pad_2). weights [out_channels][kernel_dim_2]. Input and output
// must be distinct.
class conv_transpose_1d_layer {
public:
    conv_transpose_1d_layer(int32_t input_dim_1, int32_t input_dim_2, int32_t channels, const float* weights,
                            int32_t kernel_dim_1, int32_t kernel_dim_2, int32_t pad_1, int32_t pad_2,
                            int32_t out_pad_1, int32_t out_pad_2, int32_t stride_1, int32_t stride_2,
                            int32_t out_channels);
    void forward(const float* input, float* output);

    int32_t output_length() const { return out_length; }

private:
    const float* weights;
    std::unique_ptr<float[]> full_line;
    int32_t input_dim_1, input_dim_2, kernel_dim_1, kernel_dim_2, pad_2, out_pad_1, out_pad_2;
    int32_t stride_1, stride_2, out_channels, line_count, full_length, out_length;
};

// --- layer normalisation over 256 values: (x - mean) / sqrt(var + 1e-7) * gamma + beta.
class layer_norm {
public:
    static constexpr int32_t size = 256;
    layer_norm(const float* gamma, const float* beta);
    void forward(const float* input, float* output);

private:
    const float* gamma;
    const float* beta;
    qvx_neural::float_buffer centred, squares;
};

// --- LSTM with one fused bias of 512 gate values (input, forget, candidate, output gates, each
// hidden_size long, so hidden_size is at most 128). W_ih [input_size][512], W_hh [hidden_size][512].
class lstm_layer {
public:
    static constexpr int32_t gate_count = 512;
    lstm_layer(const float* bias, const float* W_ih, const float* W_hh, int32_t input_size, int32_t hidden_size);
    void forward(const float* input, float* output);

private:
    const float* bias;
    const float* W_ih;
    const float* W_hh;
    std::unique_ptr<float[]> hidden_state, cell_state;
    int32_t input_size, hidden_size;
    qvx_neural::float_buffer forget_gate, input_gate, cell_candidate, output_gate;
    qvx_neural::float_buffer input_products, hidden_products, gates;
};

// --- dense layers over dense_forward: weights [input_size][output_size].
class dense_layer {
public:
    dense_layer(const float* bias, const float* weights, int32_t input_size, int32_t output_size);
    void forward(const float* input, float* output);

private:
    const float* bias;
    const float* weights;
    int32_t input_size, output_size;
    qvx_neural::float_buffer scratch;
};

// Adds its products to the output's present contents (no bias, no clearing).
class dense_layer_no_bias {
public:
    dense_layer_no_bias(const float* weights, int32_t input_size, int32_t output_size);
    void forward(const float* input, float* output);

private:
    const float* weights;
    int32_t input_size, output_size;
    qvx_neural::float_buffer scratch;
};
