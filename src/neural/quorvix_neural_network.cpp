/*
 * Runs the layers of a neural network on plain float arrays: convolutions, normalisations, linear
 * layers and two kinds of recurrent cell. Constructors reject bad shapes through reject_if, keep
 * the caller's weight pointers without copying the weights, and allocate work buffers, so the
 * weights must outlive the layer. The forward methods then work out offsets and strides and leave
 * the heavy loops to neural_kernels and the dsp functions. Recurrent layers also carry state from
 * one call to the next, so their calls must come in time order. Work buffers belong to the layer
 * object, so two threads must not run the same object at once.
 */
#include "neural/quorvix_neural_network.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/dsp_kernels.h"
#include "core/quorvix_exception.h"
#include "neural/neural_kernels.h"

namespace qvx_neural {

namespace {
// Ties each allocation to dsp_deleter from the start, so the memory is released by the matching
// function on every way out. A null result becomes an exception, which means callers never test
// the buffer themselves.
template <class T, class Alloc>
std::unique_ptr<T[], dsp_deleter> make_zeroed(int count, Alloc alloc) {
    std::unique_ptr<T[], dsp_deleter> buffer(alloc(count));
    if (!buffer) {
        throw quorvix_exception(QVX_LOG_ERROR, QVX_ERROR_OUT_OF_MEMORY,
                                "Out of memory for a network buffer of %i elements", count);
    }
    // Layers rely on this clearing: the pads of conv2d_layer and the first hidden state of
    // gru_layer are never set to zero anywhere else before use. All-zero bytes read back as +0.0f.
    std::memset(static_cast<void*>(buffer.get()), 0, sizeof(T) * static_cast<size_t>(count));
    return buffer;
}
}  // namespace

float_buffer make_float_buffer(int count) { return make_zeroed<float>(count, dsp_malloc_f32); }
complex_buffer make_complex_buffer(int count) { return make_zeroed<dsp_complex>(count, dsp_malloc_c32); }
s16_buffer make_s16_buffer(int count) { return make_zeroed<int16_t>(count, dsp_malloc_s16); }

// Throws an invalid-value exception with a printf-style message when the condition holds,
// otherwise returns at once. The arguments are evaluated in both cases, so they must be harmless
// to compute even for a valid shape.
void reject_if(bool failed, const char* format, ...) {
    if (!failed) return;
    char text[256];
    va_list args;
    va_start(args, format);
    // Longer messages are cut to 255 characters plus the terminator rather than overrunning the
    // array.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The finished text goes through "%s" so that a percent sign inside it is not taken as a
    // format again.
    throw quorvix_exception(QVX_LOG_ERROR, QVX_ERROR_INVALID_VALUE, "%s", text);
}

}  // namespace qvx_neural

using qvx_neural::make_float_buffer;
using qvx_neural::reject_if;

// --- kernels

void sigmoid(const float* src, float* dst, int n) {
    if (n > 0) dsp_kernels::sigmoid(src, dst, n);
}

// The test is written as "below 0" so that -0 and NaN pass unchanged, the same rule as the rectify
// option of the kernels. Each element depends on itself alone, so src and dst may be the same
// array.
void relu(const float* src, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = src[i] < 0.0f ? 0.0f : src[i];
}

// An empty matrix returns before the kernel is called. The two buffers must be distinct, as the
// kernel demands.
void transpose(const float* src, float* dst, int rows, int cols) {
    if (rows > 0 && cols > 0) neural_kernels::transpose(src, dst, rows, cols);
}

// Euclid's algorithm: gcd(12, 18) goes to gcd(18, 12), gcd(12, 6), gcd(6, 0) and returns 6. A zero
// second argument ends the recursion, so gcd(a, 0) is a and the remainder is never taken by 0.
int32_t gcd(int32_t a, int32_t b) { return b == 0 ? a : gcd(b, a % b); }

