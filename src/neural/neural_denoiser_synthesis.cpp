#include "neural/neural_denoiser_synthesis.h"

#include "neural/neural_kernels.h"

using qvx_neural::make_complex_buffer;
using qvx_neural::make_float_buffer;

neural_denoiser_synthesis::neural_denoiser_synthesis(int32_t gain_bin_count_, const int16_t* band_widths_,
                                                     int32_t band_count_, int32_t filter_bin_count_,
                                                     int32_t filter_taps_)
    : bin_count(neural_dft_tables::length / 2 + 1), sub_transform_count(neural_dft_tables::sub_transforms),
      sub_transform_size(neural_dft_tables::sub_size), gain_bin_count(gain_bin_count_), band_count(band_count_),
      filter_bin_count(filter_bin_count_), filter_taps(filter_taps_), tables(neural_dft_tables::get()),
      fft(neural_dft_tables::sub_size, false) {
    int32_t width_sum = 0;
    for (int32_t b = 0; b < band_count && band_widths_ != nullptr; ++b) width_sum += band_widths_[b];
    qvx_neural::reject_if(band_widths_ == nullptr || band_count < 1 || gain_bin_count < 1 ||
                              gain_bin_count > bin_count || width_sum != gain_bin_count || filter_bin_count < 1 ||
                              filter_bin_count > gain_bin_count || filter_taps < 1,
                          "neural_denoiser_synthesis: %i gain bins over %i bands (widths summing to %i), "
                          "%i filter bins, %i taps is not supported",
                          gain_bin_count, band_count, width_sum, filter_bin_count, filter_taps);
    band_widths = qvx_neural::make_s16_buffer(band_count);
    dsp_copy_s16(band_widths_, band_widths.get(), band_count);
    bin_gains = make_float_buffer(gain_bin_count);
    filter_history = make_complex_buffer(filter_taps * filter_bin_count);
    decimated = make_complex_buffer(64);
    sub_spectra = make_complex_buffer(neural_dft_tables::length);
}

void neural_denoiser_synthesis::reset() { dsp_zero_c32(filter_history.get(), filter_taps * filter_bin_count); }

void neural_denoiser_synthesis::process(float* output, dsp_complex* delayed_spectrum, const float* band_gains,
                                        const dsp_complex* filter_coefs) {
    const int32_t d = filter_bin_count;
    // Band gains expanded to bins, then applied to both parts of every bin.
    for (int32_t b = 0, bin = 0; b < band_count; ++b) {
        for (int32_t i = 0; i < band_widths[b]; ++i) bin_gains[bin++] = band_gains[b];
    }
    for (int32_t k = 0; k < gain_bin_count; ++k) {
        delayed_spectrum[k].re = delayed_spectrum[k].re * bin_gains[k];
        delayed_spectrum[k].im = delayed_spectrum[k].im * bin_gains[k];
    }
    // Deep filter: the newest gain-scaled low bins join the history; bin k becomes
    // sum over taps t of coefficient[t][k] * history[t][k], tap 0 the oldest.
    dsp_complex* history = filter_history.get();
    dsp_move_c32(history + d, history, (filter_taps - 1) * d);
    dsp_move_c32(delayed_spectrum, history + (filter_taps - 1) * d, d);
    for (int32_t k = 0; k < d; ++k) {
        dsp_complex acc = {0.0f, 0.0f};
        for (int32_t t = 0; t < filter_taps; ++t) {
            const dsp_complex c = filter_coefs[t * d + k], h = history[t * d + k];
            acc.re = acc.re + (c.re * h.re - c.im * h.im);
            acc.im = acc.im + (c.re * h.im + c.im * h.re);
        }
        delayed_spectrum[k] = acc;
    }
    inverse_dft(delayed_spectrum, output, bin_count);
}

void neural_denoiser_synthesis::inverse_dft(dsp_complex* spectrum, float* output, int32_t bins) {
    const int32_t n = neural_dft_tables::length;
    const int32_t q = sub_transform_size;
    // Hermitian completion, conjugated: the forward transform of conj(F) is the conjugate of the
    // inverse sum, whose real part is the output. Bin k of the completion is conj(X[k]) up to the
    // middle and X[n - k] above it.
    for (int32_t k = 0; k < bins; ++k) spectrum[k].im = -spectrum[k].im;
    for (int32_t p = 0; p < sub_transform_count; ++p) {
        for (int32_t m = 0; m < q; ++m) {
            const int32_t k = p + sub_transform_count * m;
            decimated[m] = k < bins ? spectrum[k] : dsp_complex{spectrum[n - k].re, -spectrum[n - k].im};
        }
        fft.forward(decimated.get(), q, sub_spectra.get() + p * q, q);
    }
    // Output sample k is the real part of the sum over p of sub-transform p's bin k mod 32, rotated by
    // the twiddle of (p, k), times the window.
    neural_kernels::combine_sub_spectra_real(&tables.twiddle_re[0][0], &tables.twiddle_im[0][0], n,
                                             reinterpret_cast<const float*>(sub_spectra.get()), sub_transform_count,
                                             q, n, tables.window, output);
}
