#pragma once
// The vector transform behind fft_transform: a Stockham radix-4 FFT (one radix-2 pass last when the
// number of points is an odd power of two) on split real and imaginary arrays, on Highway with
// run-time instruction-set dispatch, and the passes that turn a real transform of N points into a
// complex one of N/2 points.
//
// Every compiled target gives the same bits: each output element is computed by the same sequence
// of separately rounded adds, subtracts and multiplies (no fused multiply-add) whatever the vector
// width; the vectors only decide how many butterflies run side by side.
#include <cstdint>
#include <vector>

namespace fft_kernels {

// One radix-4 pass of a transform: span n (sub-transforms of n points, n/4 butterflies each) and
// stride s (n * s = points). twiddles holds six arrays of n/4 floats: the real and imaginary parts of
// e^(-2 pi i j p / n) for j = 1, 2, 3 and p = 0 .. n/4 - 1. A span of 2 is the final radix-2 pass.
struct pass {
    int span;
    int stride;
    const float* twiddles;
    // For a stride of 4: the same six arrays with every twiddle repeated 4 times (4 n/4 floats each),
    // so that vectors wider than the stride read them lane by lane.
    const float* repeated_twiddles;
};

// The constant tables of one transform size, built once per size and shared by every object.
struct tables {
    int points = 0;
    std::vector<pass> passes;        // of the complex transform of `points` points
    std::vector<float> pass_twiddles;
    // e^(-2 pi i k / points) for k = 0 .. points/2 - 1, real parts then imaginary parts: the
    // twiddles of a real transform of `points` points computed as a complex one of points/2.
    std::vector<float> half_turn;
};

// The tables of a power-of-two size (>= 1). Built under a lock on the first call for that size, then
// read without one; the reference stays valid until the process ends.
const tables& tables_for(int points);

// The forward complex transform (e^-, unscaled) of t.points values held as split arrays in re/im.
// Passes alternate between (re, im) and (work_re, work_im); both pairs are overwritten. Returns true
// when the result ends in (work_re, work_im), false when it ends in (re, im).
bool complex_forward(const tables& t, float* re, float* im, float* work_re, float* work_im);

// re[n] = src[2n], im[n] = src[2n + 1] for n < count.
void deinterleave(const float* src, float* re, float* im, int count);
// dst[2n] = re[n] * scale, dst[2n + 1] = im[n] * scale for n < count.
void interleave_scaled(const float* re, const float* im, float scale, float* dst, int count);

// From the complex transform Z of the m points z[n] = x[2n] + i x[2n + 1] (split arrays), the
// spectrum of the 2m real samples x as interleaved complex bins: bins 0 .. m, and with whole set
// the conjugate-symmetric rest up to bin 2m - 1. t is the 2m-point table.
void real_spectrum(const tables& t, const float* zr, const float* zi, float* out, bool whole);

// The first step of the real parts of an inverse transform of 2m interleaved bins X: the
// conjugate-symmetric part S[k] = (X[k] + conj(X[2m - k])) / 2 for k = 0 .. m, split into sr/si.
void symmetric_part(const float* spectrum, int m, float* sr, float* si);
// The m complex values whose inverse complex transform z gives the real inverse transform of the
// symmetric half spectrum S (k = 0 .. m): x[2n] = Re z[n], x[2n + 1] = Im z[n], unscaled.
void real_inverse_input(const tables& t, const float* sr, const float* si, float* zr, float* zi);

// Instruction-set target names and bits, for tests: the target the dispatch currently selects.
const char* active_target_name();

} // namespace fft_kernels
