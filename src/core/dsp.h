#pragma once
// The vector operations layer: allocation, copying, element-wise arithmetic, levels, statistics,
// complex samples and channel layout on flat arrays.
//
// Conventions:
//  - Sources come first, then the destination, then the length: (src, dst, len), (a, b, dst, len).
//  - In-place two-array forms take the source, then the array read and overwritten: (src, srcdst, len).
//  - A constant follows the array in in-place forms (srcdst, val, len) and the destination in
//    out-of-place forms (src, dst, val, len).
//  - Operand roles: (a, b, dst) computes a + b, a * b, a / b, a^b and max(a, b), but b - a for
//    subtraction. In-place forms compute srcdst + src, srcdst - src, srcdst * src, srcdst / src.
//  - Multiply-accumulate forms (src, val, srcdst, ignored, len) ignore their fourth argument.
//  - A null required pointer or a length of 0 or less writes nothing.
// Members that return int return a status (see dsp_status); no caller needs to test it.
#include <cstdint>

struct dsp_complex {
    float re;
    float im;
};

// Status values of the members that return int.
enum dsp_status : int {
    DSP_OK = 0,
    DSP_ERR_NULL = -8,          // a required pointer is null; nothing written
    DSP_ERR_SIZE = -6,          // length 0 or less (Hann window: less than 3); nothing written
    DSP_ERR_DIV_BY_ZERO = -10,  // division by a constant 0; nothing written
    DSP_WARN_DIV_BY_ZERO = 2,   // some divisor element was 0; every result written
    DSP_WARN_SQRT_NEGATIVE = 3, // square root of a negative element; every result written
};

// --- memory: 64-byte aligned, null for len <= 0, for 2 GiB or more, or when the heap is exhausted
float* dsp_malloc_f32(int len);
int16_t* dsp_malloc_s16(int len);
dsp_complex* dsp_malloc_c32(int len);
void dsp_free(void* p);

// Owns an array from the dsp_malloc_* family, e.g. std::unique_ptr<float[], dsp_deleter>.
struct dsp_deleter {
    void operator()(void* p) const noexcept { dsp_free(p); }
};

// Test hook: while a gate is set, every dsp_malloc_* call with a positive length asks it first and
// fails (returns null) when it answers false, as if the heap were exhausted. No gate is set by
// default; the check costs one relaxed atomic load per allocation, and frames never allocate.
using dsp_allocation_gate = bool (*)();
void dsp_set_allocation_gate(dsp_allocation_gate gate);

// Selects the processor-specific code of the vector kernels now rather than on their first use;
// returns the name of the instruction-set target chosen. Safe to call from several threads.
const char* dsp_select_processor_code();

// --- copy, move, fill
int dsp_copy_f32(const float* src, float* dst, int len);
int dsp_copy_s16(const int16_t* src, int16_t* dst, int len);
int dsp_move_f32(const float* src, float* dst, int len);
int dsp_move_c32(const dsp_complex* src, dsp_complex* dst, int len);
int dsp_set_f32(float* dst, float val, int len);
int dsp_set_c32(dsp_complex* dst, dsp_complex val, int len);
int dsp_zero_f32(float* dst, int len);
int dsp_zero_s16(int16_t* dst, int len);
int dsp_zero_c32(dsp_complex* dst, int len);
int dsp_zero_f64(double* dst, int len);
void dsp_shift_left_f32(float* buf, int shift, int len); // requires 0 <= shift <= len
void dsp_shift_left_c32(dsp_complex* buf, int shift, int len);
int dsp_window_hann_f32_inplace(float* buf, int len);

// --- channel layout (planar: channel c of len samples starts at c * len)
void dsp_channel_pointers(float* base, float** ptrs, int channel_len, int channels);
void dsp_gather_channels(const float* const* ptrs, float* dst, int len, int channels);
int dsp_downmix_stereo(float* buf, float gain, int len);
int dsp_upmix_mono(float* buf, float gain, int len);
int dsp_scale_to_s16_range(float* buf, int len);
int dsp_scale_from_s16_range(float* buf, int len);
int dsp_convert_f32_s16(const float* src, int16_t* dst, int len);
int dsp_convert_s16_f32(const int16_t* src, float* dst, int len);
int dsp_convert_f32_f64(const float* src, double* dst, int len);
int dsp_convert_f64_f32(const double* src, float* dst, int len);
void dsp_deinterleave_s16_f32(const int16_t* src, float* dst, int len);
void dsp_deinterleave_f32(const float* src, float* dst, int len);
void dsp_deinterleave_f64_f32(const double* src, float* dst, int len);
void dsp_interleave_f32_s16(const float* src, int16_t* dst, int len);
void dsp_interleave_f32(const float* src, float* dst, int len);
void dsp_interleave_f32_f64(const float* src, double* dst, int len);

