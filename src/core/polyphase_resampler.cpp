#include "core/polyphase_resampler.h"

#include "core/dsp.h"
#include "core/dsp_kernels.h"
#include "core/quorvix_exception.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <numeric>
#include <vector>

namespace {

constexpr double roll_off = 0.95;
constexpr double kaiser_beta = 9.0;
// A filter bank above this many phases (rates that share almost no common divisor) is refused.
constexpr int max_phases = 8192;

// Modified Bessel function of the first kind, order 0, by its power series.
double bessel_i0(double x) {
    double term = 1.0, total = 1.0;
    const double quarter_x2 = x * x / 4.0;
    for (int k = 1; k < 64 && term > total * 1e-17; ++k) {
        term *= quarter_x2 / (static_cast<double>(k) * k);
        total += term;
    }
    return total;
}

double sinc(double x) {
    if (x == 0.0) return 1.0;
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

} // namespace

resampler_channel::resampler_channel(int in_rate_, int out_rate_, int out_len_, int in_len_)
    : in_len(in_len_), out_len(out_len_), in_rate(in_rate_), out_rate(out_rate_) {
    if (in_rate <= 0 || out_rate <= 0 || in_len <= 0 || out_len <= 0 || in_len > INT_MAX - 2 * history - 2) {
        throw quorvix_exception(QVX_LOG_ERROR, QVX_ERROR_SAMPLE_RATE,
                                "Resampler cannot convert %d Hz to %d Hz in blocks of %d samples.", in_rate,
                                out_rate, out_len);
    }
    const int divisor = std::gcd(in_rate, out_rate);
    phases = out_rate / divisor;
    step = in_rate / divisor;
    if (phases > max_phases) {
        throw quorvix_exception(QVX_LOG_ERROR, QVX_ERROR_SAMPLE_RATE,
                                "Resampler cannot convert %d Hz to %d Hz: the rates share too small a divisor.",
                                in_rate, out_rate);
    }

    buffer.reset(dsp_malloc_f32(in_len + 2 * history + 2));
    filter_bank.reset(dsp_malloc_f32(phases * taps));
    if (!buffer || !filter_bank) {
        throw quorvix_exception(QVX_LOG_ERROR, QVX_ERROR_OUT_OF_MEMORY, "Resampler allocation failed.");
    }
    dsp_zero_f32(buffer.get(), in_len + 2 * history + 2);

    // Low-pass prototype in input-sample time: cut-off at 0.95 of the lower Nyquist frequency,
    // expressed in cycles per input sample, windowed by a Kaiser window spanning +-127 samples.
    const double cutoff = roll_off * 0.5 * static_cast<double>(std::min(in_rate, out_rate)) / in_rate;
    const double half_width = history - 1;
    const double window_norm = bessel_i0(kaiser_beta);
    std::vector<double> phase_taps(taps);
    for (int p = 0; p < phases; ++p) {
        // Tap j weighs the window sample (output position - 126 + j); t is its distance from the output.
        const double fraction = static_cast<double>(p) / phases;
        double total = 0.0;
        for (int j = 0; j < taps; ++j) {
            const double t = (history - 2 - j) + fraction;
            const double r = t / half_width;
            const double window = bessel_i0(kaiser_beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / window_norm;
            phase_taps[j] = 2.0 * cutoff * sinc(2.0 * cutoff * t) * window;
            total += phase_taps[j];
        }
        // Every phase passes DC with exactly the output gain.
        for (int j = 0; j < taps; ++j) {
            filter_bank[p * taps + j] = static_cast<float>(phase_taps[j] / total * output_gain);
        }
    }
}

resampler_channel::~resampler_channel() = default;

void resampler_channel::push(const float* src) { dsp_copy_f32(src, buffer.get() + 2 * history, in_len); }

void resampler_channel::resample(float* dst) {
    for (int k = 0; k < out_len; ++k) {
        const int64_t position = static_cast<int64_t>(k) * step;
        const int index = history + static_cast<int>(position / phases);
        const int phase = static_cast<int>(position % phases);
        dst[k] = dsp_kernels::dot(buffer.get() + index - (history - 2), filter_bank.get() + phase * taps, taps);
    }
    // The last 256 samples of the window become the next call's history.
    dsp_move_f32(buffer.get() + in_len, buffer.get(), 2 * history);
}

polyphase_resampler::polyphase_resampler(int in_rate, int out_rate, int channels_, int out_len_)
    : channels(channels_), in_len(0), out_len(out_len_) {
    if (in_rate <= 0 || out_rate <= 0 || channels < 1 || out_len < 1) {
        throw quorvix_exception(QVX_LOG_ERROR, QVX_ERROR_SAMPLE_RATE,
                                "Resampler cannot convert %d Hz to %d Hz (%d channels, blocks of %d samples).",
                                in_rate, out_rate, channels, out_len);
    }
    // 64-bit product: in_rate * out_len overflows 32 bits for input rates above 4.47 MHz.
    const int64_t input_length = static_cast<int64_t>(in_rate) * out_len / out_rate;
    if (input_length < 1 || input_length > INT_MAX / channels) {
        throw quorvix_exception(QVX_LOG_ERROR, QVX_ERROR_SAMPLE_RATE,
                                "Resampler cannot convert %d Hz to %d Hz in blocks of %d samples.", in_rate,
                                out_rate, out_len);
    }
    in_len = static_cast<int>(input_length);
    channel_list.reserve(static_cast<size_t>(channels));
    for (int c = 0; c < channels; ++c) {
        channel_list.push_back(std::make_unique<resampler_channel>(in_rate, out_rate, out_len, in_len));
    }
}

polyphase_resampler::~polyphase_resampler() = default;

void polyphase_resampler::process(const float* in, float* out) {
    for (int c = 0; c < channels; ++c) channel_list[static_cast<size_t>(c)]->push(in + static_cast<int64_t>(c) * in_len);
    for (int c = 0; c < channels; ++c) channel_list[static_cast<size_t>(c)]->resample(out + static_cast<int64_t>(c) * out_len);
}
