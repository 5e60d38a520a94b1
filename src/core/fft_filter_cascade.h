#pragma once
// A chain of IIR filters applied to short blocks in the frequency domain: the filters' responses
// B(k)/A(k) on a 512-point grid are multiplied into one response, and each block (at most 512
// samples) is filtered by one forward FFT, one multiplication and one inverse FFT. The filtering is
// circular and carries nothing from block to block.
#include "core/dsp.h"
#include "core/fft_transform.h"
#include "core/quorvix_filter.h"

#include <memory>
#include <vector>

class fft_filter_cascade {
public:
    static constexpr int fft_size = 512;

    fft_filter_cascade();
    ~fft_filter_cascade();
    fft_filter_cascade(const fft_filter_cascade&) = delete;
    fft_filter_cascade& operator=(const fft_filter_cascade&) = delete;

    // Appends a filter (its coefficients are copied) and rebuilds the combined response.
    void add_filter(int n, const float* a, const float* b);
    // 1 <= count <= 512; input and output may be the same buffer. Allocates nothing.
    void apply(const float* input, float* output, int count);

    const dsp_complex* get_response() const { return response.get(); }

private:
    // Every member owns what it holds, so a constructor that throws half-way releases it all.
    std::vector<std::unique_ptr<quorvix_filter>> filters;
    std::unique_ptr<dsp_complex[], dsp_deleter> response;
    std::unique_ptr<dsp_complex[], dsp_deleter> spectrum;
    std::unique_ptr<fft_transform> real_fft;
    std::unique_ptr<fft_transform> complex_fft;
};
