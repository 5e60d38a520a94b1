/*
 * Turns each window into network features in one pass: forward_dft fills the shared half spectrum,
 * a copy of it goes into a history, and then band energies and normalised low bins are derived
 * from it. The order is binding, because the last step overwrites the low bins of that spectrum in
 * place. The running means and the histories carry over from call to call, so windows must arrive
 * in time order, and reset puts both back to their starting values. The transform's constant
 * tables are built once and shared by all instances.
 */
#include "neural/neural_denoiser_analysis.h"

#include <cfloat>
#include <cmath>

#include "core/quorvix_exception.h"
#include "neural/neural_kernels.h"

using qvx_neural::make_complex_buffer;
using qvx_neural::make_float_buffer;

namespace {
constexpr float half_pi = 1.5707964f;
constexpr float two_pi = 6.2831855f;
constexpr float euler = 2.7182817f;

// start + i * ((end - start) / (n - 1)) in single precision.
void linspace(float start, float end, float* dst, int n) {
    const float step = (end - start) / static_cast<float>(n - 1);
    for (int i = 0; i < n; ++i) dst[i] = start + static_cast<float>(i) * step;
}

// Pushes `src` as the newest frame of `history` and hands all frames, oldest first, to `dst`.
void push_feature_history(const float* src, float* dst, float* history, int frames, int length) {
    // The new frame goes into the last row, the full block is handed out, then the rows move down
    // by one. After frame 3 of 3 the history reads 2, 3, 3, and the next call overwrites the stale
    // last row. The ranges of the final move overlap once frames exceeds 2, so it needs a copy
    // that tolerates overlap.
    dsp_copy_f32(src, history + (frames - 1) * length, length);
    dsp_copy_f32(history, dst, frames * length);
    dsp_move_f32(history + length, history, (frames - 1) * length);
}
}  // namespace

// Squares of samples half a window apart add up to 1, since the inner sine becomes a cosine 240
// samples later. This lets 50 % overlapped windows sum to constant gain when applied twice, and
// makes the sum of squares n / 2, or 240 for 480 samples.
void init_window(float* window, int n) {
    const double half = static_cast<double>(static_cast<float>(n) / 2.0f);
    for (int i = 0; i < n; ++i) {
        const float s = static_cast<float>(std::sin(static_cast<double>(half_pi) * (i + 0.5) / half));
        window[i] = std::sin(half_pi * s * s);
    }
}

// Wrapping keeps angles within -pi to pi: k = 360 gives -3 pi / 2, stored as pi / 2. The twiddles
// multiply this by a whole number p, so the dropped full turn does not change their sine or
// cosine.
void init_dft_phase_table(float* table, int n) {
    for (int k = 0; k < n; ++k) {
        const float a = (-two_pi * static_cast<float>(k)) / static_cast<float>(n);
        table[k] = std::atan2(std::sin(a), std::cos(a));
    }
}

// A 240-sample hop with tau 1 gives e^-0.005 = 0.99501, which rounds to 0.995 at once. A 1-sample
// hop gives 0.999979, which rounds to 1 at three and four decimals and returns 0.99998 at five. A
// factor of 1 would freeze the running means.
float compute_norm_alpha(float hop, float tau) {
    const float x = std::pow(euler, -(hop / 48000.0f) / tau);
    // Keep three decimals unless that rounds to 1; at most ten, where single precision runs out.
    for (int d = 3; d <= 10; ++d) {
        const float c = static_cast<float>(std::pow(10.0, d));
        const float v = std::round(x * c) / c;
        if (v < 1.0f) return v;
    }
    return x < 1.0f ? x : 1.0f - FLT_EPSILON / 2.0f;
}

float freq_to_erb(float f) { return static_cast<float>(9.265 * std::log(1.0 + f / 228.8455)); }

float erb_to_freq(float e) {
    const float exponent = static_cast<float>(static_cast<double>(e) / 9.265);
    return static_cast<float>(228.8455 * (static_cast<double>(std::pow(euler, exponent)) - 1.0));
}

neural_dft_tables::neural_dft_tables() {
    init_window(window, length);
    init_dft_phase_table(phase_table, length);
    for (int p = 0; p < sub_transforms; ++p) {
        for (int k = 0; k < length; ++k) {
            // The window and phase table must be filled before this point, as the twiddles and the
            // energy sum below read them.
            const float theta = static_cast<float>(p) * phase_table[k];
            twiddle_re[p][k] = std::cos(theta);
            twiddle_im[p][k] = std::sin(theta);
        }
    }
    float energy = 0.0f;
    for (int n = 0; n < length; ++n) energy = energy + window[n] * window[n];
    dft_scale = ((1.0f / energy) * 240.0f) / static_cast<float>(length);
}

