#pragma once
// One stream's processing chain: rate conversion to 48 kHz, noise cancellation by mode, wet/dry mix,
// equaliser, gain control, de-esser, peak limiter and speech detection, then conversion to the output rate.
#include "qvx_tessavo.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class polyphase_resampler;
class neural_denoiser;
class aeq_processor;
class rnnoise_denoiser;
class agc_processor;
class deesser;
class peak_limiter;
class speech_activity_detector;

// The chain runs at 48 kHz on 10 ms frames of one channel.
inline constexpr int chain_sample_rate = 48000;
inline constexpr int chain_frame_size = 480;

// The input resampler computes input rate x 480 in 32-bit arithmetic; this is the largest multiple of
// 100 Hz for which that product fits.
inline constexpr int max_input_sample_rate = 4473900;
inline constexpr int max_output_sample_rate = 96000;

// Input samples are clamped to +-max_input_magnitude where they are read (NaN and infinities read as
// 0). 1e5 is 100 dB above full scale and about 10 dB above int16-scaled floats (+-32768), so no real
// signal is touched; and a frame's sum of squares (480 x 1e10) and its spectrum's power bins (about
// (512 x 1e5)^2 = 2.6e15) stay far inside single precision in every block.
inline constexpr float max_input_magnitude = 1e5f;

class stream_processor {
public:
    // Validates the record (throws quorvix_exception before anything is built), then builds the whole
    // chain. An allocation failure leaves as std::bad_alloc after the parts built so far are released.
    explicit stream_processor(qvx_ts_config config);
    ~stream_processor();
    stream_processor(const stream_processor&) = delete;
    stream_processor& operator=(const stream_processor&) = delete;

    // One 10 ms frame: input_sample_rate/100 samples in, output_sample_rate/100 out, both result fields
    // written. Input and output may be the same buffer. Allocates nothing, takes no lock.
    int process_frame(const float* input, float* output, qvx_ts_process_result* result);

    // Run-time settings. Each is one 32-bit value, stored and loaded whole, so a setter may run on
    // another thread while this stream processes a frame.
    int set_anc_mode(int mode);
    int set_anc_mix(int percent);
    int set_aeq_enabled(bool enabled);
    int set_agc_enabled(bool enabled);
    int set_bsd_low_vad_threshold(int percent);
    int set_bsd_inactive_speech_cooldown(int milliseconds);
    int set_vad_mode(int mode);

    int get_anc_mode(int* value) const;
    int get_anc_mix(int* value) const;
    int get_aeq_enabled(int* value) const;
    int get_agc_enabled(int* value) const;
    int get_bsd_low_vad_threshold(int* value) const;
    int get_bsd_inactive_speech_cooldown(int* value) const;
    int get_vad_mode(int* value) const;

    bool has_input_resampler() const { return input_resampler != nullptr; }
    bool has_output_resampler() const { return output_resampler != nullptr; }

private:
    // Checks the two rates, then applies the seven settings through their setters; throws
    // quorvix_exception at the first failure.
    void validate_config(const qvx_ts_config& record);

    // Host input -> 480 samples at 48 kHz in input_frame; non-finite samples are read as 0, the others
    // clamped to +-max_input_magnitude.
    void read_input(const float* input);
    // 480 samples at 48 kHz -> output_sample_rate/100 samples in the host's buffer, within the limiter's
    // ceiling at any output rate.
    void write_output(const float* frame, float* output);
    // Hands detector settings changed since the last frame to the detector, on the processing thread.
    void apply_detector_settings();

    const int input_sample_rate;
    const int output_sample_rate;

    // The seven run-time settings as their setters stored them.
    std::atomic<int32_t> anc_mode{QVX_TS_ANC_MODE_HIGH};
    std::atomic<int32_t> aeq_enabled{0};
    std::atomic<int32_t> agc_enabled{0};
    std::atomic<int32_t> anc_mix{100};
    std::atomic<int32_t> bsd_low_vad_threshold{50};
    std::atomic<int32_t> bsd_inactive_speech_cooldown{160};
    std::atomic<int32_t> vad_mode{QVX_TS_VAD_MODE_FREQUENCY_ANALYSIS};

    // The detector settings the detector currently works with; touched only by the processing thread.
    int detector_vad_mode = 0;
    int detector_low_vad_threshold = 0;
    int detector_inactive_speech_cooldown = 0;

    std::unique_ptr<polyphase_resampler> input_resampler;
    std::unique_ptr<polyphase_resampler> output_resampler;
    // Holds the ceiling at the output rate: the output resampler's ringing can carry samples of a limited
    // frame above it. Built only with the output resampler.
    std::unique_ptr<peak_limiter> output_limiter;
    std::unique_ptr<neural_denoiser> denoiser;
    std::unique_ptr<aeq_processor> aeq;
    std::unique_ptr<rnnoise_denoiser> rnnoise;
    std::unique_ptr<agc_processor> agc;
    std::unique_ptr<deesser> de_esser;
    std::unique_ptr<peak_limiter> limiter;
    std::unique_ptr<speech_activity_detector> detector;

    // The host's frame with its samples bounded, ahead of the input resampler (empty at 48 kHz).
    std::vector<float> host_frame;

    alignas(64) float input_frame[chain_frame_size] = {};
    // The dry frames of the wet/dry mix. In LOW mode the suppressor's output lags its input by one frame,
    // so the mix takes the previous frame's input; previous_input keeps it in every mode so that a switch
    // to LOW lines up from its first frame. The two swap roles each LOW frame.
    alignas(64) float dry_storage[chain_frame_size] = {};
    alignas(64) float previous_input_storage[chain_frame_size] = {};
    float* dry_frame = dry_storage;
    float* previous_input = previous_input_storage;
    alignas(64) float scratch_frame[chain_frame_size] = {};
};
