#include "core/fft_transform.h"

#include "core/quorvix_exception.h"
#include "core/scalar_functions.h"

#include <kiss_fft.h>
#include <kiss_fftr.h>

// KissFFT's complex type is two floats, laid out like dsp_complex.
static_assert(sizeof(kiss_fft_cpx) == sizeof(dsp_complex));

namespace {

inline kiss_fft_cpx* as_kiss(dsp_complex* p) { return reinterpret_cast<kiss_fft_cpx*>(p); }
inline const kiss_fft_cpx* as_kiss(const dsp_complex* p) { return reinterpret_cast<const kiss_fft_cpx*>(p); }

// The real transform of KissFFT needs an even half size; below 4 points the complex plan serves.
constexpr int min_real_plan_size = 4;

} // namespace

fft_transform::fft_transform(int fft_size, bool real) : size(fft_size), real_kind(real) {
    if (fft_size < 1 || !is_power_of_two(fft_size)) {
        throw quorvix_exception(QVX_LOG_ERROR, QVX_ERROR_INVALID_VALUE,
                                "FFT size must be a power of two (received %d).", fft_size);
    }
    bool plans_ok;
    if (real && size >= min_real_plan_size) {
        real_plan = kiss_fftr_alloc(size, 0, nullptr, nullptr);
        plans_ok = real_plan != nullptr;
    } else {
        forward_plan = kiss_fft_alloc(size, 0, nullptr, nullptr);
        plans_ok = forward_plan != nullptr;
        if (!real && size >= min_real_plan_size) {
            real_inverse_plan = kiss_fftr_alloc(size, 1, nullptr, nullptr);
            plans_ok = plans_ok && real_inverse_plan != nullptr;
        } else if (!real) {
            inverse_plan = kiss_fft_alloc(size, 1, nullptr, nullptr);
            plans_ok = plans_ok && inverse_plan != nullptr;
        }
    }
    input_staging = dsp_malloc_f32(size);
    real_scratch = dsp_malloc_f32(size + 2);
    complex_scratch = dsp_malloc_c32(size);
    if (!plans_ok || !input_staging || !real_scratch || !complex_scratch) {
        release();
        throw quorvix_exception(QVX_LOG_ERROR, QVX_ERROR_OUT_OF_MEMORY, "FFT allocation failed (size %d).",
                                fft_size);
    }
    dsp_zero_f32(input_staging, size);
    dsp_zero_f32(real_scratch, size + 2);
    dsp_zero_c32(complex_scratch, size);
}

fft_transform::~fft_transform() { release(); }

void fft_transform::release() {
    KISS_FFT_FREE(forward_plan);
    KISS_FFT_FREE(inverse_plan);
    KISS_FFT_FREE(real_plan);
    KISS_FFT_FREE(real_inverse_plan);
    forward_plan = inverse_plan = nullptr;
    real_plan = real_inverse_plan = nullptr;
    dsp_free(input_staging);
    dsp_free(real_scratch);
    dsp_free(complex_scratch);
    input_staging = real_scratch = nullptr;
    complex_scratch = nullptr;
}

void fft_transform::staging_to_complex_scratch() {
    for (int n = 0; n < size; ++n) complex_scratch[n] = {input_staging[n], 0.0f};
}

void fft_transform::forward_from_real(const float* in, int in_count, dsp_complex* out, int /*out_count*/) {
    dsp_copy_f32(in, input_staging, in_count);
    // KissFFT allocates when asked to work in place, so the complex input goes through the scratch.
    staging_to_complex_scratch();
    kiss_fft(forward_plan, as_kiss(complex_scratch), as_kiss(out));
}

void fft_transform::forward(const dsp_complex* in, int /*in_count*/, dsp_complex* out, int /*out_count*/) {
    if (in == out) {
        dsp_copy_f32(reinterpret_cast<const float*>(in), reinterpret_cast<float*>(complex_scratch), 2 * size);
        in = complex_scratch;
    }
    kiss_fft(forward_plan, as_kiss(in), as_kiss(out));
}

