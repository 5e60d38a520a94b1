#include "core/ring_buffer.h"

#include "core/quorvix_exception.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

std::vector<float> ramp(int count, float start) {
    std::vector<float> v(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) v[static_cast<size_t>(i)] = start + static_cast<float>(i);
    return v;
}

} // namespace

TEST(ring_buffer_fill, FullEmptyAndRefusedCalls) {
    ring_buffer ring(1, 8);
    float out[9];
    EXPECT_EQ(ring.read(out, 1), 0);
    EXPECT_EQ(ring.readable(), 0);
    EXPECT_EQ(ring.writable(), 8);

    const std::vector<float> in = ramp(9, 1.0f);
    EXPECT_EQ(ring.write(in.data(), 9), 0); // more than the capacity
    EXPECT_EQ(ring.write(in.data(), 8), 8);
    EXPECT_EQ(ring.readable(), 8);
    EXPECT_EQ(ring.writable(), 0);
    EXPECT_EQ(ring.write(in.data(), 1), 0); // full: refused, nothing changes
    EXPECT_EQ(ring.readable(), 8);

    EXPECT_EQ(ring.read(out, 8), 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], in[static_cast<size_t>(i)]);
    EXPECT_EQ(ring.readable(), 0);
}

TEST(ring_buffer_fill, WrapsAroundTheEndOfTheStorage) {
    ring_buffer ring(1, 8);
    const std::vector<float> first = ramp(5, 0.0f), second = ramp(6, 5.0f);
    float out[8];
    ASSERT_EQ(ring.write(first.data(), 5), 5);
    ASSERT_EQ(ring.read(out, 3), 3);
    ASSERT_EQ(ring.write(second.data(), 6), 6); // wraps
    EXPECT_EQ(ring.readable(), 8);
    ASSERT_EQ(ring.read(out, 8), 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], static_cast<float>(3 + i));
}

TEST(ring_buffer_fill, InvalidArgumentsMoveNothing) {
    ring_buffer ring(1, 8);
    const std::vector<float> in = ramp(4, 1.0f);
    ASSERT_EQ(ring.write(in.data(), 4), 4);
    float out[4] = {-1, -1, -1, -1};
    const float* null_src = nullptr;
    for (int count : {0, -1, -7, -2147483647 - 1}) {
        EXPECT_EQ(ring.write(in.data(), count), 0) << count;
        EXPECT_EQ(ring.read(out, count), 0) << count;
    }
    EXPECT_EQ(ring.write(null_src, 1), 0);
    EXPECT_EQ(ring.read(nullptr, 1), 0);
    EXPECT_EQ(ring.readable(), 4); // a negative count must not corrupt the fill count
    EXPECT_EQ(out[0], -1.0f);
    ASSERT_EQ(ring.read(out, 4), 4);
    EXPECT_EQ(out[3], 4.0f);
}

TEST(ring_buffer_channels, PlanarBlocksKeepTheirLayout) {
    ring_buffer ring(2, 4);
    const float in[] = {1, 2, 3, 10, 20, 30}; // L0 L1 L2 R0 R1 R2
    ASSERT_EQ(ring.write(in, 3), 3);
    EXPECT_EQ(ring.readable(), 3);
    float out[6];
    ASSERT_EQ(ring.read(out, 3), 3);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], in[i]);

    const float left[] = {4, 5, 6}, right[] = {40, 50, 60};
    const float* sources[] = {left, right};
    ASSERT_EQ(ring.write_channels(sources, 3), 3); // wraps
    float got_left[3], got_right[3];
    float* destinations[] = {got_left, got_right};
    float* missing[] = {got_left, nullptr};
    EXPECT_EQ(ring.read_channels(missing, 3), 0);
    EXPECT_EQ(ring.read_channels(destinations, 4), 0);
    ASSERT_EQ(ring.read_channels(destinations, 3), 3);
    EXPECT_EQ(got_left[2], 6.0f);
    EXPECT_EQ(got_right[0], 40.0f);
    const float* missing_source[] = {left, nullptr};
    EXPECT_EQ(ring.write_channels(missing_source, 1), 0);
    EXPECT_EQ(ring.write_channels(nullptr, 1), 0);
    EXPECT_EQ(ring.readable(), 0);
}

// Every start position and every block length, on two channels, against a plain queue.
TEST(ring_buffer_channels, EveryStartAndLengthComesOutInOrder) {
    for (int start = 0; start < 8; ++start) {
        for (int count = 1; count <= 8; ++count) {
            ring_buffer ring(2, 8);
            std::vector<float> skip(static_cast<size_t>(2 * start + 2));
            if (start > 0) {
                ASSERT_EQ(ring.write(skip.data(), start), start);
                ASSERT_EQ(ring.read(skip.data(), start), start);
            }
            std::vector<float> block(static_cast<size_t>(2 * count));
            for (int i = 0; i < 2 * count; ++i) block[static_cast<size_t>(i)] = static_cast<float>(100 * start + i);
            ASSERT_EQ(ring.write(block.data(), count), count);
            std::vector<float> back(static_cast<size_t>(2 * count), -1.0f);
            float* channels[] = {back.data(), back.data() + count};
            ASSERT_EQ(ring.read_channels(channels, count), count);
            EXPECT_EQ(back, block) << "start " << start << " count " << count;
            const float* sources[] = {block.data(), block.data() + count};
            ASSERT_EQ(ring.write_channels(sources, count), count);
            std::fill(back.begin(), back.end(), -1.0f);
            ASSERT_EQ(ring.read(back.data(), count), count);
            EXPECT_EQ(back, block) << "start " << start << " count " << count;
        }
    }
}

TEST(ring_buffer_construction, RefusesShapesThatAreNotPowersOfTwo) {
    qvx_logger::get_logger()->set_enabled(false);
    for (int capacity : {0, -8, 3, 12, 1000}) {
        EXPECT_THROW(ring_buffer(1, capacity), quorvix_exception) << capacity;
    }
    EXPECT_THROW(ring_buffer(0, 8), quorvix_exception);
    qvx_logger::get_logger()->set_enabled(true);
    for (int capacity : {1, 2, 1024, 4096}) {
        ring_buffer ring(1, capacity);
        EXPECT_EQ(ring.writable(), capacity);
    }
}