// Builds the output as a sum of weight rows, one row of output_size values per input, each scaled
// by its input. With a null bias the output is not cleared: the products are added to what it
// holds, so the caller chooses the start, as lstm_layer::forward does by zeroing. The output must
// not overlap the input, which is still being read while sums are stored.
void dense_forward(const float* input, int input_size, float* output, int output_size, float* scratch,
                   const float* weights, const float* bias) {
    if (bias != nullptr) dsp_copy_f32(bias, output, output_size);
    for (int i = 0; i < input_size; ++i) {
        if (input[i] == 0.0f) continue;  // a NaN input is not equal to 0 and is applied
        dsp_add_product_const_f32(weights + static_cast<long>(i) * output_size, input[i], output, scratch,
                                  output_size);
    }
}

// --- conv2d_layer

conv2d_layer::conv2d_layer(int32_t rows_, int32_t cols_, int32_t in_channels_, const float* weights_,
                           int32_t kernel_rows_, int32_t kernel_cols_, int32_t stride_, int32_t out_channels_,
                           int32_t pad_top_, int32_t pad_bottom_, int32_t groups_)
    : weights(weights_), rows(rows_), cols(cols_), in_channels(in_channels_), out_channels(out_channels_),
      kernel_rows(kernel_rows_), kernel_cols(kernel_cols_), stride(stride_), pad_top(pad_top_),
      pad_bottom(pad_bottom_), groups(groups_) {
    // The test for groups < 1 stands before the remainders, and || stops at the first true term,
    // so a group count of 0 never reaches the % operator. Requiring at least one channel per group
    // keeps in_per_group and out_per_group above 0.
    reject_if(rows < 1 || cols < 1 || kernel_rows < 1 || kernel_cols < 1 || stride < 1 || pad_top < 0 ||
                  pad_bottom < 0 || groups < 1 || in_channels < groups || out_channels < groups ||
                  in_channels % groups != 0 || out_channels % groups != 0,
              "conv2d_layer: %i->%i channels in %i groups, %ix%i input, kernel %ix%i, stride %i is not a valid shape",
              in_channels, out_channels, groups, rows, cols, kernel_rows, kernel_cols, stride);
    pad_left = kernel_cols / 2;
    pad_right = kernel_cols / 2;
    padded_rows = rows + pad_top + pad_bottom;
    padded_cols = cols + pad_left + pad_right;
    padded_plane = padded_rows * padded_cols;
    padded_count = padded_rows * in_channels * padded_cols;
    plane_size = rows * cols;
    // Columns are padded by half the kernel width on each side, so the kernel always fits a padded row.
    reject_if(kernel_rows != padded_rows, "conv2d_layer: a %ix%i kernel must span all %i padded rows", kernel_rows,
              kernel_cols, padded_rows);
    // Counts the kernel positions in a padded row. With 96 columns, a kernel 3 wide and stride 2,
    // the pads are 1 + 1, the padded row is 98 and the result is (98 - 3) / 2 + 1 = 48. An even
    // width gives one column more at stride 1: width 4 pads 2 + 2 and yields 97. As the kernel
    // spans all padded rows, each output channel is a single row.
    out_cols = (padded_cols - kernel_cols) / stride + 1;
    in_per_group = in_channels / groups;
    out_per_group = out_channels / groups;
    kernel_size = kernel_rows * kernel_cols;
    // Without pads (kernels one column wide) every path reads its input in place.
    if (pad_top + pad_bottom + pad_left + pad_right > 0) padded_input = make_float_buffer(padded_count);
    // These tables serve forward_fixed_shape, whose shape test demands a kernel one column wide
    // over 5 rows, so they exist whenever that path is taken. They hold one entry per input
    // channel and row and are left unfilled here.
    if (kernel_cols == 1 && rows > 1) {
        row_order.reset(new int[in_channels * rows]);
        row_pointers.reset(new const float*[in_channels * rows]);
    }
}

