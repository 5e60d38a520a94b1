#include "core/fft_transform.h"

#include "core/fft_kernels.h"
#include "core/quorvix_exception.h"
#include "core/scalar_functions.h"

#include <algorithm>
#include <new>

// A real transform of N points is computed as a complex one of N/2 points (even samples as real
// parts, odd samples as imaginary parts) and a twiddle pass; the real parts of an inverse transform
// likewise, from the spectrum's conjugate-symmetric part. The complex passes read the twiddles of
// their size from tables shared by every object.

fft_transform::fft_transform(int fft_size, bool real) : size(fft_size), real_kind(real) {
    if (fft_size < 1 || !is_power_of_two(fft_size)) {
        throw quorvix_exception(QVX_LOG_ERROR, QVX_ERROR_INVALID_VALUE,
                                "FFT size must be a power of two (received %d).", fft_size);
    }
    try {
        full_tables = &fft_kernels::tables_for(size);
        half_tables = &fft_kernels::tables_for(std::max(size / 2, 1));
    } catch (const std::bad_alloc&) {
        full_tables = half_tables = nullptr;
    }
    // The real kind's largest complex array is the half spectrum (size/2 + 1 bins); the complex kind
    // transforms size points. A few floats of room keep the half spectrum inside one buffer.
    capacity = (real ? size / 2 : size) + 8;
    input_staging = dsp_malloc_f32(size);
    buffer_a = dsp_malloc_f32(2 * capacity);
    buffer_b = dsp_malloc_f32(2 * capacity);
    if (!full_tables || !input_staging || !buffer_a || !buffer_b) {
        release();
        throw quorvix_exception(QVX_LOG_ERROR, QVX_ERROR_OUT_OF_MEMORY, "FFT allocation failed (size %d).",
                                fft_size);
    }
    dsp_zero_f32(input_staging, size);
    dsp_zero_f32(buffer_a, 2 * capacity);
    dsp_zero_f32(buffer_b, 2 * capacity);
}

fft_transform::~fft_transform() { release(); }

void fft_transform::release() {
    dsp_free(input_staging);
    dsp_free(buffer_a);
    dsp_free(buffer_b);
    input_staging = buffer_a = buffer_b = nullptr;
}

const float* fft_transform::staging_spectrum_half() {
    const int half = size / 2;
    fft_kernels::deinterleave(input_staging, buffer_a, buffer_a + capacity, half);
    const bool in_b = fft_kernels::complex_forward(*half_tables, buffer_a, buffer_a + capacity, buffer_b,
                                                   buffer_b + capacity);
    return in_b ? buffer_b : buffer_a;
}

void fft_transform::forward_from_real(const float* in, int in_count, dsp_complex* out, int /*out_count*/) {
    forward_real(in, in_count, out, size);
}

void fft_transform::forward(const dsp_complex* in, int /*in_count*/, dsp_complex* out, int /*out_count*/) {
    if (size == 1) {
        out[0] = in[0];
        return;
    }
    fft_kernels::deinterleave(reinterpret_cast<const float*>(in), buffer_a, buffer_a + capacity, size);
    const bool in_b =
        fft_kernels::complex_forward(*full_tables, buffer_a, buffer_a + capacity, buffer_b, buffer_b + capacity);
    const float* result = in_b ? buffer_b : buffer_a;
    fft_kernels::interleave_scaled(result, result + capacity, 1.0f, reinterpret_cast<float*>(out), size);
}

// The real part of the inverse transform is the inverse transform of the spectrum's
// conjugate-symmetric part, (X[k] + conj(X[N - k])) / 2, which a real inverse transform takes as its
// half spectrum. A conjugate-symmetric spectrum (the transform of real samples, or a product of such
// spectra) is its own symmetric part, exactly. The inverse complex transform runs as the forward
// one on swapped real and imaginary parts.
const float* fft_transform::inverse_real_parts(const dsp_complex* in) {
    const int half = size / 2;
    fft_kernels::symmetric_part(reinterpret_cast<const float*>(in), half, buffer_b, buffer_b + capacity);
    fft_kernels::real_inverse_input(*full_tables, buffer_b, buffer_b + capacity, buffer_a, buffer_a + capacity);
    const bool in_b =
        fft_kernels::complex_forward(*half_tables, buffer_a + capacity, buffer_a, buffer_b + capacity, buffer_b);
    return in_b ? buffer_b : buffer_a;
}

// The division by N is a multiplication by 1/N, exact because N is a power of two.
void fft_transform::inverse(const dsp_complex* in, float* out, int count) {
    const float scale = 1.0f / static_cast<float>(size);
    if (size == 1) {
        out[0] = in[0].re * scale;
        return;
    }
    const float* parts = inverse_real_parts(in);
    if (count == size) {
        fft_kernels::interleave_scaled(parts, parts + capacity, scale, out, size / 2);
        return;
    }
    float* samples = other_buffer(parts);
    fft_kernels::interleave_scaled(parts, parts + capacity, scale, samples, size / 2);
    dsp_copy_f32(samples, out, count);
}

void fft_transform::inverse_add(const dsp_complex* in, float* out, int count) {
    const float scale = 1.0f / static_cast<float>(size);
    if (size == 1) {
        out[0] = out[0] + in[0].re * scale;
        return;
    }
    const float* parts = inverse_real_parts(in);
    float* samples = other_buffer(parts);
    fft_kernels::interleave_scaled(parts, parts + capacity, scale, samples, size / 2);
    dsp_add_f32_inplace(samples, out, count);
}

void fft_transform::inverse_add_complex(const dsp_complex* in, dsp_complex* out, int count) {
    const float scale = 1.0f / static_cast<float>(size);
    if (size == 1) {
        out[0] = {out[0].re + in[0].re * scale, out[0].im + in[0].im * scale};
        return;
    }
    fft_kernels::deinterleave(reinterpret_cast<const float*>(in), buffer_a, buffer_a + capacity, size);
    const bool in_b =
        fft_kernels::complex_forward(*full_tables, buffer_a + capacity, buffer_a, buffer_b + capacity, buffer_b);
    const float* result = in_b ? buffer_b : buffer_a;
    for (int n = 0; n < count; ++n) {
        out[n].re = out[n].re + result[n] * scale;
        out[n].im = out[n].im + result[capacity + n] * scale;
    }
}

void fft_transform::forward_real(const float* in, int in_count, dsp_complex* out, int out_count) {
    dsp_copy_f32(in, input_staging, in_count);
    if (size == 1) {
        out[0] = {input_staging[0], 0.0f};
        return;
    }
    const float* half = staging_spectrum_half();
    if (out_count == size) {
        fft_kernels::real_spectrum(*full_tables, half, half + capacity, reinterpret_cast<float*>(out), true);
        return;
    }
    // Bins 0 .. size/2, then the expansion to out_count bins.
    dsp_complex* bins = reinterpret_cast<dsp_complex*>(other_buffer(half));
    fft_kernels::real_spectrum(*full_tables, half, half + capacity, reinterpret_cast<float*>(bins), false);
    const int m = out_count;
    for (int k = 0; k <= m / 2 && k < m; ++k) out[k] = bins[k];
    for (int k = m / 2 + 1; k < m; ++k) out[k] = {bins[m - k].re, -bins[m - k].im};
}

void fft_transform::clear_input() { dsp_zero_f32(input_staging, size); }

void fft_transform::process(const float* /*in*/, int /*count*/, float* /*out*/) {}
