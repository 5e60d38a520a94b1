#include "core/dsp.h"

#include "core/dsp_kernels.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numbers>

namespace {

constexpr size_t alignment = 64;
constexpr long long max_allocation_bytes = 2147483576LL;

// 3.0518e-05: the s16 scaling of the recurrent suppressor's input path (slightly above 2^-15).
constexpr float s16_scale_down = 3.0518e-05f;

std::atomic<dsp_allocation_gate> allocation_gate{nullptr};

void* aligned_array(int len, size_t element_size) {
    if (len <= 0) return nullptr;
    if (const dsp_allocation_gate gate = allocation_gate.load(std::memory_order_relaxed); gate != nullptr && !gate())
        return nullptr;
    const long long bytes = static_cast<long long>(len) * static_cast<long long>(element_size);
    if (bytes >= max_allocation_bytes) return nullptr;
    const size_t rounded = (static_cast<size_t>(bytes) + alignment - 1) / alignment * alignment;
    return std::aligned_alloc(alignment, rounded);
}

// Status of the argument checks: null pointers first, then the length.
inline int check(bool pointers_valid, int len) {
    if (!pointers_valid) return DSP_ERR_NULL;
    if (len <= 0) return DSP_ERR_SIZE;
    return DSP_OK;
}

inline float* as_floats(dsp_complex* p) { return reinterpret_cast<float*>(p); }
inline const float* as_floats(const dsp_complex* p) { return reinterpret_cast<const float*>(p); }

inline dsp_complex complex_mul(dsp_complex a, dsp_complex b) {
    const float rr = a.re * b.re, ii = a.im * b.im, ri = a.re * b.im, ir = a.im * b.re;
    return {rr - ii, ri + ir};
}

// a / b as a times the conjugate of b over |b|^2; a zero divisor gives NaN parts.
inline dsp_complex complex_div(dsp_complex a, dsp_complex b) {
    const float norm = b.re * b.re + b.im * b.im;
    const float re = a.re * b.re + a.im * b.im;
    const float im = a.im * b.re - a.re * b.im;
    return {re / norm, im / norm};
}

inline bool is_zero(dsp_complex v) { return v.re == 0.0f && v.im == 0.0f; }

// Truncation toward zero as the x86 conversion does it: out of range and NaN give INT32_MIN.
inline int32_t truncate_to_i32(float v) {
    if (!(v > -2147483904.0f && v < 2147483648.0f)) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

} // namespace

// ---------------------------------------------------------------- memory

float* dsp_malloc_f32(int len) { return static_cast<float*>(aligned_array(len, sizeof(float))); }
int16_t* dsp_malloc_s16(int len) { return static_cast<int16_t*>(aligned_array(len, sizeof(int16_t))); }
dsp_complex* dsp_malloc_c32(int len) { return static_cast<dsp_complex*>(aligned_array(len, sizeof(dsp_complex))); }
void dsp_free(void* p) { std::free(p); }
void dsp_set_allocation_gate(dsp_allocation_gate gate) { allocation_gate.store(gate, std::memory_order_relaxed); }

const char* dsp_select_processor_code() { return dsp_kernels::active_target_name(); }

// ---------------------------------------------------------------- copy, move, fill

int dsp_copy_f32(const float* src, float* dst, int len) {
    if (int s = check(src && dst, len)) return s;
    std::memcpy(dst, src, static_cast<size_t>(len) * sizeof(float));
    return DSP_OK;
}

int dsp_copy_s16(const int16_t* src, int16_t* dst, int len) {
    if (int s = check(src && dst, len)) return s;
    std::memcpy(dst, src, static_cast<size_t>(len) * sizeof(int16_t));
    return DSP_OK;
}

int dsp_move_f32(const float* src, float* dst, int len) {
    if (int s = check(src && dst, len)) return s;
    std::memmove(dst, src, static_cast<size_t>(len) * sizeof(float));
    return DSP_OK;
}

int dsp_move_c32(const dsp_complex* src, dsp_complex* dst, int len) {
    if (int s = check(src && dst, len)) return s;
    std::memmove(dst, src, static_cast<size_t>(len) * sizeof(dsp_complex));
    return DSP_OK;
}

int dsp_set_f32(float* dst, float val, int len) {
    if (int s = check(dst, len)) return s;
    for (int i = 0; i < len; ++i) dst[i] = val;
    return DSP_OK;
}

int dsp_set_c32(dsp_complex* dst, dsp_complex val, int len) {
    if (int s = check(dst, len)) return s;
    for (int i = 0; i < len; ++i) dst[i] = val;
    return DSP_OK;
}

int dsp_zero_f32(float* dst, int len) { return dsp_set_f32(dst, 0.0f, len); }

int dsp_zero_s16(int16_t* dst, int len) {
    if (int s = check(dst, len)) return s;
    for (int i = 0; i < len; ++i) dst[i] = 0;
    return DSP_OK;
}

int dsp_zero_c32(dsp_complex* dst, int len) { return dsp_set_c32(dst, {0.0f, 0.0f}, len); }

int dsp_zero_f64(double* dst, int len) {
    if (int s = check(dst, len)) return s;
    for (int i = 0; i < len; ++i) dst[i] = 0.0;
    return DSP_OK;
}

void dsp_shift_left_f32(float* buf, int shift, int len) {
    dsp_move_f32(buf + shift, buf, len - shift);
    dsp_zero_f32(buf + (len - shift), shift);
}

void dsp_shift_left_c32(dsp_complex* buf, int shift, int len) {
    dsp_move_c32(buf + shift, buf, len - shift);
    dsp_zero_c32(buf + (len - shift), shift);
}

int dsp_window_hann_f32_inplace(float* buf, int len) {
    if (!buf) return DSP_ERR_NULL;
    if (len < 3) return DSP_ERR_SIZE;
    // Symmetric window of period len - 1: both ends are exact zeros.
    const double step = 2.0 * std::numbers::pi / static_cast<double>(len - 1);
    for (int n = 0; n < len; ++n) {
        const float factor = static_cast<float>(0.5 - 0.5 * std::cos(step * n));
        buf[n] = buf[n] * factor;
    }
    return DSP_OK;
}

// ---------------------------------------------------------------- channel layout

void dsp_channel_pointers(float* base, float** ptrs, int channel_len, int channels) {
    if (!base || !ptrs) return;
    for (int c = 0; c < channels; ++c) ptrs[c] = base + static_cast<long long>(c) * channel_len;
}

void dsp_gather_channels(const float* const* ptrs, float* dst, int len, int channels) {
    if (!ptrs || !dst) return;
    for (int c = 0; c < channels; ++c) dsp_copy_f32(ptrs[c], dst + static_cast<long long>(c) * len, len);
}

int dsp_downmix_stereo(float* buf, float gain, int len) {
    if (int s = check(buf, len)) return s;
    dsp_add_f32_inplace(buf + len, buf, len);
    return dsp_mul_const_f32_inplace(buf, gain, len);
}

int dsp_upmix_mono(float* buf, float gain, int len) {
    if (int s = check(buf, len)) return s;
    dsp_copy_f32(buf, buf + len, len);
    return dsp_mul_const_f32_inplace(buf, gain, 2 * len);
}

int dsp_scale_to_s16_range(float* buf, int len) { return dsp_mul_const_f32_inplace(buf, 32768.0f, len); }

int dsp_scale_from_s16_range(float* buf, int len) { return dsp_mul_const_f32_inplace(buf, s16_scale_down, len); }

int dsp_convert_f32_s16(const float* src, int16_t* dst, int len) {
    if (int s = check(src && dst, len)) return s;
    for (int i = 0; i < len; ++i) {
        const float v = src[i] * 32768.0f;
        if (std::isnan(v)) {
            dst[i] = 0;
        } else if (v >= 32767.0f) {
            dst[i] = 32767;
        } else if (v <= -32768.0f) {
            dst[i] = -32768;
        } else {
            dst[i] = static_cast<int16_t>(std::nearbyint(v)); // ties to even in the default rounding mode
        }
    }
    return DSP_OK;
}

int dsp_convert_s16_f32(const int16_t* src, float* dst, int len) {
    if (int s = check(src && dst, len)) return s;
    for (int i = 0; i < len; ++i) dst[i] = static_cast<float>(src[i]) * (1.0f / 32768.0f);
    return DSP_OK;
}

int dsp_convert_f32_f64(const float* src, double* dst, int len) {
    if (int s = check(src && dst, len)) return s;
    for (int i = 0; i < len; ++i) dst[i] = static_cast<double>(src[i]);
    return DSP_OK;
}

int dsp_convert_f64_f32(const double* src, float* dst, int len) {
    if (int s = check(src && dst, len)) return s;
    for (int i = 0; i < len; ++i) dst[i] = static_cast<float>(src[i]);
    return DSP_OK;
}

void dsp_deinterleave_s16_f32(const int16_t* src, float* dst, int len) {
    if (check(src && dst, len)) return;
    for (int i = 0; i < len; ++i) {
        dst[i] = static_cast<float>(src[2 * i]) * s16_scale_down;
        dst[len + i] = static_cast<float>(src[2 * i + 1]) * s16_scale_down;
    }
}

void dsp_deinterleave_f32(const float* src, float* dst, int len) {
    if (check(src && dst, len)) return;
    for (int i = 0; i < len; ++i) {
        dst[i] = src[2 * i];
        dst[len + i] = src[2 * i + 1];
    }
}

void dsp_deinterleave_f64_f32(const double* src, float* dst, int len) {
    if (check(src && dst, len)) return;
    for (int i = 0; i < len; ++i) {
        dst[i] = static_cast<float>(src[2 * i]);
        dst[len + i] = static_cast<float>(src[2 * i + 1]);
    }
}

void dsp_interleave_f32_s16(const float* src, int16_t* dst, int len) {
    if (check(src && dst, len)) return;
    // Truncation toward zero, then the low 16 bits: no rounding, no saturation (1.0 wraps to -32768).
    for (int i = 0; i < len; ++i) {
        dst[2 * i] = static_cast<int16_t>(truncate_to_i32(src[i] * 32768.0f));
        dst[2 * i + 1] = static_cast<int16_t>(truncate_to_i32(src[len + i] * 32768.0f));
    }
}

void dsp_interleave_f32(const float* src, float* dst, int len) {
    if (check(src && dst, len)) return;
    for (int i = 0; i < len; ++i) {
        dst[2 * i] = src[i];
        dst[2 * i + 1] = src[len + i];
    }
}

void dsp_interleave_f32_f64(const float* src, double* dst, int len) {
    if (check(src && dst, len)) return;
    for (int i = 0; i < len; ++i) {
        dst[2 * i] = static_cast<double>(src[i]);
        dst[2 * i + 1] = static_cast<double>(src[len + i]);
    }
}

// ---------------------------------------------------------------- arithmetic

int dsp_add_f32(const float* a, const float* b, float* dst, int len) {
    if (int s = check(a && b && dst, len)) return s;
    dsp_kernels::add(a, b, dst, len);
    return DSP_OK;
}

int dsp_add_c32(const dsp_complex* a, const dsp_complex* b, dsp_complex* dst, int len) {
    if (int s = check(a && b && dst, len)) return s;
    dsp_kernels::add(as_floats(a), as_floats(b), as_floats(dst), 2 * len);
    return DSP_OK;
}

int dsp_add_f32_inplace(const float* src, float* srcdst, int len) { return dsp_add_f32(srcdst, src, srcdst, len); }

int dsp_add_c32_inplace(const dsp_complex* src, dsp_complex* srcdst, int len) {
    return dsp_add_c32(srcdst, src, srcdst, len);
}

int dsp_add_const_f32_inplace(float* srcdst, float val, int len) {
    if (int s = check(srcdst, len)) return s;
    if (val == 0.0f) return DSP_OK;
    for (int i = 0; i < len; ++i) srcdst[i] = srcdst[i] + val;
    return DSP_OK;
}

int dsp_sub_f32(const float* a, const float* b, float* dst, int len) {
    if (int s = check(a && b && dst, len)) return s;
    for (int i = 0; i < len; ++i) dst[i] = b[i] - a[i];
    return DSP_OK;
}

int dsp_sub_c32(const dsp_complex* a, const dsp_complex* b, dsp_complex* dst, int len) {
    if (int s = check(a && b && dst, len)) return s;
    for (int i = 0; i < len; ++i) dst[i] = {b[i].re - a[i].re, b[i].im - a[i].im};
    return DSP_OK;
}

int dsp_sub_const_f32(const float* src, float* dst, float val, int len) {
    if (int s = check(src && dst, len)) return s;
    if (val == 0.0f) return dsp_copy_f32(src, dst, len);
    for (int i = 0; i < len; ++i) dst[i] = src[i] - val;
    return DSP_OK;
}

int dsp_sub_f32_inplace(const float* src, float* srcdst, int len) { return dsp_sub_f32(src, srcdst, srcdst, len); }

int dsp_sub_c32_inplace(const dsp_complex* src, dsp_complex* srcdst, int len) {
    return dsp_sub_c32(src, srcdst, srcdst, len);
}

int dsp_sub_const_f32_inplace(float* srcdst, float val, int len) {
    if (int s = check(srcdst, len)) return s;
    if (val == 0.0f) return DSP_OK;
    for (int i = 0; i < len; ++i) srcdst[i] = srcdst[i] - val;
    return DSP_OK;
}

int dsp_mul_f32(const float* a, const float* b, float* dst, int len) {
    if (int s = check(a && b && dst, len)) return s;
    dsp_kernels::mul(a, b, dst, len);
    return DSP_OK;
}

int dsp_mul_c32(const dsp_complex* a, const dsp_complex* b, dsp_complex* dst, int len) {
    if (int s = check(a && b && dst, len)) return s;
    dsp_kernels::mul_complex(as_floats(a), as_floats(b), as_floats(dst), len);
    return DSP_OK;
}

int dsp_mul_const_f32(const float* src, float* dst, float val, int len) {
    if (int s = check(src && dst, len)) return s;
    if (val == 1.0f) return dsp_copy_f32(src, dst, len);
    if (val == 0.0f) return dsp_zero_f32(dst, len); // exact zeros, also for infinite and NaN input
    dsp_kernels::scale(src, val, dst, len);
    return DSP_OK;
}

int dsp_mul_const_c32(const dsp_complex* src, dsp_complex* dst, dsp_complex val, int len) {
    if (int s = check(src && dst, len)) return s;
    for (int i = 0; i < len; ++i) dst[i] = complex_mul(src[i], val);
    return DSP_OK;
}

int dsp_mul_f32_inplace(const float* src, float* srcdst, int len) { return dsp_mul_f32(srcdst, src, srcdst, len); }

int dsp_mul_c32_inplace(const dsp_complex* src, dsp_complex* srcdst, int len) {
    return dsp_mul_c32(srcdst, src, srcdst, len);
}

int dsp_mul_const_f32_inplace(float* srcdst, float val, int len) {
    if (int s = check(srcdst, len)) return s;
    if (val == 1.0f) return DSP_OK;
    if (val == 0.0f) return dsp_zero_f32(srcdst, len);
    dsp_kernels::scale(srcdst, val, srcdst, len);
    return DSP_OK;
}

int dsp_mul_const_c32_inplace(dsp_complex* srcdst, dsp_complex val, int len) {
    return dsp_mul_const_c32(srcdst, srcdst, val, len);
}

int dsp_div_f32(const float* a, const float* b, float* dst, int len) {
    if (int s = check(a && b && dst, len)) return s;
    int status = DSP_OK;
    for (int i = 0; i < len; ++i) {
        if (b[i] == 0.0f) status = DSP_WARN_DIV_BY_ZERO;
        dst[i] = a[i] / b[i];
    }
    return status;
}

int dsp_div_c32(const dsp_complex* a, const dsp_complex* b, dsp_complex* dst, int len) {
    if (int s = check(a && b && dst, len)) return s;
    int status = DSP_OK;
    for (int i = 0; i < len; ++i) {
        if (is_zero(b[i])) status = DSP_WARN_DIV_BY_ZERO;
        dst[i] = complex_div(a[i], b[i]);
    }
    return status;
}

int dsp_div_c32_inplace(const dsp_complex* src, dsp_complex* srcdst, int len) {
    return dsp_div_c32(srcdst, src, srcdst, len);
}

int dsp_div_const_f32(const float* src, float* dst, float val, int len) {
    if (int s = check(src && dst, len)) return s;
    if (val == 0.0f) return DSP_ERR_DIV_BY_ZERO;
    dsp_kernels::scale(src, 1.0f / val, dst, len);
    return DSP_OK;
}

int dsp_div_const_f32_inplace(float* srcdst, float val, int len) { return dsp_div_const_f32(srcdst, srcdst, val, len); }

int dsp_div_const_c32(const dsp_complex* src, dsp_complex* dst, dsp_complex val, int len) {
    if (int s = check(src && dst, len)) return s;
    if (is_zero(val)) return DSP_ERR_DIV_BY_ZERO;
    const float inverse_norm = 1.0f / (val.re * val.re + val.im * val.im);
    const dsp_complex factor = {val.re * inverse_norm, -val.im * inverse_norm};
    for (int i = 0; i < len; ++i) dst[i] = complex_mul(src[i], factor);
    return DSP_OK;
}

int dsp_div_const_c32_inplace(dsp_complex* srcdst, dsp_complex val, int len) {
    return dsp_div_const_c32(srcdst, srcdst, val, len);
}

int dsp_div_const_rev_f32(const float* src, float* dst, float val, int len) {
    if (int s = check(src && dst, len)) return s;
    int status = DSP_OK;
    for (int i = 0; i < len; ++i) {
        if (src[i] == 0.0f) status = DSP_WARN_DIV_BY_ZERO;
        dst[i] = val / src[i];
    }
    return status;
}

int dsp_add_product_const_f32(const float* src, float val, float* srcdst, const float* /*ignored*/, int len) {
    if (int s = check(src && srcdst, len)) return s;
    dsp_kernels::add_product_const(src, val, srcdst, len);
    return DSP_OK;
}

int dsp_add_product_c32(const dsp_complex* a, const dsp_complex* b, dsp_complex* srcdst,
                        const dsp_complex* /*ignored*/, int len) {
    if (int s = check(a && b && srcdst, len)) return s;
    dsp_kernels::add_product_complex(as_floats(a), as_floats(b), as_floats(srcdst), len);
    return DSP_OK;
}

int dsp_dot_product_f32(const float* a, const float* b, float* result, int len) {
    if (int s = check(a && b && result, len)) return s;
    *result = dsp_kernels::dot(a, b, len);
    return DSP_OK;
}

// ---------------------------------------------------------------- element-wise math

int dsp_abs_f32(const float* src, float* dst, int len) {
    if (int s = check(src && dst, len)) return s;
    for (int i = 0; i < len; ++i) dst[i] = std::fabs(src[i]);
    return DSP_OK;
}

int dsp_sqr_f32(const float* src, float* dst, int len) { return dsp_mul_f32(src, src, dst, len); }

int dsp_sqr_f32_inplace(float* buf, int len) { return dsp_mul_f32(buf, buf, buf, len); }

int dsp_sqrt_f32_inplace(float* buf, int len) {
    if (int s = check(buf, len)) return s;
    int status = DSP_OK;
    for (int i = 0; i < len; ++i) {
        if (buf[i] < 0.0f) status = DSP_WARN_SQRT_NEGATIVE;
        buf[i] = std::sqrt(buf[i]);
    }
    return status;
}

int dsp_log10_f32(const float* src, float* dst, int len) {
    if (int s = check(src && dst, len)) return s;
    dsp_kernels::log10(src, dst, len);
    return DSP_OK;
}

int dsp_log10_f32_inplace(float* buf, int len) { return dsp_log10_f32(buf, buf, len); }

int dsp_pow_f32(const float* a, const float* b, float* dst, int len) {
    if (int s = check(a && b && dst, len)) return s;
    dsp_kernels::pow(a, b, dst, len);
    return DSP_OK;
}

int dsp_pow_base_f32(const float* src, float* dst, float base, int len) {
    if (int s = check(src && dst, len)) return s;
    dsp_kernels::pow_base(src, base, dst, len);
    return DSP_OK;
}

int dsp_pow_base_f32_inplace(float* buf, float base, int len) { return dsp_pow_base_f32(buf, buf, base, len); }

int dsp_sincos_f32(const float* src, float* dst_sin, float* dst_cos, int len) {
    if (int s = check(src && dst_sin && dst_cos, len)) return s;
    for (int i = 0; i < len; ++i) {
        const float x = src[i]; // read first: a destination may alias the source
        dst_sin[i] = std::sin(x);
        dst_cos[i] = std::cos(x);
    }
    return DSP_OK;
}

int dsp_tanh_f32(const float* src, float* dst, int len) {
    if (int s = check(src && dst, len)) return s;
    dsp_kernels::tanh(src, dst, len);
    return DSP_OK;
}

// ---------------------------------------------------------------- levels in dB

int dsp_abs_db_f32(const float* src, float* dst, int len) {
    if (int s = dsp_abs_f32(src, dst, len)) return s;
    dsp_log10_f32_inplace(dst, len);
    return dsp_mul_const_f32_inplace(dst, 20.0f, len);
}

int dsp_amplitude_to_db_f32(const float* src, float* dst, int len) {
    if (int s = dsp_log10_f32(src, dst, len)) return s;
    return dsp_mul_const_f32_inplace(dst, 20.0f, len);
}

int dsp_magnitude_db_c32(const dsp_complex* src, float* dst, int len) {
    if (int s = dsp_magnitude_c32(src, dst, len)) return s;
    dsp_log10_f32_inplace(dst, len);
    return dsp_mul_const_f32_inplace(dst, 20.0f, len);
}

void dsp_db_to_amplitude_f32(const float* src, float* dst, int len) {
    if (dsp_div_const_f32(src, dst, 20.0f, len) != DSP_OK) return;
    dsp_pow_base_f32_inplace(dst, 10.0f, len);
}

void dsp_db_to_amplitude_f32_inplace(float* buf, int len) { dsp_db_to_amplitude_f32(buf, buf, len); }

void dsp_power_to_db_f32_inplace(float* buf, int len) {
    if (dsp_log10_f32_inplace(buf, len) != DSP_OK) return;
    dsp_mul_const_f32_inplace(buf, 10.0f, len);
}

void dsp_db_to_power_f32_inplace(float* buf, int len) {
    if (dsp_div_const_f32_inplace(buf, 10.0f, len) != DSP_OK) return;
    dsp_pow_base_f32_inplace(buf, 10.0f, len);
}

void dsp_power_spectrum_db(const dsp_complex* src, float* dst, int len) {
    if (check(src && dst, len)) return;
    for (int i = 0; i < len; ++i) {
        const float rr = src[i].re * src[i].re, ii = src[i].im * src[i].im;
        dst[i] = rr + ii;
    }
    // Normalised by the squared length (the product taken in 64 bits so that it cannot overflow).
    const float squared_len = static_cast<float>(static_cast<long long>(len) * len);
    dsp_mul_const_f32_inplace(dst, 1.0f / squared_len, len);
    dsp_power_to_db_f32_inplace(dst, len);
}

// ---------------------------------------------------------------- statistics

float dsp_mean_f32(const float* src, int len) {
    if (check(src, len)) return 0.0f;
    return dsp_kernels::sum(src, len) / static_cast<float>(len);
}

float dsp_max_f32(const float* src, int len) {
    if (check(src, len)) return 0.0f;
    float m = src[0];
    for (int i = 1; i < len; ++i) m = src[i] > m ? src[i] : m;
    return m;
}

float dsp_min_f32(const float* src, int len) {
    if (check(src, len)) return 0.0f;
    float m = src[0];
    for (int i = 1; i < len; ++i) m = src[i] < m ? src[i] : m;
    return m;
}

int dsp_max_elementwise_f32(const float* a, const float* b, float* dst, int len) {
    if (int s = check(a && b && dst, len)) return s;
    for (int i = 0; i < len; ++i) dst[i] = a[i] < b[i] ? b[i] : a[i];
    return DSP_OK;
}

// ---------------------------------------------------------------- complex samples

int dsp_real_to_complex(const float* re, const float* im, dsp_complex* dst, int len) {
    if (int s = check((re || im) && dst, len)) return s;
    for (int i = 0; i < len; ++i) dst[i] = {re ? re[i] : 0.0f, im ? im[i] : 0.0f};
    return DSP_OK;
}

int dsp_complex_to_real(const dsp_complex* src, float* re, float* im, int len) {
    if (int s = check(src && re && im, len)) return s;
    for (int i = 0; i < len; ++i) {
        const dsp_complex v = src[i];
        re[i] = v.re;
        im[i] = v.im;
    }
    return DSP_OK;
}

int dsp_real_part(const dsp_complex* src, float* dst, int len) {
    if (int s = check(src && dst, len)) return s;
    for (int i = 0; i < len; ++i) dst[i] = src[i].re;
    return DSP_OK;
}

int dsp_imag_part(const dsp_complex* src, float* dst, int len) {
    if (int s = check(src && dst, len)) return s;
    for (int i = 0; i < len; ++i) dst[i] = src[i].im;
    return DSP_OK;
}

int dsp_magnitude_c32(const dsp_complex* src, float* dst, int len) {
    if (int s = check(src && dst, len)) return s;
    for (int i = 0; i < len; ++i) {
        const float rr = src[i].re * src[i].re, ii = src[i].im * src[i].im;
        dst[i] = std::sqrt(rr + ii);
    }
    return DSP_OK;
}

int dsp_magnitude_f32(const float* re, const float* im, float* dst, int len) {
    if (int s = check(re && im && dst, len)) return s;
    for (int i = 0; i < len; ++i) {
        const float rr = re[i] * re[i], ii = im[i] * im[i];
        dst[i] = std::sqrt(rr + ii);
    }
    return DSP_OK;
}

int dsp_phase_c32(const dsp_complex* src, float* dst, int len) {
    if (int s = check(src && dst, len)) return s;
    for (int i = 0; i < len; ++i) dst[i] = std::atan2(src[i].im, src[i].re);
    return DSP_OK;
}

int dsp_polar_to_complex(const float* mag, const float* phase, dsp_complex* dst, int len) {
    if (int s = check(mag && phase && dst, len)) return s;
    for (int i = 0; i < len; ++i) {
        const float m = mag[i], p = phase[i];
        dst[i] = {m * std::cos(p), m * std::sin(p)};
    }
    return DSP_OK;
}

void dsp_guard_zero_c32(dsp_complex* buf, int len) {
    if (check(buf, len)) return;
    for (int i = 0; i < len; ++i) {
        if (is_zero(buf[i])) buf[i] = {1e-07f, 0.0f};
    }
}

void dsp_mirror_conjugate_c32(dsp_complex* buf, int n) {
    if (!buf) return;
    // Bins 0 .. n-1 hold the half spectrum of N = 2n - 2 points; fill bins n .. N-1.
    for (int i = 0; i <= n - 3; ++i) buf[n + i] = {buf[n - 2 - i].re, -buf[n - 2 - i].im};
}
