#pragma once
// Automatic gain control.
//
// The signal is cut into Hann windows at 50 % overlap, four per 480-sample chunk. The loudness of each
// window is measured through the equal-loudness weighting; a level estimate follows it on speech
// windows only, and a gain brings the estimate into the target band of -25.2 to -23.2 dB, fading out
// during long pauses; an estimate that no speech window has confirmed for 5 s drifts back into the band.
// Each gain is applied to the window of the same position one chunk earlier, so it looks one chunk
// ahead. The gained windows are overlap-added and pass through a fixed compressor. The block works in
// place and delays the signal by 2W + W/2 samples (600 at a 480-sample frame).
#include "core/fft_filter_cascade.h"
#include "core/ring_buffer.h"
#include "voice/agc_compressor.h"
#include "voice/aligned_buffer.h"

class agc_processor {
public:
    agc_processor(int channels, int frame_size);
    ~agc_processor();
    agc_processor(const agc_processor&) = delete;
    agc_processor& operator=(const agc_processor&) = delete;

    // In place on channels x frame_size planar samples; only channel 0 is processed and channel 1
    // receives a copy of it.
    void process(float* frame, float probability);

    // Equal-loudness weighting at 48000 Hz as published for loudness measurement: a 10th-order
    // Yule-Walker fit to the averaged inverse equal-loudness contour, then a 2nd-order Butterworth
    // high-pass at 150 Hz; a[0] = 1, every value rounded to single precision.
    static constexpr float yule_walker_a[11] = {
        1.0f,           -3.84664617118067f, 7.81501653005538f, -11.34170355132042f,
        13.05504219327545f, -12.28759895145294f, 9.48293806319790f, -5.87257861775999f,
        2.75465861874613f,  -0.86984376593551f,  0.13919314567432f,
    };
    static constexpr float yule_walker_b[11] = {
        0.03857599435200f,  -0.02160367184185f, -0.00123395316851f, -0.00009291677959f,
        -0.01655260341619f, 0.02161526843274f,  -0.02074045215285f, 0.00594298065125f,
        0.00306428023191f,  0.00012025322027f,  0.00288463683916f,
    };
    static constexpr float butterworth_a[3] = {1.0f, -1.97223372919527f, 0.97261396931306f};
    static constexpr float butterworth_b[3] = {0.98621192462708f, -1.97242384925416f, 0.98621192462708f};

    // Adds the two weighting sections to a cascade, Yule-Walker first.
    static void add_loudness_weighting(fft_filter_cascade& cascade);

    // Equal-loudness-weighted level of one window in dB (-180 for silence).
    float measure_level_db(const float* window);

    int window_size() const { return window_length; }
    float level_estimate() const { return level_estimate_db; }
    float inactive_window_count() const { return inactive_windows; }
    int latency() const { return 2 * window_length + window_length / 2; }

private:
    void process_chunk(float* chunk, int count);
    void apply_window_gain(float* window, int slot);
    float compute_gain(const float* window);

    int frame_size;
    int channels;
    int window_length;
    aligned_buffer window;
    aligned_buffer input_tail;
    aligned_buffer overlap_tail;
    aligned_buffer window_a;
    aligned_buffer window_c;
    aligned_buffer output;
    aligned_buffer weighted;
    float previous_level_db = -160.0f;
    float level_estimate_db = -24.2f;
    ring_buffer slot_delay[4] = {{1, 1024}, {1, 1024}, {1, 1024}, {1, 1024}};
    ring_buffer level_history{1, 8};
    agc_compressor compressor;
    fft_filter_cascade weighting;
    float speech_probability = 0.0f;
    float inactive_windows = 0.0f;
    // Windows since the estimate last followed a speech window, counted up to the hold; then it drifts.
    float unconfirmed_windows = 0.0f;
};