// Copies each input row to its place inside the padded plane of its channel. With 96 columns and
// one pad column per side the width is 98, so without a top pad row r of channel 0 starts at r *
// 98 + 1. The pad sizes must match those of the constructor, because the buffer was sized from
// them and the cells around the rows must be the ones still at zero.
void conv2d_layer::pad_input(const float* input, int32_t top, int32_t bottom, int32_t left, int32_t right) {
    // The pads are zero from construction and never written: only the input's own values move.
    const int32_t width = cols + left + right;
    const int32_t plane = (rows + top + bottom) * width;
    for (int32_t ch = 0; ch < in_channels; ++ch) {
        for (int32_t r = 0; r < rows; ++r) {
            dsp_copy_f32(input + ch * plane_size + r * cols, padded_input.get() + ch * plane + (top + r) * width + left,
                         cols);
        }
    }
}

// Picks one of three routes, all of which overwrite the output. A 1x1 kernel at stride 1 that
// mixes channels is a weighted sum of whole rows, a 1x1 kernel with one channel in and out per
// group is a plain scaling of each row, and everything else slides the kernel over the padded
// input. A kernel_size of 1 implies one row without pads, since the kernel must span all padded
// rows.
void conv2d_layer::forward(const float* input, float* output) {
    if (kernel_size == 1 && stride == 1 && !(in_per_group == 1 && out_per_group == 1)) {
        combine_groups(input, output, nullptr, false);
        return;
    }
    if (kernel_size == 1 && stride == 1) {
        // Depthwise 1x1: each output row is 0 + its input row times the channel's weight.
        neural_kernels::convolve_layer(input, cols, cols, 1, weights, 1, 1, 1, out_cols, out_channels, 1, output, true);
        return;
    }
    const float* source = input;
    if (padded_input) {
        pad_input(input, pad_top, pad_bottom, pad_left, pad_right);
        source = padded_input.get();
    }
    // Per output channel: the kernel sum of each input channel of its group over rows, then columns,
    // for all output columns at once, added to +0 one input channel after the other.
    neural_kernels::convolve_layer(source, padded_plane, padded_cols, kernel_rows, weights, kernel_cols,
                                   in_per_group, stride, out_cols, out_channels, out_per_group, output, true);
}

// Hands each group to the kernel as one job. With 64 input and 10 output channels in 2 groups,
// group 1 has first = 5, its weights start at 5 * 32 = 160, its input at row 32 and its output at
// row 5.
void conv2d_layer::combine_groups(const float* input, float* output, const batch_norm* norm, bool rectify) {
    // A 1x1 kernel spans one unpadded row: each output row is a weighted sum of whole input rows, added
    // one input channel after the other to +0, then normalised as it is stored.
    for (int32_t g = 0; g < groups; ++g) {
        const int32_t first = g * out_per_group;
        neural_kernels::combine_job job;
        job.weights = weights + first * in_per_group;
        job.weight_stride = in_per_group;
        job.outputs = out_per_group;
        job.rows = input + g * in_per_group * cols;
        job.row_stride = cols;
        job.count = in_per_group;
        job.out = output + first * out_cols;
        job.out_stride = out_cols;
        job.from_zero = true;
        // Without a norm the job's scale stays null, which makes the kernel store the bare sums,
        // and rectify then has no effect. The norm's arrays hold one value per output channel of
        // the whole layer, hence the offset by first.
        if (norm != nullptr) {
            job.mean = norm->means() + first;
            job.scale = norm->scales() + first;
            job.shift = norm->shifts() + first;
            job.rectify = rectify;
        }
        neural_kernels::combine(job, out_cols);
    }
}

// Gives the convolution followed by the normalisation. The row-combining route does both in one
// pass over the output; the other routes write the output first and normalise it in place. There
// the norm's own channel count and plane size decide how many values are touched, so they must
// match this layer's output.
void conv2d_layer::forward_normalized(const float* input, float* output, const batch_norm& norm, bool rectify) {
    if (kernel_size == 1 && stride == 1 && !(in_per_group == 1 && out_per_group == 1)) {
        combine_groups(input, output, &norm, rectify);
        return;
    }
    forward(input, output);
    if (rectify) {
        norm.forward_relu(output, output);
    } else {
        norm.forward(output, output);
    }
}

