#pragma once
// Analysis stage of the neural canceller: one 480-sample window (a 240-sample hop at 48 kHz) becomes
// the network's inputs: 32 ERB-band log-power features and the unit-normalised complex spectrum of the
// 96 lowest bins, each over the current hop and the two before it, plus the plain half spectrum of the
// window two hops back (which the synthesis stage filters and turns back into samples).
//
// The windowed 480-point DFT is computed as 15 interleaved 32-point transforms combined with twiddle
// factors; it equals the ordinary forward DFT of the Vorbis-windowed frame scaled by 1/480.
#include <cstdint>

#include "core/dsp.h"
#include "core/fft_transform.h"
#include "neural/quorvix_neural_network.h"

// Window, phase table and twiddle factors of the 480-point transform scheme, built once per process
// and shared read-only by every analysis and synthesis stage.
struct neural_dft_tables {
    static constexpr int length = 480;
    static constexpr int sub_transforms = 15;
    static constexpr int sub_size = 32;
    float window[length];               // Vorbis window
    float phase_table[length];          // wrapped angle of e^(-j 2 pi k / 480)
    float twiddle_re[sub_transforms][length];  // cos of p * phase_table[k]
    float twiddle_im[sub_transforms][length];  // sin of p * phase_table[k]
    float dft_scale;                    // (1 / sum of w^2) * 240 / 480 = 1/480

    static const neural_dft_tables& get();

private:
    neural_dft_tables();
};

// Vorbis window w[n] = sin(pi/2 * sin^2(pi (n + 0.5) / n_total)) with the library's rounding steps.
void init_window(float* window, int n);
// table[k] = atan2(sin a_k, cos a_k), a_k = -2 pi k / n in single precision.
void init_dft_phase_table(float* table, int n);
// Smoothing factor e^(-(hop / 48000) / tau) rounded to the fewest decimals (from three on) that keep
// it below 1; a hop so short that even ten decimals round to 1 gets the largest float below 1.
float compute_norm_alpha(float hop, float tau);
// ERB scale conversions (double precision inside, single-precision results).
float freq_to_erb(float f);
float erb_to_freq(float e);

class neural_denoiser_analysis {
public:
    neural_denoiser_analysis(float window_length, float hop_length, int32_t band_count, int32_t complex_bin_count,
                             int32_t history_frames);

    // band_features [history][bands]; complex_features [2][history][bins] (real parts, then imaginary);
    // delayed_spectrum [bin_count]: the spectrum this stage computed two calls earlier (zero at first).
    void process(const float* input, float* band_features, float* complex_features, dsp_complex* delayed_spectrum);
    void band_widths_s16(int16_t* dst) const;
    // Back to the state of construction.
    void reset();

    int32_t bins() const { return bin_count; }
    float smoothing_factor() const { return norm_alpha; }

private:
    void forward_dft(const float* input);
    void compute_band_energies_db();
    void normalize_band_mean();
    void normalize_unit_complex();

    float window_length;
    int32_t bin_count, sub_transform_count, sub_transform_size;
    int32_t band_count, complex_bin_count, history_frames;
    float norm_alpha;
    const neural_dft_tables& tables;
    qvx_neural::complex_buffer spectrum;        // current hop, bins 0 .. bin_count-1
    qvx_neural::float_buffer band_widths;       // whole numbers held as floats
    qvx_neural::float_buffer band_energies;
    qvx_neural::float_buffer mean_norm_state;
    qvx_neural::float_buffer unit_norm_state;
    qvx_neural::float_buffer band_history;      // [history][bands], oldest first
    qvx_neural::float_buffer re_history, im_history;  // [history][bins], oldest first
    qvx_neural::complex_buffer spectrum_history;     // [history][bin_count], oldest first
    fft_transform fft;
    qvx_neural::float_buffer feature_re, feature_im;  // normalised low bins of the current hop
    qvx_neural::float_buffer windowed_frame, decimated;
    qvx_neural::complex_buffer sub_spectra;  // [15][32]: the sub-transforms of one hop
};
