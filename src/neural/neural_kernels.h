#pragma once
// Vector kernels of the network's hot loops (1x1 convolutions, grouped linear layers, recurrent
// matrix-vector products), dispatched at run time to the best instruction set of the processor.
//
// Every compiled target returns bit-identical results: multiplies and adds are never fused, the
// row accumulation works lane by lane in a fixed order, and the dot products sum into 16 fixed
// partial sums (element j goes to partial j mod 16) that are reduced in one fixed tree, whatever
// the vector width. The *_reference functions are the plain scalar definitions.

namespace neural_kernels {

// acc[j] += coefficients[i] * rows[i * row_stride + j] for i = 0 .. count-1 in turn, j < length.
void accumulate_rows(const float* rows, int row_stride, const float* coefficients, int count, int length,
                     float* acc);
void accumulate_rows_reference(const float* rows, int row_stride, const float* coefficients, int count,
                               int length, float* acc);

// accumulate_rows over the rows whose coefficient is not equal to 0 (a NaN counts as not equal): the
// rows left out only add products of +-0, so the sums are those of accumulate_rows when the weights
// are finite and no acc[j] starts at -0, and their weights are not read. `scratch` holds count ints.
void accumulate_nonzero_rows(const float* rows, int row_stride, const float* coefficients, int count, int length,
                             float* acc, int* scratch);

// accumulate_rows for several coefficient sets over the same rows (a 1 x 1 convolution):
// out[o * out_stride + j] += weights[o * weight_stride + i] * rows[i * row_stride + j], i in turn.
void combine_rows(const float* weights, int weight_stride, int outputs, const float* rows, int row_stride, int count,
                  int length, float* out, int out_stride);
void combine_rows_reference(const float* weights, int weight_stride, int outputs, const float* rows, int row_stride,
                            int count, int length, float* out, int out_stride);

// The general form of combine_rows: out[o * out_stride + j] = E_o(a) with
//   a = start + sum over i < count, in turn, of weights[o * weight_stride + i] * row_i[j],
// start = +0 when from_zero is set, else the present out value; row_i = row_pointers[i] with a
// pointer table, else rows + i * row_stride; E_o(a) = (a - mean[o]) * scale[o] + shift[o], then 0
// where that is below 0 when rectify is set (-0 and NaN pass), or E_o(a) = a when scale is null.
struct combine_job {
    const float* weights = nullptr;
    int weight_stride = 0, outputs = 0;
    const float* rows = nullptr;
    int row_stride = 0;
    const float* const* row_pointers = nullptr;
    int count = 0;
    float* out = nullptr;
    int out_stride = 0;
    bool from_zero = false;
    const float* mean = nullptr;
    const float* scale = nullptr;
    const float* shift = nullptr;
    bool rectify = false;
};
void combine(const combine_job& job, int length);

// A grouped convolution whose kernel spans `rows` rows of each input channel: for each output channel
// co < outputs of group g = co / out_per_group, the row out + co * out_cols gets convolve_rows_reference
// over the group's in_per_group input channels (from input + g * in_per_group * channel_stride) with
// the channel's weights (from weights + co * in_per_group * rows * kernel_cols). With from_zero the rows
// start from +0 instead of their present contents, which are not read.
void convolve_layer(const float* input, int channel_stride, int row_stride, int rows, const float* weights,
                    int kernel_cols, int in_per_group, int stride, int out_cols, int outputs, int out_per_group,
                    float* out, bool from_zero = false);
// One output row of such a convolution:
// out[x] += s[x] with s[x] = sum over channel i < channels, row r < rows, kernel column c < kernel_cols
// (in that order, the sum of each channel starting from 0 and added to out in turn) of
// weights[(i * rows + r) * kernel_cols + c] * input[i * channel_stride + r * row_stride + x * stride + c].
void convolve_rows_reference(const float* input, int channel_stride, int row_stride, int rows, const float* weights,
                             int kernel_cols, int channels, int stride, int out_cols, float* out);

// Transposed convolution of one line x[0 .. length) with the 3-tap kernel w at stride 2, cropped by
// one at the start: out[2k] = 0 + w[1] x[k] and out[2k + 1] = (0 + w[2] x[k]) + w[0] x[k + 1], with
// x[length] = 0. upsample_lines does it for `channels` lines of input (channel c at c * length, kernel
// at weights + 3c, output at 2c * length); `line` holds length + 1 values of scratch.
void upsample_lines(const float* input, int length, int channels, const float* weights, float* line, float* output);
void upsample_line_reference(const float* x, int length, const float* w, float* out);

// y[i] = sum over j < cols of matrix[i * row_stride + j] * x[j], for i < rows.
void matrix_vector(const float* matrix, int rows, int cols, int row_stride, const float* x, float* y);
void matrix_vector_reference(const float* matrix, int rows, int cols, int row_stride, const float* x,
                             float* y);
// matrix_vector of x_a into y_a and of x_b into y_b, the same bits, in one pass over the matrix. The
// outputs must not overlap the inputs.
void matrix_vector_pair(const float* matrix, int rows, int cols, int row_stride, const float* x_a, const float* x_b,
                        float* y_a, float* y_b);

// Per channel c < channels of `count` values: output = (input - mean[c]) * scale[c] + shift[c], then 0
// where that is below 0 when `rectify` is set (-0 and NaN pass). In place allowed.
void shift_scale(const float* input, float* output, int channels, int count, const float* mean, const float* scale,
                 const float* shift, bool rectify);

// The 480-point transform from its interleaved sub-transforms: for k < count,
//   X[k] = sum over p < subs, in turn from +0, of T[p][k] * S[p][k mod size]   (complex products)
// with T[p] at twiddle_re/im + p * twiddle_stride and S[p] interleaved (re, im) at spectra + 2 p size.
// Each product is (tr sr - ti si) + i (tr si + ti sr), every product rounded on its own. `size` must be
// a multiple of 16. combine_sub_spectra writes X[k] * scale interleaved to out[2k], out[2k + 1];
// combine_sub_spectra_real writes Re X[k] * window[k] to out[k].
void combine_sub_spectra(const float* twiddle_re, const float* twiddle_im, int twiddle_stride, const float* spectra,
                         int subs, int size, int count, float scale, float* out);
void combine_sub_spectra_real(const float* twiddle_re, const float* twiddle_im, int twiddle_stride,
                              const float* spectra, int subs, int size, int count, const float* window, float* out);
void combine_sub_spectra_reference(const float* twiddle_re, const float* twiddle_im, int twiddle_stride,
                                   const float* spectra, int subs, int size, int count, float* out_re, float* out_im);

// src is rows x cols, dst becomes cols x rows: dst[c * rows + r] = src[r * cols + c]. Distinct buffers.
void transpose(const float* src, float* dst, int rows, int cols);

// Name of the instruction set the kernels run on.
const char* target_name();

// Number of partial sums of matrix_vector's dot products.
constexpr int dot_partials = 16;

}  // namespace neural_kernels