// Runs a 5x1 convolution over rows stored as a ring, where first_row is the stored row that comes
// first in kernel order. Rows are reordered through pointers, so no input is copied. With any
// other shape the call goes to forward and first_row is not used, so the rows must then already
// lie in order.
void conv2d_layer::forward_fixed_shape(const float* input, float* output, int32_t first_row) {
    constexpr int32_t fixed_groups = 2, outputs_per_group = 5, channel_rows = 160, columns = 96;
    if (!(groups == fixed_groups && out_per_group == outputs_per_group && in_per_group * rows == channel_rows &&
          rows == 5 && cols == columns && kernel_rows == 5 && kernel_cols == 1 && stride == 1 && pad_top == 0 &&
          pad_bottom == 0)) {
        forward(input, output);
        return;
    }
    // With a 5x1 kernel over 5 rows, the kernel weight of (input channel, row) multiplies that whole
    // channel-row: each output row is a weighted sum of the group's 160 channel-rows, in kernel order.
    if (first_row != rows_first_row) {
        // For first_row = 3 the rows are visited as 3, 4, 0, 1, 2. For channel 1 and r = 2 the
        // stored row is 0, so row_order[7] = (1 * 5 + 0) * 96 = 480. first_row must not be
        // negative, because % keeps the sign and the offsets would point before the input.
        for (int32_t r = 0, row = first_row % rows; r < rows; ++r, row = row + 1 == rows ? 0 : row + 1) {
            for (int32_t i = 0; i < in_channels; ++i) row_order[i * rows + r] = (i * rows + row) * columns;
        }
        // The offsets depend on first_row alone, so they are kept until a call brings a different
        // one.
        rows_first_row = first_row;
    }
    // Pointers are rebuilt on each call because the input may lie at another address even when the
    // offsets are unchanged.
    for (int32_t k = 0; k < in_channels * rows; ++k) row_pointers[k] = input + row_order[k];
    for (int32_t g = 0; g < fixed_groups; ++g) {
        neural_kernels::combine_job job;
        // Each group owns 5 outputs of 160 weights, so group 1 starts at weight 800. Its pointers
        // start at entry 160, which is channel 32 times 5 rows.
        job.weights = weights + g * outputs_per_group * channel_rows;
        job.weight_stride = channel_rows;
        job.outputs = outputs_per_group;
        job.row_pointers = row_pointers.get() + g * channel_rows;
        job.count = channel_rows;
        job.out = output + g * outputs_per_group * columns;
        job.out_stride = columns;
        job.from_zero = true;
        neural_kernels::combine(job, columns);
    }
}

// --- batch_norm

batch_norm::batch_norm(const float* gamma_, const float* beta_, const float* running_mean_, const float* running_var,
                       int32_t channels_, int32_t rows_, int32_t cols_)
    : gamma(gamma_), beta(beta_), running_mean(running_mean_), channels(channels_), rows(rows_), cols(cols_),
      plane_size(rows_ * cols_) {
    reject_if(channels < 1 || rows < 1 || cols < 1, "batch_norm: %i channels of %ix%i is not a valid shape",
              channels, rows, cols);
    // Folds gamma and the variance into one factor per channel, so that normalising needs no root
    // or division. Gamma 2 and variance 4 give a factor of about 1, and input 5 with mean 3 and
    // beta 0.5 then gives 2.5. eps keeps a zero variance from dividing by 0. Later changes to
    // gamma or the variance have no effect, while the mean and beta are read on each call.
    scale.reset(new float[channels]);
    for (int32_t c = 0; c < channels; ++c) scale[c] = gamma[c] / std::sqrt(running_var[c] + eps);
}

void batch_norm::forward(const float* input, float* output) const { normalize(input, output, false); }

void batch_norm::forward_relu(const float* input, float* output) const { normalize(input, output, true); }

// Both public forms come here and differ only in the rectify flag. Input and output may be the
// same array, which conv2d_layer::forward_normalized depends on.
void batch_norm::normalize(const float* input, float* output, bool rectify) const {
    neural_kernels::shift_scale(input, output, channels, plane_size, running_mean, scale.get(), beta, rectify);
}

// --- grouped_linear_layer

