#pragma once
// Test fake with the real block's interface (see fake_blocks.h).
class peak_limiter {
public:
    peak_limiter(float threshold_db, float attack_ms, int sample_rate, int channels, int frame_size);
    ~peak_limiter();
    peak_limiter(const peak_limiter&) = delete;
    peak_limiter& operator=(const peak_limiter&) = delete;

    // In place when input == output.
    void process(const float* input, float* output);
    void set_channels(int count);

private:
    int length;  // samples per call: the frame size it was built with
};