// --- arithmetic
int dsp_add_f32(const float* a, const float* b, float* dst, int len);
int dsp_add_c32(const dsp_complex* a, const dsp_complex* b, dsp_complex* dst, int len);
int dsp_add_f32_inplace(const float* src, float* srcdst, int len);
int dsp_add_c32_inplace(const dsp_complex* src, dsp_complex* srcdst, int len);
int dsp_add_const_f32_inplace(float* srcdst, float val, int len);
int dsp_sub_f32(const float* a, const float* b, float* dst, int len); // dst = b - a
int dsp_sub_c32(const dsp_complex* a, const dsp_complex* b, dsp_complex* dst, int len); // dst = b - a
int dsp_sub_const_f32(const float* src, float* dst, float val, int len);
int dsp_sub_f32_inplace(const float* src, float* srcdst, int len);
int dsp_sub_c32_inplace(const dsp_complex* src, dsp_complex* srcdst, int len);
int dsp_sub_const_f32_inplace(float* srcdst, float val, int len);
int dsp_mul_f32(const float* a, const float* b, float* dst, int len);
int dsp_mul_c32(const dsp_complex* a, const dsp_complex* b, dsp_complex* dst, int len);
int dsp_mul_const_f32(const float* src, float* dst, float val, int len);
int dsp_mul_const_c32(const dsp_complex* src, dsp_complex* dst, dsp_complex val, int len);
int dsp_mul_f32_inplace(const float* src, float* srcdst, int len);
int dsp_mul_c32_inplace(const dsp_complex* src, dsp_complex* srcdst, int len);
int dsp_mul_const_f32_inplace(float* srcdst, float val, int len);
int dsp_mul_const_c32_inplace(dsp_complex* srcdst, dsp_complex val, int len);
int dsp_div_f32(const float* a, const float* b, float* dst, int len); // dst = a / b
int dsp_div_c32(const dsp_complex* a, const dsp_complex* b, dsp_complex* dst, int len);
int dsp_div_c32_inplace(const dsp_complex* src, dsp_complex* srcdst, int len); // srcdst / src
int dsp_div_const_f32_inplace(float* srcdst, float val, int len);
int dsp_div_const_c32_inplace(dsp_complex* srcdst, dsp_complex val, int len);
int dsp_div_const_f32(const float* src, float* dst, float val, int len);
int dsp_div_const_c32(const dsp_complex* src, dsp_complex* dst, dsp_complex val, int len);
int dsp_div_const_rev_f32(const float* src, float* dst, float val, int len); // dst = val / src
int dsp_add_product_const_f32(const float* src, float val, float* srcdst, const float* ignored, int len);
int dsp_add_product_c32(const dsp_complex* a, const dsp_complex* b, dsp_complex* srcdst,
                        const dsp_complex* ignored, int len);
int dsp_dot_product_f32(const float* a, const float* b, float* result, int len);

// --- element-wise math
int dsp_abs_f32(const float* src, float* dst, int len);
int dsp_sqr_f32(const float* src, float* dst, int len);
int dsp_sqr_f32_inplace(float* buf, int len);
int dsp_sqrt_f32_inplace(float* buf, int len);
int dsp_log10_f32(const float* src, float* dst, int len);
int dsp_log10_f32_inplace(float* buf, int len);
int dsp_pow_f32(const float* a, const float* b, float* dst, int len);
int dsp_pow_base_f32(const float* src, float* dst, float base, int len);
int dsp_pow_base_f32_inplace(float* buf, float base, int len);
int dsp_sincos_f32(const float* src, float* dst_sin, float* dst_cos, int len);
int dsp_tanh_f32(const float* src, float* dst, int len);

// --- levels in dB (composites: each step rounds to float in the destination)
int dsp_abs_db_f32(const float* src, float* dst, int len);
int dsp_amplitude_to_db_f32(const float* src, float* dst, int len);
int dsp_magnitude_db_c32(const dsp_complex* src, float* dst, int len);
void dsp_db_to_amplitude_f32(const float* src, float* dst, int len);
void dsp_db_to_amplitude_f32_inplace(float* buf, int len);
void dsp_power_to_db_f32_inplace(float* buf, int len);
void dsp_db_to_power_f32_inplace(float* buf, int len);
void dsp_power_spectrum_db(const dsp_complex* src, float* dst, int len);

// --- statistics (callers pass a non-null array and a positive length)
float dsp_mean_f32(const float* src, int len);
float dsp_max_f32(const float* src, int len);
float dsp_min_f32(const float* src, int len);
int dsp_max_elementwise_f32(const float* a, const float* b, float* dst, int len);

// --- complex samples
int dsp_real_to_complex(const float* re, const float* im, dsp_complex* dst, int len);
int dsp_complex_to_real(const dsp_complex* src, float* re, float* im, int len);
int dsp_real_part(const dsp_complex* src, float* dst, int len);
int dsp_imag_part(const dsp_complex* src, float* dst, int len);
int dsp_magnitude_c32(const dsp_complex* src, float* dst, int len);
int dsp_magnitude_f32(const float* re, const float* im, float* dst, int len);
int dsp_phase_c32(const dsp_complex* src, float* dst, int len);
int dsp_polar_to_complex(const float* mag, const float* phase, dsp_complex* dst, int len);
void dsp_guard_zero_c32(dsp_complex* buf, int len);
void dsp_mirror_conjugate_c32(dsp_complex* buf, int n);