grouped_linear_layer::grouped_linear_layer(const float* weights_, int32_t input_size_, int32_t output_size_,
                                           int32_t groups_)
    : weights(weights_), input_size(input_size_), output_size(output_size_), groups(groups_) {
    // Must come before the next check, which takes a remainder by groups.
    reject_if(groups < 1, "groups = %i must be at least 1", groups);
    reject_if(input_size % groups != 0, "The input_size = %i must be divisible by groups = %i, ", input_size, groups);
    reject_if(input_size < 1 || output_size < 1, "grouped_linear_layer: sizes %i -> %i must be positive", input_size,
              output_size);
    group_input_size = input_size / groups;
    group_output_size = output_size / groups;
    // Scratch for the kernel's list of nonzero inputs; one group's worth is enough because the
    // groups run one after another.
    picked_rows.reset(new int[group_input_size]);
}

// Each group multiplies its own slice of the input by its own block of weights, stored as one row
// of outputs per input. For 8 inputs and 4 outputs in 2 groups, group 1 reads inputs 4 to 7, takes
// weights from 1 * 4 * 2 = 8 on and writes outputs 2 and 3. The output is cleared before the input
// is read, so the two must not overlap.
void grouped_linear_layer::forward(const float* input, float* output) {
    dsp_zero_f32(output, output_size);
    for (int32_t g = 0; g < groups; ++g) {
        // The output starts at +0, so leaving out zero inputs changes no sum and saves reading their rows.
        neural_kernels::accumulate_nonzero_rows(weights + g * group_input_size * group_output_size,
                                                group_output_size, input + g * group_input_size, group_input_size,
                                                group_output_size, output + g * group_output_size, picked_rows.get());
    }
}

// --- gru_layer

gru_layer::gru_layer(int32_t row_stride_, int32_t hidden_size_, const float* W_ir_, const float* W_iz_,
                     const float* W_in_, const float* W_hr_, const float* W_hz_, const float* W_hn_,
                     const float* b_ir_, const float* b_iz_, const float* b_in_, const float* b_hr_,
                     const float* b_hz_, const float* b_hn_)
    : row_stride(row_stride_), hidden_size(hidden_size_), W_ir(W_ir_), W_iz(W_iz_), W_in(W_in_), W_hr(W_hr_),
      W_hz(W_hz_), W_hn(W_hn_), b_ir(b_ir_), b_iz(b_iz_), b_in(b_in_), b_hr(b_hr_), b_hz(b_hz_), b_hn(b_hn_) {
    reject_if(hidden_size < 1 || row_stride < hidden_size,
              "gru_layer: hidden size %i with row stride %i; rows must not overlap", hidden_size, row_stride);
    // Each product buffer holds three runs of hidden_size values in the order r, z, n. The second
    // input buffer is there for forward_pair, which needs the products of two steps at once.
    input_products = make_float_buffer(3 * hidden_size);
    input_products_b = make_float_buffer(3 * hidden_size);
    hidden_products = make_float_buffer(3 * hidden_size);
    for (auto* buffer : {&reset_gate, &update_gate, &candidate, &hidden_state}) *buffer = make_float_buffer(hidden_size);
}

// Clearing the hidden state is enough to start a new sequence, because every other buffer is
// rewritten in a step before it is read.
void gru_layer::reset() { dsp_zero_f32(hidden_state.get(), hidden_size); }

// Multiplies v by the three matrices and leaves the results in y at 0, n and 2n, whichever branch
// runs. With n = 4 and a row stride of 4, matrices 16 floats apart count as adjacent and are
// treated as one matrix of 12 rows.
void gru_layer::products(const float* const* matrices, const float* v, float* y) const {
    // The three matrices of a side usually lie one after the other (r, z, n): then one pass streams all
    // their rows, each row's dot product unchanged.
    const int32_t n = hidden_size;
    const long matrix = static_cast<long>(n) * row_stride;
    if (matrices[1] == matrices[0] + matrix && matrices[2] == matrices[1] + matrix) {
        neural_kernels::matrix_vector(matrices[0], 3 * n, n, row_stride, v, y);
    } else {
        for (int k = 0; k < 3; ++k) neural_kernels::matrix_vector(matrices[k], n, n, row_stride, v, y + k * n);
    }
}

