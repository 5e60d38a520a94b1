#pragma once
// Fixed-ratio sample-rate conversion of fixed-length planar blocks with a Kaiser-windowed sinc
// (254 taps at the input rate, pass band to 0.95 of the lower Nyquist frequency, Kaiser beta 9.0,
// output gain 0.98). Every block is delayed by exactly 128 samples at the input rate.
//
// Output positions are kept in exact integer arithmetic: with the reduced ratio
// in_rate / out_rate = M / L, output k of a call lies at input position 128 + k * M / L of the
// window, i.e. on phase (k * M) mod L of an L-phase filter bank. Every call writes exactly out_len
// samples; for rate pairs with in_len * out_rate = out_len * in_rate (every pair of 10 ms blocks at
// rates that are multiples of 100 Hz) the block boundaries fall exactly on the output grid.
#include "core/dsp.h"

#include <memory>
#include <vector>

class resampler_channel {
public:
    static constexpr int history = 128;             // half the window of old samples
    static constexpr int taps = 2 * history - 2;    // 254
    static constexpr float output_gain = 0.98f;

    resampler_channel(int in_rate, int out_rate, int out_len, int in_len);
    ~resampler_channel();
    resampler_channel(const resampler_channel&) = delete;
    resampler_channel& operator=(const resampler_channel&) = delete;

    void push(const float* src);   // in_len samples behind the 256 samples of history
    void resample(float* dst);     // out_len samples, then the window slides by in_len

private:
    // Owned, so that a constructor that throws half-way releases what it had allocated.
    std::unique_ptr<float[], dsp_deleter> buffer;       // 256 history + in_len new + 2 spare samples
    std::unique_ptr<float[], dsp_deleter> filter_bank;  // phases x taps coefficients, gain included
    int in_len;
    int out_len;
    int in_rate;
    int out_rate;
    int phases = 1;                // L: output rate over the rates' greatest common divisor
    int step = 1;                  // M: input rate over the same divisor
};

class polyphase_resampler {
public:
    // in_len = in_rate * out_len / out_rate (in 64-bit integers). Throws quorvix_exception for
    // non-positive rates or lengths, or when the filter bank cannot be allocated.
    polyphase_resampler(int in_rate, int out_rate, int channels, int out_len);
    ~polyphase_resampler();
    polyphase_resampler(const polyphase_resampler&) = delete;
    polyphase_resampler& operator=(const polyphase_resampler&) = delete;

    // Consumes channels * in_len planar samples, writes channels * out_len planar samples.
    void process(const float* in, float* out);

    int get_in_len() const { return in_len; }
    int get_out_len() const { return out_len; }
    int get_channels() const { return channels; }

private:
    std::vector<std::unique_ptr<resampler_channel>> channel_list;
    int channels;
    int in_len;
    int out_len;
};
