#pragma once
// Synthesis stage of the neural canceller: applies the 32 ERB-band gains to the delayed half spectrum,
// replaces the 96 lowest bins by a 5-tap complex deep filter over the last five gain-scaled spectra,
// and returns 480 windowed time samples. There is no 1/N here: the analysis stage's 1/480 stands in
// for it, so analysis followed by synthesis returns w[n]^2 x[n], and two hops overlap-added give the
// signal back (w[n]^2 + w[n + 240]^2 = 1).
#include <cstdint>

#include "core/dsp.h"
#include "core/fft_transform.h"
#include "neural/neural_denoiser_analysis.h"
#include "neural/quorvix_neural_network.h"

class neural_denoiser_synthesis {
public:
    neural_denoiser_synthesis(int32_t gain_bin_count, const int16_t* band_widths, int32_t band_count,
                              int32_t filter_bin_count, int32_t filter_taps);

    // filter_coefs is tap-major: the coefficient of tap t for bin k is filter_coefs[t * bins + k]; tap
    // taps-1 multiplies the current spectrum, tap 0 the one taps-1 calls back. On return
    // delayed_spectrum holds the complex conjugate of the filtered half spectrum.
    void process(float* output, dsp_complex* delayed_spectrum, const float* band_gains,
                 const dsp_complex* filter_coefs);
    // Back to the zero filter history of construction.
    void reset();

private:
    void inverse_dft(dsp_complex* spectrum, float* output, int32_t bins);

    int32_t bin_count, sub_transform_count, sub_transform_size, gain_bin_count;
    qvx_neural::s16_buffer band_widths;
    int32_t band_count, filter_bin_count, filter_taps;
    const neural_dft_tables& tables;
    qvx_neural::float_buffer bin_gains;
    qvx_neural::complex_buffer filter_history;  // [taps][bins], oldest first
    qvx_neural::complex_buffer decimated;
    qvx_neural::complex_buffer sub_spectra;  // [15][32]: the sub-transforms of one hop
    fft_transform fft;
};