// Advances the state by one step from input products already laid out as r, z, n. The hidden
// products come first because they need the state of the previous step, which the last loop
// overwrites.
void gru_layer::step(const float* x_products, float* output) {
    const int32_t n = hidden_size;
    float* h = hidden_state.get();
    float* h_products = hidden_products.get();
    const float* hidden_side[3] = {W_hr, W_hz, W_hn};
    products(hidden_side, h, h_products);
    const float *ir = x_products, *iz = x_products + n, *in = x_products + 2 * n;
    const float *hr = h_products, *hz = h_products + n, *hn = h_products + 2 * n;
    float* r = reset_gate.get();
    float* z = update_gate.get();
    float* c = candidate.get();
    // The brackets fix the order of the additions; regrouping them could change the rounding and
    // so the output bits.
    for (int32_t i = 0; i < n; ++i) {
        r[i] = ((ir[i] + b_ir[i]) + hr[i]) + b_hr[i];
        z[i] = ((iz[i] + b_iz[i]) + hz[i]) + b_hz[i];
    }
    sigmoid(r, r, n);
    sigmoid(z, z, n);
    // The reset gate scales the finished hidden product instead of the state before the
    // multiplication. This is why all three hidden products can be computed together before the
    // gate is known.
    for (int32_t i = 0; i < n; ++i) c[i] = ((hn[i] + b_hn[i]) * r[i] + in[i]) + b_in[i];
    dsp_tanh_f32(c, c, n);
    // Blends old state and candidate: z = 0.25, candidate 0.8 and state 0.4 give 0.75 * 0.8 + 0.25
    // * 0.4 = 0.7. A gate near 1 keeps the old state.
    for (int32_t i = 0; i < n; ++i) h[i] = (1.0f - z[i]) * c[i] + z[i] * h[i];
    dsp_copy_f32(h, output, n);
}

void gru_layer::forward(const float* input, float* output) {
    const float* input_side[3] = {W_ir, W_iz, W_in};
    products(input_side, input, input_products.get());
    step(input_products.get(), output);
}

// Matches two calls of forward, a before b, provided input_b is complete on entry. It cannot
// depend on output_a, since both inputs are consumed before the first step runs.
void gru_layer::forward_pair(const float* input_a, float* output_a, const float* input_b, float* output_b) {
    // The input-side products of both steps in one pass over the matrices; the hidden side has to wait
    // for each step's state.
    const int32_t n = hidden_size;
    const long matrix = static_cast<long>(n) * row_stride;
    const float* input_side[3] = {W_ir, W_iz, W_in};
    if (W_iz == W_ir + matrix && W_in == W_iz + matrix) {
        neural_kernels::matrix_vector_pair(W_ir, 3 * n, n, row_stride, input_a, input_b, input_products.get(),
                                           input_products_b.get());
    } else {
        products(input_side, input_a, input_products.get());
        products(input_side, input_b, input_products_b.get());
    }
    // The order matters: the second step starts from the hidden state the first one leaves, and
    // both share hidden_products and the gate buffers.
    step(input_products.get(), output_a);
    step(input_products_b.get(), output_b);
}

// --- conv_transpose_1d_layer

