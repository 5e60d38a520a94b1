#include "voice/agc_processor.h"

#include "core/dsp.h"
#include "core/scalar_functions.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr float target_low_db = -25.2f;
constexpr float target_high_db = -23.2f;
constexpr float target_centre_db = -24.2f;
constexpr float silence_db = -180.0f;
// A weighted window level this far above full scale cannot come from a real signal: it is an overflow
// burst, and one such window would drag the speech-level estimate up for many seconds.
constexpr float max_usable_level_db = 20.0f;
constexpr int history_length = 4; // windows per chunk: the level history looks one chunk back
// An estimate that no speech window has confirmed for this long (5 s of 2.5 ms windows) drifts back to
// the middle of the band with a time constant of 4 s, so a short loud event judged to be speech cannot
// hold its gain for good over a signal that never counts as speech again.
constexpr float unconfirmed_hold_windows = 2000.0f;
constexpr float unconfirmed_drift = 1.0f / 1600.0f;
} // namespace

agc_processor::agc_processor(int channels_, int frame_size_)
    : frame_size(frame_size_), channels(channels_),
      window_length(is_power_of_two(frame_size_) ? 256 : 240), window(window_length),
      input_tail(window_length / 2), overlap_tail(window_length / 2), window_a(window_length),
      window_c(window_length), output(frame_size_), weighted(window_length),
      compressor(48000, channels_, frame_size_) {
    add_loudness_weighting(weighting);

    dsp_set_f32(window.data(), 1.0f, window_length);
    dsp_window_hann_f32_inplace(window.data(), window_length);
    dsp_zero_f32(input_tail.data(), window_length / 2);
    dsp_zero_f32(overlap_tail.data(), window_length / 2);

    // Each slot's delay line holds one window for one chunk; it starts out holding silence.
    dsp_zero_f32(weighted.data(), window_length);
    for (ring_buffer& delay : slot_delay) {
        delay.write(weighted.data(), window_length);
    }
    level_history.write(weighted.data(), history_length); // 0 dB until real levels arrive
}

agc_processor::~agc_processor() = default;

void agc_processor::add_loudness_weighting(fft_filter_cascade& cascade) {
    cascade.add_filter(11, yule_walker_a, yule_walker_b);
    cascade.add_filter(3, butterworth_a, butterworth_b);
}

void agc_processor::process(float* frame, float probability) {
    speech_probability = probability;
    const int chunk = 2 * window_length;
    for (int i = 0; i < frame_size / chunk; ++i) {
        process_chunk(frame + i * chunk, chunk);
    }
    compressor.process(frame, frame);
    if (channels > 1) {
        dsp_copy_f32(frame, frame + frame_size, frame_size);
    }
}

void agc_processor::process_chunk(float* x, int count) {
    const int W = window_length;
    const int h = W / 2;
    float* a = window_a.data();
    float* c = window_c.data();
    float* out = output.data();

    // Four windows start at -h, 0, h and W relative to the chunk; the first reaches into the previous
    // chunk through the raw input tail.
    dsp_copy_f32(input_tail.data(), a, h);
    dsp_copy_f32(x, a + h, h);
    dsp_copy_f32(x + h, c, W);
    dsp_copy_f32(x + count - h, input_tail.data(), h);

    apply_window_gain(a, 0);
    apply_window_gain(x, 1);
    apply_window_gain(c, 2);
    apply_window_gain(x + W, 3);

    dsp_mul_f32_inplace(window.data(), a, W);
    dsp_mul_f32_inplace(window.data(), x, W);
    dsp_mul_f32_inplace(window.data(), c, W);
    dsp_mul_f32_inplace(window.data(), x + W, W);

    dsp_add_f32(overlap_tail.data(), a, out, h);
    dsp_add_f32(a + h, x, out + h, h);
    dsp_add_f32(c, x + h, out + 2 * h, h);
    dsp_add_f32(c + h, x + W, out + 3 * h, h);
    dsp_copy_f32(x + count - h, overlap_tail.data(), h);
    dsp_copy_f32(out, x, count);
}

void agc_processor::apply_window_gain(float* w, int slot) {
    const float gain = compute_gain(w);
    // Swap the window for the same slot's window of the previous chunk: the gain looks one chunk ahead.
    slot_delay[slot].write(w, window_length);
    slot_delay[slot].read(w, window_length);
    dsp_mul_const_f32_inplace(w, gain, window_length);
}

float agc_processor::measure_level_db(const float* w) {
    float* y = weighted.data();
    weighting.apply(w, y, window_length);
    dsp_sqr_f32_inplace(y, window_length);
    const float rms = std::sqrt(dsp_mean_f32(y, window_length));
    return rms > 0.0f ? 20.0f * std::log10(rms) : silence_db;
}

float agc_processor::compute_gain(const float* w) {
    const double p = speech_probability;
    const float level = measure_level_db(w);

    // A window with a non-finite, overflowing or absurdly loud sample has no usable level; it leaves the
    // estimate, the previous level and the level history alone instead of pinning or dragging them.
    if (std::isfinite(level) && level <= max_usable_level_db) {
        // Rising levels are followed faster than falling ones.
        float c = level > previous_level_db ? 0.97f : 0.99f;
        float level_old = 0.0f;
        level_history.write(&level, 1);
        level_history.read(&level_old, 1);
        if (level_old < -60.0f && level - level_old > 40.0f) {
            c = 0.2f; // onset out of near-silence: jump to the new level
        }
        if (level_old - level > 20.0f) {
            c = 0.9999f; // sudden drop (a pause): hold the estimate
        }
        previous_level_db = level;
        if (p > 0.85) {
            level_estimate_db = c * level_estimate_db + (1.0f - c) * level;
            unconfirmed_windows = 0.0f;
        }
    }
    if (p <= 0.85) {
        if (unconfirmed_windows < unconfirmed_hold_windows) {
            unconfirmed_windows += 1.0f;
        } else {
            level_estimate_db += (target_centre_db - level_estimate_db) * unconfirmed_drift;
        }
    }

    float gain_db = 0.0f;
    if (level_estimate_db < target_low_db) {
        gain_db = target_low_db - level_estimate_db;
    } else if (level_estimate_db > target_high_db) {
        gain_db = target_high_db - level_estimate_db;
    }

    if (p < 0.025) {
        inactive_windows += 1.0f;
    } else {
        inactive_windows = 0.0f;
    }
    // Through long pauses the gain fades back to 0 dB; after a very long one a quiet estimate is reset.
    if (inactive_windows > 16.0f) {
        gain_db = static_cast<float>(static_cast<double>(gain_db) * (1.0 - static_cast<double>(inactive_windows) * 0.02));
        if (inactive_windows > 50.0f) {
            gain_db = 0.0f;
            if (inactive_windows > 100.0f) {
                if (level_estimate_db < target_low_db) {
                    level_estimate_db = target_centre_db;
                }
                inactive_windows = 500.0f;
            }
        }
    }
    gain_db = std::clamp(gain_db, -35.0f, 35.0f);
    return std::pow(10.0f, 0.05f * gain_db);
}
