#include "core/ring_buffer.h"

#include "core/quorvix_exception.h"
#include "core/scalar_functions.h"

#include <algorithm>
#include <new>

ring_buffer::ring_buffer(int channels, int capacity_per_channel) {
    if (channels < 1 || capacity_per_channel < 1 || !is_power_of_two(capacity_per_channel)) {
        throw quorvix_exception(QVX_LOG_ERROR, QVX_ERROR_INVALID_VALUE,
                                "Ring buffer needs at least one channel and a power-of-two capacity "
                                "(channels %d, capacity %d).",
                                channels, capacity_per_channel);
    }
    channel_arrays = new (std::nothrow) float*[channels]();
    if (channel_arrays != nullptr) {
        channel_count = channels;
        for (int c = 0; c < channels; ++c) {
            channel_arrays[c] = new (std::nothrow) float[capacity_per_channel];
            if (channel_arrays[c] == nullptr) break;
        }
    }
    if (channel_arrays == nullptr || channel_arrays[channels - 1] == nullptr) {
        release();
        throw quorvix_exception(QVX_LOG_ERROR, QVX_ERROR_OUT_OF_MEMORY, "Ring buffer allocation failed.");
    }
    capacity = capacity_per_channel;
    mask = capacity_per_channel - 1;
}

ring_buffer::~ring_buffer() { release(); }

void ring_buffer::release() {
    if (channel_arrays == nullptr) return;
    for (int c = 0; c < channel_count; ++c) delete[] channel_arrays[c];
    delete[] channel_arrays;
    channel_arrays = nullptr;
}

// Moves count samples between a channel's ring, from index on, and a plain array: at most two
// contiguous pieces, the second from the start of the ring.
void ring_buffer::copy_in(float* ring, int index, const float* src, int count) const {
    const int first = std::min(count, capacity - index);
    std::copy_n(src, first, ring + index);
    std::copy_n(src + first, count - first, ring);
}

void ring_buffer::copy_out(const float* ring, int index, float* dst, int count) const {
    const int first = std::min(count, capacity - index);
    std::copy_n(ring + index, first, dst);
    std::copy_n(ring, count - first, dst + first);
}

int ring_buffer::write(const float* src, int count) {
    if (src == nullptr || count <= 0 || count > writable()) return 0;
    for (int c = 0; c < channel_count; ++c) copy_in(channel_arrays[c], write_index, src + count * c, count);
    write_index = (write_index + count) & mask;
    fill_count += count;
    return count;
}

int ring_buffer::read(float* dst, int count) {
    if (dst == nullptr || count <= 0 || count > readable()) return 0;
    for (int c = 0; c < channel_count; ++c) copy_out(channel_arrays[c], read_index, dst + count * c, count);
    read_index = (read_index + count) & mask;
    fill_count -= count;
    return count;
}

int ring_buffer::write_channels(const float* const* srcs, int count) {
    if (srcs == nullptr || count <= 0 || count > writable()) return 0;
    for (int c = 0; c < channel_count; ++c) {
        if (srcs[c] == nullptr) return 0;
    }
    for (int c = 0; c < channel_count; ++c) copy_in(channel_arrays[c], write_index, srcs[c], count);
    write_index = (write_index + count) & mask;
    fill_count += count;
    return count;
}

int ring_buffer::read_channels(float* const* dsts, int count) {
    if (dsts == nullptr || count <= 0 || count > readable()) return 0;
    for (int c = 0; c < channel_count; ++c) {
        if (dsts[c] == nullptr) return 0;
    }
    for (int c = 0; c < channel_count; ++c) copy_out(channel_arrays[c], read_index, dsts[c], count);
    read_index = (read_index + count) & mask;
    fill_count -= count;
    return count;
}
