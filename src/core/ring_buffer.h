#pragma once
// Multichannel first-in-first-out queue of float samples with a fixed power-of-two capacity per
// channel. Writes and reads move whole planar blocks (channel c at offset c * count), all or nothing.

class ring_buffer {
public:
    // capacity: samples per channel, a non-zero power of two; channels >= 1. Throws quorvix_exception
    // (QVX_ERROR_INVALID_VALUE) for bad shapes and (QVX_ERROR_OUT_OF_MEMORY) when allocation fails.
    ring_buffer(int channels, int capacity);
    ~ring_buffer();
    ring_buffer(const ring_buffer&) = delete;
    ring_buffer& operator=(const ring_buffer&) = delete;

    // Each returns count, or 0 when nothing moved (null pointer, count <= 0, not enough room or data).
    int write(const float* src, int count);
    int read(float* dst, int count);
    int write_channels(const float* const* srcs, int count);
    int read_channels(float* const* dsts, int count);

    int readable() const { return fill_count; }
    int writable() const { return capacity - fill_count; }

private:
    void release();
    void copy_in(float* ring, int index, const float* src, int count) const;
    void copy_out(const float* ring, int index, float* dst, int count) const;

    float** channel_arrays = nullptr;
    int read_index = 0;
    int write_index = 0;
    int capacity = 0;
    int mask = 0;
    int fill_count = 0;
    int channel_count = 0;
};