void fft_transform::inverse_real_parts(const dsp_complex* in) {
    if (real_inverse_plan == nullptr) {
        kiss_fft(inverse_plan, as_kiss(in), as_kiss(complex_scratch));
        dsp_real_part(complex_scratch, real_scratch, size);
        return;
    }
    // The real part of the inverse transform is the inverse transform of the spectrum's
    // conjugate-symmetric part, (X[k] + conj(X[N - k])) / 2, which a real inverse transform takes
    // as its half spectrum. A conjugate-symmetric spectrum (the transform of real samples, or a
    // product of such spectra) is its own symmetric part, exactly.
    const int half = size / 2;
    dsp_complex* symmetric = complex_scratch; // bins 0 .. size/2
    symmetric[0] = {in[0].re, 0.0f};
    symmetric[half] = {in[half].re, 0.0f};
    for (int k = 1; k < half; ++k) {
        symmetric[k] = {0.5f * (in[k].re + in[size - k].re), 0.5f * (in[k].im - in[size - k].im)};
    }
    kiss_fftri(real_inverse_plan, as_kiss(symmetric), real_scratch);
}

// KissFFT's inverse is unscaled; the division by N is exact because N is a power of two.
void fft_transform::inverse(const dsp_complex* in, float* out, int count) {
    inverse_real_parts(in);
    dsp_mul_const_f32(real_scratch, out, 1.0f / static_cast<float>(size), count);
}

void fft_transform::inverse_add(const dsp_complex* in, float* out, int count) {
    inverse_real_parts(in);
    dsp_mul_const_f32_inplace(real_scratch, 1.0f / static_cast<float>(size), count);
    dsp_add_f32_inplace(real_scratch, out, count);
}

void fft_transform::inverse_add_complex(const dsp_complex* in, dsp_complex* out, int count) {
    const float scale = 1.0f / static_cast<float>(size);
    if (real_inverse_plan == nullptr) {
        kiss_fft(inverse_plan, as_kiss(in), as_kiss(complex_scratch));
        dsp_mul_const_f32_inplace(reinterpret_cast<float*>(complex_scratch), scale, 2 * size);
        dsp_add_c32_inplace(complex_scratch, out, count);
        return;
    }
    // Real parts from the spectrum, imaginary parts as the real parts of the spectrum times -i.
    inverse_real_parts(in);
    for (int n = 0; n < count; ++n) out[n].re = out[n].re + real_scratch[n] * scale;
    dsp_complex* rotated = complex_scratch;
    const int half = size / 2;
    rotated[0] = {in[0].im, 0.0f};
    rotated[half] = {in[half].im, 0.0f};
    for (int k = 1; k < half; ++k) {
        rotated[k] = {0.5f * (in[k].im + in[size - k].im), 0.5f * (in[size - k].re - in[k].re)};
    }
    kiss_fftri(real_inverse_plan, as_kiss(rotated), real_scratch);
    for (int n = 0; n < count; ++n) out[n].im = out[n].im + real_scratch[n] * scale;
}

void fft_transform::forward_real(const float* in, int in_count, dsp_complex* out, int out_count) {
    dsp_copy_f32(in, input_staging, in_count);
    dsp_complex* half = reinterpret_cast<dsp_complex*>(real_scratch); // bins 0 .. size/2
    if (real_plan != nullptr) {
        kiss_fftr(real_plan, input_staging, as_kiss(half));
    } else {
        staging_to_complex_scratch();
        // 1 or 2 points: the whole spectrum fits in the half-spectrum scratch.
        kiss_fft(forward_plan, as_kiss(complex_scratch), as_kiss(half));
    }
    const int m = out_count;
    for (int k = 0; k <= m / 2 && k < m; ++k) out[k] = half[k];
    for (int k = m / 2 + 1; k < m; ++k) out[k] = {half[m - k].re, -half[m - k].im};
}

void fft_transform::clear_input() { dsp_zero_f32(input_staging, size); }

void fft_transform::process(const float* /*in*/, int /*count*/, float* /*out*/) {}
