// Runs a computation once on every compiled instruction set this processor can run and expects the
// first run's output (not all zero) bit for bit from every other.
#pragma once

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

template <class Compute>  // Compute: () -> std::vector<float>
void expect_same_bits_on_every_target(Compute compute) {
    std::vector<float> first;
    for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
        hwy::SetSupportedTargetsForTest(target);
        SCOPED_TRACE(hwy::TargetName(target));
        const std::vector<float> out = compute();
        if (first.empty()) {
            first = out;
            EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](float v) { return v != 0.0f; }));
        } else {
            ASSERT_EQ(out.size(), first.size());
            EXPECT_EQ(std::memcmp(out.data(), first.data(), out.size() * sizeof(float)), 0);
        }
    }
    hwy::SetSupportedTargetsForTest(0);
}