const neural_dft_tables& neural_dft_tables::get() {
    // A function-local static is built on first use, and concurrent first callers wait for it to
    // finish.
    static const neural_dft_tables tables;
    return tables;
}

neural_denoiser_analysis::neural_denoiser_analysis(float window_length_, float hop_length_, int32_t band_count_,
                                                   int32_t complex_bin_count_, int32_t history_frames_)
    : window_length(window_length_), bin_count(static_cast<int32_t>(window_length_ / 2 + 1)),
      sub_transform_count(neural_dft_tables::sub_transforms),
      sub_transform_size(static_cast<int32_t>(window_length_ / neural_dft_tables::sub_transforms)),
      band_count(band_count_), complex_bin_count(complex_bin_count_),
      history_frames(history_frames_), norm_alpha(compute_norm_alpha(hop_length_, 1.0f)),
      tables(neural_dft_tables::get()), fft(neural_dft_tables::sub_size, false) {
    // The tables and the FFT have fixed sizes, so no window but 480 fits them. At least one
    // history frame is needed because process writes row history_frames - 1.
    qvx_neural::reject_if(window_length != static_cast<float>(neural_dft_tables::length) || band_count < 1 ||
                              band_count > bin_count || complex_bin_count < 1 || complex_bin_count > bin_count ||
                              history_frames < 1,
                          "neural_denoiser_analysis: window %.1f with %i bands, %i complex bins, %i frames is not supported",
                          static_cast<double>(window_length), band_count, complex_bin_count, history_frames);
    spectrum = make_complex_buffer(bin_count);
    band_widths = make_float_buffer(band_count);
    band_energies = make_float_buffer(band_count);
    mean_norm_state = make_float_buffer(band_count);
    unit_norm_state = make_float_buffer(complex_bin_count);
    band_history = make_float_buffer(history_frames * band_count);
    re_history = make_float_buffer(history_frames * complex_bin_count);
    im_history = make_float_buffer(history_frames * complex_bin_count);
    spectrum_history = make_complex_buffer(history_frames * bin_count);
    feature_re = make_float_buffer(complex_bin_count);
    feature_im = make_float_buffer(complex_bin_count);
    windowed_frame = make_float_buffer(neural_dft_tables::length);
    decimated = make_float_buffer(64);
    sub_spectra = make_complex_buffer(neural_dft_tables::length);

    // ERB band widths in bins: equal steps on the ERB scale up to 24 kHz, each band at least 2 bins
    // wide, a shortfall carried into the next band; the last band takes the top bin.
    const float bin_hz = 48000.0f / window_length;
    const float lo = freq_to_erb(0.0f), hi = freq_to_erb(24000.0f);
    const float step = (hi - lo) / static_cast<float>(band_count);
    int prev = 0, over = 0;
    const int minimum = 2;
    float total = 0.0f;
    for (int i = 1; i <= band_count; ++i) {
        // lo is 0, so this is the upper edge of band i, i steps up the scale. With 32 bands the
        // first edge is about 36 Hz, bin 0: width 0 becomes 2 and 2 is carried. The second is
        // about 77 Hz, bin 1: 1 - 0 - 2 = -1 becomes 2 and 3 is carried.
        const float f = erb_to_freq((lo + static_cast<float>(i)) * step);
        const int fb = static_cast<int>(std::round(f / bin_hz));
        int nb = (fb - prev) - over;
        if (nb < minimum) {
            over = minimum - nb;
            nb = minimum;
        } else {
            over = 0;
        }
        band_widths[i - 1] = static_cast<float>(nb);
        prev = fb;
    }
    // The edges end at bin 240 but the spectrum has 241 bins. A shortfall still carried at the
    // last band makes the sum too large, and the trim below takes it off so that the band loop
    // ends with the spectrum.
    band_widths[band_count - 1] += 1.0f;
    for (int b = 0; b < band_count; ++b) total += band_widths[b];
    const float excess = total - (window_length / 2 + 1);
    if (excess > 0) band_widths[band_count - 1] -= excess;
    reset();
}

void neural_denoiser_analysis::reset() {
    // Bands start from falling levels, with 32 bands in steps of -30 / 31 dB, so the first
    // features are not measured against zero. band_widths is left alone, as it depends only on the
    // configuration.
    linspace(-60.0f, -90.0f, mean_norm_state.get(), band_count);
    linspace(0.001f, 0.0001f, unit_norm_state.get(), complex_bin_count);
    dsp_zero_f32(band_history.get(), history_frames * band_count);
    dsp_zero_f32(re_history.get(), history_frames * complex_bin_count);
    dsp_zero_f32(im_history.get(), history_frames * complex_bin_count);
    dsp_zero_c32(spectrum_history.get(), history_frames * bin_count);
}

void neural_denoiser_analysis::band_widths_s16(int16_t* dst) const {
    for (int b = 0; b < band_count; ++b) dst[b] = static_cast<int16_t>(band_widths[b]);
}

