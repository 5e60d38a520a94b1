#include "core/fft_filter_cascade.h"

#include "core/quorvix_exception.h"

fft_filter_cascade::fft_filter_cascade() {
    response.reset(dsp_malloc_c32(fft_size));
    spectrum.reset(dsp_malloc_c32(fft_size));
    if (!response || !spectrum) {
        throw quorvix_exception(QVX_LOG_ERROR, QVX_ERROR_OUT_OF_MEMORY, "FFT filter cascade allocation failed.");
    }
    dsp_set_c32(response.get(), {1.0f, 0.0f}, fft_size);
    complex_fft = std::make_unique<fft_transform>(fft_size, false);
    real_fft = std::make_unique<fft_transform>(fft_size, true);
    filters.reserve(30);
}

fft_filter_cascade::~fft_filter_cascade() = default;

void fft_filter_cascade::add_filter(int n, const float* a, const float* b) {
    filters.push_back(std::make_unique<quorvix_filter>(n, a, b));

    // Rebuild the product of B/A over all filters: each side's DFT is the coefficients zero-padded to
    // 512 points, and every stored coefficient takes part (a[0] included).
    std::vector<dsp_complex> a_spectrum(fft_size), b_spectrum(fft_size);
    dsp_set_c32(response.get(), {1.0f, 0.0f}, fft_size);
    // A block filtered before this filter was added left its samples in the transform's input;
    // the coefficients must be zero-padded, not mixed with them.
    real_fft->clear_input();
    for (const auto& filter : filters) {
        const int count = filter->get_num_coefficients();
        real_fft->forward_real(filter->get_a_coefficients(), count, a_spectrum.data(), fft_size);
        real_fft->clear_input();
        real_fft->forward_real(filter->get_b_coefficients(), count, b_spectrum.data(), fft_size);
        real_fft->clear_input();
        dsp_div_c32_inplace(a_spectrum.data(), b_spectrum.data(), fft_size);
        dsp_mul_c32_inplace(b_spectrum.data(), response.get(), fft_size);
    }
}

void fft_filter_cascade::apply(const float* input, float* output, int count) {
    real_fft->forward_real(input, count, spectrum.get(), fft_size);
    dsp_mul_c32_inplace(response.get(), spectrum.get(), fft_size);
    complex_fft->inverse(spectrum.get(), output, count);
}