conv_transpose_1d_layer::conv_transpose_1d_layer(int32_t input_dim_1_, int32_t input_dim_2_,
                                                 [[maybe_unused]] int32_t channels_,
                                                 const float* weights_, int32_t kernel_dim_1_, int32_t kernel_dim_2_,
                                                 [[maybe_unused]] int32_t pad_1_, int32_t pad_2_, int32_t out_pad_1_, int32_t out_pad_2_,
                                                 int32_t stride_1_, int32_t stride_2_, int32_t out_channels_)
    : weights(weights_), input_dim_1(input_dim_1_), input_dim_2(input_dim_2_),
      kernel_dim_1(kernel_dim_1_), kernel_dim_2(kernel_dim_2_), pad_2(pad_2_), out_pad_1(out_pad_1_),
      out_pad_2(out_pad_2_), stride_1(stride_1_), stride_2(stride_2_), out_channels(out_channels_) {
    reject_if(input_dim_1 != 1, "input_dim_1 is %i, must be 1", input_dim_1);
    reject_if(kernel_dim_1 != 1, "kernel_dim_1 is %i, must be 1", kernel_dim_1);
    reject_if(out_pad_1 >= stride_1, "out_pad_1 is %i, must be < stride_1 = %i", out_pad_1, stride_1);
    reject_if(out_pad_2 >= stride_2, "out_pad_2 is %i, must be < stride_2 = %i", out_pad_2, stride_2);
    reject_if(input_dim_2 < 1 || kernel_dim_2 < 1 || stride_2 < 1 || out_channels < 1,
              "conv_transpose_1d_layer: length %i, kernel %i, stride %i, %i channels must be positive", input_dim_2,
              kernel_dim_2, stride_2, out_channels);
    line_count = 1;
    // Length of the line before cropping: 48 inputs with a 3-tap kernel at stride 2 reach 3 + 2 *
    // 47 = 97 values. With pad_2 = 1 and out_pad_2 = 1 the output keeps 97 + 1 - 2 = 96 of them.
    full_length = kernel_dim_2 + stride_2 * (input_dim_2 - 1);
    out_length = full_length + out_pad_2 - 2 * pad_2;
    // The crop must stay inside the full line: it starts pad_2 in and ends pad_2 - out_pad_2 early.
    reject_if(pad_2 < 0 || out_pad_2 > pad_2 || out_length < 1,
              "pad_2 is %i and out_pad_2 is %i, the output must lie inside the line of %i", pad_2, out_pad_2,
              full_length);
    full_line.reset(new float[line_count * full_length]);
}

// Each channel is upsampled with its own kernel and never mixes with the others. The special case
// needs length + 1 scratch values, and full_line has 2 * length + 1 for that shape.
void conv_transpose_1d_layer::forward(const float* input, float* output) {
    float* line = full_line.get();
    if (kernel_dim_2 == 3 && stride_2 == 2 && pad_2 == 1 && out_pad_2 == 1) {
        // The decoder's shape: even outputs take the middle tap, odd ones the outer taps of two inputs.
        neural_kernels::upsample_lines(input, input_dim_2, out_channels, weights, line, output);
        return;
    }
    for (int32_t c = 0; c < out_channels; ++c) {
        const float* w = weights + c * kernel_dim_2;
        const float* x = input + c * input_dim_2;
        // The line is shared by all channels and the loop below adds to it, so the previous
        // channel's values must go first.
        dsp_zero_f32(line, line_count * full_length);
        for (int32_t k = 0; k < input_dim_2; ++k) {
            // Neighbouring inputs overlap when the kernel is longer than the stride. With 3 taps
            // at stride 2, x[0] covers places 0 to 2 and x[1] covers 2 to 4, so line[2] = w[2] *
            // x[0] + w[0] * x[1]. After a crop of 1 this is output 1, as in the special case.
            for (int32_t l = 0; l < kernel_dim_2; ++l) line[k * stride_2 + l] = line[k * stride_2 + l] + w[l] * x[k];
        }
        dsp_copy_f32(line + pad_2, output + c * out_length, out_length);
    }
}

// --- layer_norm

layer_norm::layer_norm(const float* gamma_, const float* beta_)
    : gamma(gamma_), beta(beta_), centred(make_float_buffer(size)), squares(make_float_buffer(size)) {}

// Centres the input, divides by its standard deviation, then applies gamma and beta per element.
// The input is last read before the output is first written, so both may be the same array.
void layer_norm::forward(const float* input, float* output) {
    const float mean = dsp_mean_f32(input, size);
    dsp_sub_const_f32(input, centred.get(), mean, size);
    dsp_sqr_f32(centred.get(), squares.get(), size);
    // The small constant inside the root keeps sigma above 0 when all inputs are equal.
    const float sigma = std::sqrt(dsp_mean_f32(squares.get(), size) + 0.0000001f);
    dsp_div_const_f32(centred.get(), output, sigma, size);
    dsp_mul_f32_inplace(gamma, output, size);
    dsp_add_f32_inplace(beta, output, size);
}