void neural_denoiser_analysis::forward_dft(const float* input) {
    const int n = neural_dft_tables::length;
    const int q = sub_transform_size;
    dsp_mul_f32(input, tables.window, windowed_frame.get(), n);
    for (int p = 0; p < sub_transform_count; ++p) {
        // Sub-sequence p takes every 15th sample from p on: p = 1 reads samples 1, 16, 31 up to
        // 466.
        for (int m = 0; m < q; ++m) decimated[m] = windowed_frame[p + sub_transform_count * m];
        fft.forward_from_real(decimated.get(), q, sub_spectra.get() + p * q, q);
    }
    // Bin k of the interleaved sub-sequence p contributes its sub-transform bin k mod 32, rotated by
    // e^(-j 2 pi k p / 480). Only the half spectrum is needed.
    neural_kernels::combine_sub_spectra(&tables.twiddle_re[0][0], &tables.twiddle_im[0][0], n,
                                        reinterpret_cast<const float*>(sub_spectra.get()), sub_transform_count, q,
                                        bin_count, tables.dft_scale, reinterpret_cast<float*>(spectrum.get()));
}

void neural_denoiser_analysis::compute_band_energies_db() {
    const dsp_complex* x = spectrum.get();
    int bin = 0;
    for (int b = 0; b < band_count; ++b) {
        const int width = static_cast<int>(band_widths[b]);
        const float r = static_cast<float>(1.0 / static_cast<double>(band_widths[b]));
        float energy = 0.0f;
        // bin runs on across bands, so they are contiguous and the widths alone define their
        // edges.
        for (int i = 0; i < width; ++i, ++bin) energy = energy + (x[bin].re * x[bin].re + x[bin].im * x[bin].im) * r;
        band_energies[b] = energy + 1e-16f;
    }
    // 10 log10 of the mean band power: a silent band reads -160 dB.
    dsp_amplitude_to_db_f32(band_energies.get(), band_energies.get(), band_count);
    dsp_mul_const_f32_inplace(band_energies.get(), 0.5f, band_count);
}

void neural_denoiser_analysis::normalize_band_mean() {
    const float keep = norm_alpha, take = 1.0f - norm_alpha;
    for (int b = 0; b < band_count; ++b) {
        // The mean is updated before it is subtracted, so the current hop counts in it. With a
        // mean of -60 and a band at -40 dB, the mean moves to -59.9 and the feature is 19.9 / 40 =
        // 0.4975.
        mean_norm_state[b] = band_energies[b] * take + mean_norm_state[b] * keep;
        band_energies[b] = (band_energies[b] - mean_norm_state[b]) / 40.0f;
    }
}

void neural_denoiser_analysis::normalize_unit_complex() {
    const float keep = norm_alpha, take = 1.0f - norm_alpha;
    dsp_complex* x = spectrum.get();
    for (int k = 0; k < complex_bin_count; ++k) {
        const float magnitude = std::sqrt(x[k].re * x[k].re + x[k].im * x[k].im);
        // The divisor is the square root of the smoothed magnitude, not the magnitude itself. A
        // state of 0.001 and a magnitude of 0.01 give 0.001045, root 0.0323, so the bin is scaled
        // to about 0.31. A zero state leaves the bin as it is.
        unit_norm_state[k] = magnitude * take + unit_norm_state[k] * keep;
        const float d = std::sqrt(unit_norm_state[k]);
        if (d != 0.0f) {
            x[k].re = x[k].re / d;
            x[k].im = x[k].im / d;
        }
    }
}

void neural_denoiser_analysis::process(const float* input, float* band_features, float* complex_features,
                                       dsp_complex* delayed_spectrum) {
    const int h = history_frames, c = complex_bin_count;
    forward_dft(input);

    dsp_complex* history = spectrum_history.get();
    // The copy is taken before normalisation, so the synthesis side receives the true spectrum.
    // With three frames, row 0 then holds the one from two calls ago.
    dsp_move_c32(spectrum.get(), history + (h - 1) * bin_count, bin_count);
    dsp_move_c32(history, delayed_spectrum, bin_count);
    dsp_move_c32(history + bin_count, history, (h - 1) * bin_count);

    // Must precede normalize_unit_complex, which would otherwise change the power of the low
    // bands.
    compute_band_energies_db();
    normalize_band_mean();
    push_feature_history(band_energies.get(), band_features, band_history.get(), h, band_count);

    normalize_unit_complex();
    dsp_complex_to_real(spectrum.get(), feature_re.get(), feature_im.get(), c);
    push_feature_history(feature_re.get(), complex_features, re_history.get(), h, c);
    push_feature_history(feature_im.get(), complex_features + h * c, im_history.get(), h, c);
}
