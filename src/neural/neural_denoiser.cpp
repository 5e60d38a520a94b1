#include "neural/neural_denoiser.h"

#include <cmath>
#include <new>

#include "core/quorvix_exception.h"

using qvx_neural::make_float_buffer;

namespace {
constexpr int32_t fifo_capacity = 2048;
constexpr int32_t dry_capacity = 4096;

std::unique_ptr<ring_buffer> make_ring(int capacity, int prefill) {
    auto ring = std::make_unique<ring_buffer>(1, capacity);
    const float zeros[64] = {};
    for (int left = prefill; left > 0; left -= 64) ring->write(zeros, left < 64 ? left : 64);
    return ring;
}
}  // namespace

neural_denoiser::neural_denoiser(int sample_rate_, int channels_, int frame_size_, const float* weights) try
    : sample_rate(sample_rate_), channels(channels_), frame_size(frame_size_) {
    qvx_neural::reject_if(channels < 1 || channels > 2 || frame_size < 1 || frame_size > max_frame_size,
                          "neural_denoiser: %i channels of %i samples; 1 or 2 channels of 1 to %i samples", channels,
                          frame_size, max_frame_size);
    network = std::make_unique<neural_denoiser_network>(sample_rate, weights);
    hop_input = make_float_buffer(block_size);
    overlap_tail = make_float_buffer(hop_size);
    hop_output_first = make_float_buffer(block_size);
    hop_output_second = make_float_buffer(block_size);
    previous_frame = make_float_buffer(block_size);
    network_frame = make_float_buffer(block_size);
    // Re-framing: an output FIFO primed with max(n, 480) zeros serves every read, so both paths lag by
    // a constant amount; the dry delay line is primed to the same lag as the wet path.
    const int32_t reframe_delay = frame_size == block_size ? 0 : (frame_size > block_size ? frame_size : block_size);
    latency_samples = wet_latency + reframe_delay;
    input_fifo = make_ring(fifo_capacity, 0);
    output_fifo = make_ring(fifo_capacity, reframe_delay);
    dry_delay = make_ring(dry_capacity, latency_samples);
    block = make_float_buffer(block_size);
} catch (const std::bad_alloc&) {
    throw quorvix_exception(QVX_LOG_ERROR, QVX_ERROR_OUT_OF_MEMORY, "Out of memory while building the neural denoiser");
}

neural_denoiser::~neural_denoiser() = default;

void neural_denoiser::process(float* input, float* output, float* dry_output, bool enabled) {
    const int32_t n = frame_size;
    if (n == block_size) {
        dry_delay->write(input, n);
        dry_delay->read(dry_output, n);
        if (enabled) {
            process_frame(input, output);
        } else {
            dsp_copy_f32(input, output, n);
        }
    } else {
        input_fifo->write(input, n);
        dry_delay->write(input, n);
        dry_delay->read(dry_output, n);
        while (input_fifo->read(block.get(), block_size) == block_size) {
            if (enabled) process_frame(block.get(), block.get());
            output_fifo->write(block.get(), block_size);
        }
        if (output_fifo->read(output, n) != n) dsp_zero_f32(output, n);
    }
    if (channels == 2) dsp_copy_f32(output, output + n, n);
}

void neural_denoiser::process_frame(float* x, float* y) {
    // A fixed dither of +-2^-18 on four samples, from a 16-step cycle that repeats every four frames.
    for (int32_t i : {12, 140, 268, 396}) {
        dither_state = (3 * dither_state + 20) % 256;
        x[i] += static_cast<float>((dither_state % 3) - 1) / 262144.0f;
    }
    // The network sees finite, bounded samples only.
    float* frame = network_frame.get();
    for (int32_t i = 0; i < block_size; ++i) {
        const float v = x[i];
        frame[i] = std::isfinite(v) ? (v > input_limit ? input_limit : (v < -input_limit ? -input_limit : v)) : 0.0f;
    }
    dsp_copy_f32(previous_frame.get() + hop_size, hop_input.get(), hop_size);
    dsp_copy_f32(frame, hop_input.get() + hop_size, hop_size);
    // Both hops through the network together; should the first come out non-finite, the network
    // restarts and the second runs again from the fresh state, as it would have after the first.
    network->process_pair(hop_input.get(), hop_output_first.get(), frame, hop_output_second.get());
    if (finish_hop(hop_output_first.get())) {
        run_network(frame, hop_output_second.get());
    } else {
        finish_hop(hop_output_second.get());
    }
    dsp_copy_f32(frame, previous_frame.get(), block_size);

    // Overlap-add: the first hop's window starts half a frame back and completes the previous tail.
    for (int32_t i = 0; i < hop_size; ++i) {
        y[i] = overlap_tail[i] + hop_output_first[i];
        y[hop_size + i] = hop_output_first[hop_size + i] + hop_output_second[i];
    }
    dsp_copy_f32(hop_output_second.get() + hop_size, overlap_tail.get(), hop_size);
    // Clamp to full scale, compared in double precision; a NaN becomes 0.
    for (int32_t i = 0; i < block_size; ++i) {
        const double v = y[i];
        y[i] = v > 1.0 ? 1.0f : (v < -1.0 ? -1.0f : (v == v ? y[i] : 0.0f));
    }
}

void neural_denoiser::run_network(const float* window, float* hop_output) {
    network->process(window, hop_output);
    finish_hop(hop_output);
}

bool neural_denoiser::finish_hop(float* hop_output) {
    // The first two runs after a (re)start are muted: their delayed spectrum is still empty.
    if (run_count < 3) ++run_count;
    bool finite = true;
    for (int32_t i = 0; i < block_size; ++i) finite = finite && std::isfinite(hop_output[i]);
    if (run_count < 3 || !finite) dsp_zero_f32(hop_output, block_size);
    if (!finite) restart();
    return !finite;
}

void neural_denoiser::restart() {
    network->reset();
    run_count = 0;
    dsp_zero_f32(overlap_tail.get(), hop_size);
    dsp_zero_f32(previous_frame.get(), block_size);
}
