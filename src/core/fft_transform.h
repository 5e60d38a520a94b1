#pragma once
// Power-of-two FFT with its working buffers; size and kind (complex or real) fixed at construction.
// Forward: X[k] = sum_n x[n] e^(-2 pi i k n / N), unscaled. Inverse: divided by N.
// No operation allocates; an object is used by one thread at a time.
#include "core/dsp.h"

struct kiss_fft_state;
struct kiss_fftr_state;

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
    // The real parts of the inverse transform of in, not yet divided by size, into real_scratch.
    void inverse_real_parts(const dsp_complex* in);
    // The input staging as complex samples with zero imaginary parts.
    void staging_to_complex_scratch();

    kiss_fft_state* forward_plan = nullptr;       // complex kind (and real kind below 4 points)
    kiss_fft_state* inverse_plan = nullptr;       // complex kind below 4 points
    kiss_fftr_state* real_plan = nullptr;         // real kind, 4 points and more
    kiss_fftr_state* real_inverse_plan = nullptr; // complex kind, 4 points and more
    float* input_staging = nullptr;               // size floats
    float* real_scratch = nullptr;                // size + 2 floats: packed half spectrum, inverse real parts
    dsp_complex* complex_scratch = nullptr;       // size complex samples
    int size = 0;
    bool real_kind = false;
};