// --- lstm_layer

lstm_layer::lstm_layer(const float* bias_, const float* W_ih_, const float* W_hh_, int32_t input_size_,
                       int32_t hidden_size_)
    : bias(bias_), W_ih(W_ih_), W_hh(W_hh_), input_size(input_size_), hidden_size(hidden_size_) {
    // The four gates share one array of gate_count values, so a gate holds at most gate_count / 4.
    reject_if(input_size < 1 || hidden_size < 1 || hidden_size > gate_count / 4,
              "lstm_layer: input size %i and hidden size %i must be positive, the hidden size at most %i", input_size,
              hidden_size, gate_count / 4);
    // The trailing brackets zero both arrays, so the first step starts from an empty state.
    hidden_state.reset(new float[hidden_size]());
    cell_state.reset(new float[hidden_size]());
    for (auto* buffer : {&forget_gate, &input_gate, &cell_candidate, &output_gate}) {
        *buffer = make_float_buffer(gate_count / 4);
    }
    for (auto* buffer : {&input_products, &hidden_products, &gates}) *buffer = make_float_buffer(gate_count);
}

// Computes all four gate sums in one array, then splits it at 0, h, 2h and 3h into input gate,
// forget gate, candidate and output gate. Each weight row is gate_count long, one row per input or
// hidden value. Hidden and cell state stay in the object for the next call.
void lstm_layer::forward(const float* input, float* output) {
    const int32_t h = hidden_size;
    // dense_forward adds to its output when it gets no bias, so both product buffers must be
    // cleared on each step.
    dsp_zero_f32(input_products.get(), gate_count);
    dsp_zero_f32(hidden_products.get(), gate_count);
    dense_forward(input, input_size, input_products.get(), gate_count, nullptr, W_ih, nullptr);
    dense_forward(hidden_state.get(), h, hidden_products.get(), gate_count, nullptr, W_hh, nullptr);
    dsp_add_f32(input_products.get(), hidden_products.get(), gates.get(), gate_count);
    dsp_add_f32_inplace(bias, gates.get(), gate_count);
    sigmoid(gates.get(), input_gate.get(), h);
    sigmoid(gates.get() + h, forget_gate.get(), h);
    dsp_tanh_f32(gates.get() + 2 * h, cell_candidate.get(), h);
    sigmoid(gates.get() + 3 * h, output_gate.get(), h);
    // The new cell is input gate * candidate + forget gate * old cell: 0.5 * 0.8 + 0.9 * 1.0 =
    // 1.3. Both products must be in place before the sum.
    dsp_mul_f32_inplace(input_gate.get(), cell_candidate.get(), h);
    dsp_mul_f32_inplace(forget_gate.get(), cell_state.get(), h);
    dsp_add_f32_inplace(cell_candidate.get(), cell_state.get(), h);
    // The candidate has already gone into the cell, so its buffer is reused for the tanh of the
    // cell and the cell itself stays unsquashed for the next step.
    dsp_tanh_f32(cell_state.get(), cell_candidate.get(), h);
    dsp_mul_f32(cell_candidate.get(), output_gate.get(), hidden_state.get(), h);
    dsp_copy_f32(hidden_state.get(), output, h);
}

// --- dense layers

dense_layer::dense_layer(const float* bias_, const float* weights_, int32_t input_size_, int32_t output_size_)
    : bias(bias_), weights(weights_), input_size(input_size_), output_size(output_size_),
      scratch(make_float_buffer(512)) {}

// Starts from the bias, so earlier output contents do not matter.
void dense_layer::forward(const float* input, float* output) {
    dense_forward(input, input_size, output, output_size, scratch.get(), weights, bias);
}

dense_layer_no_bias::dense_layer_no_bias(const float* weights_, int32_t input_size_, int32_t output_size_)
    : weights(weights_), input_size(input_size_), output_size(output_size_), scratch(make_float_buffer(512)) {}

void dense_layer_no_bias::forward(const float* input, float* output) {
    dense_forward(input, input_size, output, output_size, scratch.get(), weights, nullptr);
}
