#pragma once
// Power-of-two FFT with its working buffers; size and kind (complex or real) fixed at construction.
// Forward: X[k] = sum_n x[n] e^(-2 pi i k n / N), unscaled. Inverse: divided by N.
// No operation allocates; an object is used by one thread at a time.
#include "core/dsp.h"

namespace fft_kernels {
struct tables;
}

class fft_transform {
public:
    // size: a power of two (>= 1). Throws quorvix_exception on a bad size or a failed allocation.
    fft_transform(int size, bool real);
    ~fft_transform();
    fft_transform(const fft_transform&) = delete;
    fft_transform& operator=(const fft_transform&) = delete;

    // Complex kind. forward_from_real copies in_count samples into the start of the input staging and
    // transforms the whole staging with zero imaginary parts (out_count = size bins).
    void forward_from_real(const float* in, int in_count, dsp_complex* out, int out_count);
    void forward(const dsp_complex* in, int in_count, dsp_complex* out, int out_count);
    // out[n] (n < count) = real part of the inverse transform of the size bins of in.
    void inverse(const dsp_complex* in, float* out, int count);
    void inverse_add(const dsp_complex* in, float* out, int count);
    void inverse_add_complex(const dsp_complex* in, dsp_complex* out, int count);

    // Real kind: in_count samples into the start of the input staging (the rest keeps its earlier
    // contents: zeros on a new or cleared object), out_count bins of the conjugate-symmetric spectrum.
    void forward_real(const float* in, int in_count, dsp_complex* out, int out_count);
    void clear_input();

    // Kept for interface compatibility; does nothing.
    void process(const float* in, int count, float* out);

    int get_size() const { return size; }
    bool is_real() const { return real_kind; }

private:
    void release();
    // The transform of the input staging (size real samples) as split arrays; returns the real parts
    // (the imaginary parts follow at + capacity).
    const float* staging_spectrum_half();
    // The real parts of the inverse transform of in (size bins), not yet divided by size: returns
    // the split real and imaginary parts of the half-size transform whose interleaving they are.
    const float* inverse_real_parts(const dsp_complex* in);
    // The buffer that does not hold `result`.
    float* other_buffer(const float* result) const { return result == buffer_a ? buffer_b : buffer_a; }

    const fft_kernels::tables* full_tables = nullptr; // size points
    const fft_kernels::tables* half_tables = nullptr; // size / 2 points
    float* input_staging = nullptr;                   // size floats
    // Two work buffers, each a split complex array: real parts at [0, capacity), imaginary parts at
    // [capacity, 2 capacity). The passes of a transform alternate between them.
    float* buffer_a = nullptr;
    float* buffer_b = nullptr;
    int capacity = 0;
    int size = 0;
    bool real_kind = false;
};
