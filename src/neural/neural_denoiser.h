#pragma once
// Frame driver of the HIGH noise-cancellation mode: runs each 480-sample frame at 48 kHz as two
// 240-sample hops through the network, overlap-adds the windowed results with the tail of the previous
// frame, clamps to [-1, 1] and writes a delayed, unprocessed copy of the input for the wet/dry mix.
//
// Latency at 48 kHz: the wet output lags the input by 720 samples (the network returns the window of
// two hops back, placed 240 samples on by the overlap-add); the dry copy lags by the same 720 samples,
// so the two line up in the mix. With the enable flag clear the output is the input itself, undelayed.
// Other frame sizes (1 .. 1024) are re-framed through FIFOs; both paths then lag a further
// max(frame size, 480) samples.
//
// The network only sees a cleaned copy of the input (non-finite samples as 0, magnitudes bounded), a
// hop that still comes out non-finite restarts the network from its initial state, and the clamp
// turns NaN into 0: no input leaves the stream producing NaN or silence for good.
#include <cstdint>
#include <memory>

#include "core/ring_buffer.h"
#include "neural/neural_denoiser_network.h"
#include "neural/quorvix_neural_network.h"

class neural_denoiser {
public:
    static constexpr int32_t block_size = 480;
    static constexpr int32_t hop_size = 240;
    static constexpr int32_t wet_latency = 720;
    static constexpr int32_t max_frame_size = 1024;
    // Network input samples are bounded to this magnitude (full scale is 1).
    static constexpr float input_limit = 65536.0f;

    // channels 1 or 2 (only channel 0 is processed), frame_size 1 .. 1024 (480 in this library);
    // `weights` selects another weight block in the built-in layout (null: the built-in model).
    // Throws quorvix_exception on other shapes or when memory runs out.
    neural_denoiser(int sample_rate, int channels, int frame_size, const float* weights = nullptr);
    ~neural_denoiser();
    neural_denoiser(const neural_denoiser&) = delete;
    neural_denoiser& operator=(const neural_denoiser&) = delete;

    // input: channels x frame_size planar (channel 0 read; on the 480 path with `enabled` set it is
    // dithered in place at samples 12, 140, 268 and 396); output: channels x frame_size;
    // dry_output: frame_size samples of channel 0.
    void process(float* input, float* output, float* dry_output, bool enabled);

    // Lag of the wet and of the dry output behind the input, in samples.
    int32_t latency() const { return latency_samples; }

private:
    void process_frame(float* x, float* y);
    void run_network(const float* window, float* hop_output);
    // Counts a network run that wrote hop_output, mutes it while the network starts and, when it came
    // out non-finite, restarts the network; returns whether it restarted.
    bool finish_hop(float* hop_output);
    void restart();

    int32_t run_count = 0;
    int32_t sample_rate;
    int32_t channels;
    int32_t frame_size;
    int32_t latency_samples;
    std::unique_ptr<neural_denoiser_network> network;
    qvx_neural::float_buffer hop_input, overlap_tail, hop_output_first, hop_output_second, previous_frame;
    qvx_neural::float_buffer network_frame;  // the frame as the network sees it: dithered and cleaned
    std::unique_ptr<ring_buffer> input_fifo, output_fifo, dry_delay;
    qvx_neural::float_buffer block;
    int32_t dither_state = 2;
};
