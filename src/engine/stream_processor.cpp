#include "engine/stream_processor.h"

#include "core/dsp.h"
#include "core/polyphase_resampler.h"
#include "core/quorvix_exception.h"
#include "neural/neural_denoiser.h"
#include "voice/aeq_processor.h"
#include "voice/agc_processor.h"
#include "voice/deesser.h"
#include "voice/peak_limiter.h"
#include "voice/rnnoise_denoiser.h"
#include "voice/speech_activity_detector.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

// The limiter holds peaks 0.2 dB under full scale and reacts within 0.2 ms.
constexpr float limiter_threshold_db = -0.2f;
constexpr float limiter_attack_ms = 0.2f;

// Copies n samples, reading NaN and infinities as 0 and clamping finite samples to
// +-max_input_magnitude, so that one bad frame cannot poison filter state. Works in place when src == dst.
void copy_bounded(const float* src, float* dst, int n) {
    for (int i = 0; i < n; ++i) {
        const float x = src[i];
        dst[i] = std::fabs(x) <= FLT_MAX ? std::clamp(x, -max_input_magnitude, max_input_magnitude) : 0.0f;
    }
}

}  // namespace

stream_processor::stream_processor(qvx_ts_config config)
    : input_sample_rate(config.input_sample_rate),
      output_sample_rate(config.output_sample_rate) {
    validate_config(config);
    // Settle the vector kernels' instruction set before the first frame rather than during it.
    dsp_select_processor_code();

    if (input_sample_rate != chain_sample_rate) {
        input_resampler = std::make_unique<polyphase_resampler>(input_sample_rate, chain_sample_rate, 1,
                                                                chain_frame_size);
        host_frame.resize(static_cast<size_t>(input_sample_rate / 100));
    }
    if (output_sample_rate != chain_sample_rate) {
        output_resampler = std::make_unique<polyphase_resampler>(chain_sample_rate, output_sample_rate, 1,
                                                                 output_sample_rate / 100);
        // The same limiter again, at the output rate: it looks ahead 0.2 ms (whole samples at that rate)
        // and leaves a signal under the ceiling unchanged.
        output_limiter = std::make_unique<peak_limiter>(limiter_threshold_db, limiter_attack_ms, output_sample_rate,
                                                        1, output_sample_rate / 100);
        output_limiter->set_channels(1);
    }
    denoiser = std::make_unique<neural_denoiser>(chain_sample_rate, 1, chain_frame_size);
    aeq = std::make_unique<aeq_processor>(chain_sample_rate, 1, chain_frame_size);
    rnnoise = std::make_unique<rnnoise_denoiser>(chain_frame_size, 1);
    agc = std::make_unique<agc_processor>(1, chain_frame_size);
    de_esser = std::make_unique<deesser>(chain_sample_rate, 1, chain_frame_size);
    limiter = std::make_unique<peak_limiter>(limiter_threshold_db, limiter_attack_ms, chain_sample_rate, 1,
                                             chain_frame_size);
    limiter->set_channels(1);

    detector_vad_mode = vad_mode.load(relaxed);
    detector_low_vad_threshold = bsd_low_vad_threshold.load(relaxed);
    detector_inactive_speech_cooldown = bsd_inactive_speech_cooldown.load(relaxed);
    detector = std::make_unique<speech_activity_detector>(chain_frame_size, detector_vad_mode,
                                                          detector_low_vad_threshold,
                                                          detector_inactive_speech_cooldown);
}

stream_processor::~stream_processor() {
    denoiser.reset();
    input_resampler.reset();
    output_resampler.reset();
    output_limiter.reset();
    aeq.reset();
    rnnoise.reset();
    agc.reset();
    de_esser.reset();
    limiter.reset();
    detector.reset();
}

void stream_processor::validate_config(const qvx_ts_config& record) {
    const int in_rate = record.input_sample_rate;
    const int out_rate = record.output_sample_rate;
    if (in_rate % 100 != 0) {
        throw quorvix_exception(QVX_LOG_ERROR, QVX_ERROR_SAMPLE_RATE,
                                "Input sample rate must be divisible by 100. Received %d.", in_rate);
    }
    if (in_rate <= 0) {
        throw quorvix_exception(QVX_LOG_ERROR, QVX_ERROR_SAMPLE_RATE,
                                "Input sample rate must be a positive integer. Received %d.", in_rate);
    }
    if (in_rate > max_input_sample_rate) {
        throw quorvix_exception(QVX_LOG_ERROR, QVX_ERROR_SAMPLE_RATE,
                                "Input sample rate cannot be greater than 4473900. Received %d.", in_rate);
    }
    if (out_rate % 100 != 0) {
        throw quorvix_exception(QVX_LOG_ERROR, QVX_ERROR_SAMPLE_RATE,
                                "Output sample rate must be divisible by 100. Received %d.", out_rate);
    }
    if (out_rate <= 0) {
        throw quorvix_exception(QVX_LOG_ERROR, QVX_ERROR_SAMPLE_RATE,
                                "Output sample rate must be a positive integer. Received %d.", out_rate);
    }
    if (out_rate > max_output_sample_rate) {
        throw quorvix_exception(QVX_LOG_ERROR, QVX_ERROR_SAMPLE_RATE,
                                "Output sample rate cannot be greater than 96000. Received %d.", out_rate);
    }

    if (const int code = set_anc_mode(record.anc_mode); code != QVX_ERROR_NONE) {
        throw quorvix_exception(QVX_LOG_ERROR, code, "Bad value in configuration for anc_mode. Received %d.",
                                record.anc_mode);
    }
    set_aeq_enabled(record.aeq_enabled != 0);
    set_agc_enabled(record.agc_enabled != 0);
    set_anc_mix(record.anc_mix);
    set_bsd_low_vad_threshold(record.bsd_low_vad_threshold);
    set_bsd_inactive_speech_cooldown(record.bsd_inactive_speech_cooldown);
    if (const int code = set_vad_mode(record.vad_mode); code != QVX_ERROR_NONE) {
        throw quorvix_exception(QVX_LOG_ERROR, code, "Bad value in configuration for vad_mode. Received %d.",
                                record.vad_mode);
    }
}

// ---------------------------------------------------------------------------------------------------
// Settings

int stream_processor::set_anc_mode(int mode) {
    static constexpr const char* lines[] = {"Setting ANC mode to OFF.", "Setting ANC mode to HIGH.",
                                            "Setting ANC mode to LOW."};
    if (mode < QVX_TS_ANC_MODE_OFF || mode > QVX_TS_ANC_MODE_LOW) {
        qvx_logger::get_logger()->log(
            QVX_LOG_ERROR, "The provided ANC Mode (%d) is not a valid option. See the qvx_ts_anc_mode enum.", mode);
        return QVX_ERROR_INVALID_VALUE;
    }
    qvx_logger::get_logger()->log(QVX_LOG_INFO, "%s", lines[mode - 1]);
    anc_mode.store(mode, relaxed);
    return QVX_ERROR_NONE;
}

int stream_processor::set_anc_mix(int percent) {
    qvx_logger* logger = qvx_logger::get_logger();
    if (percent < 0) {
        logger->log(QVX_LOG_WARNING, "Provided value (%d) lower than minimum value (0). Setting to 0 instead.",
                    percent);
        percent = 0;
    } else if (percent > 100) {
        logger->log(QVX_LOG_WARNING,
                    "Provided value (%d) grater than maximum value (100). Setting to 100 instead.", percent);
        percent = 100;
    }
    logger->log(QVX_LOG_INFO, "Setting ANC Mix to %d.", percent);
    anc_mix.store(percent, relaxed);
    return QVX_ERROR_NONE;
}

int stream_processor::set_aeq_enabled(bool enabled) {
    qvx_logger::get_logger()->log(QVX_LOG_INFO, "Setting aeq_enabled to %d.", enabled ? 1 : 0);
    aeq_enabled.store(enabled ? 1 : 0, relaxed);
    return QVX_ERROR_NONE;
}

int stream_processor::set_agc_enabled(bool enabled) {
    qvx_logger::get_logger()->log(QVX_LOG_INFO, "Setting agc_enabled to %d.", enabled ? 1 : 0);
    agc_enabled.store(enabled ? 1 : 0, relaxed);
    return QVX_ERROR_NONE;
}

int stream_processor::set_bsd_low_vad_threshold(int percent) {
    qvx_logger::get_logger()->log(QVX_LOG_INFO, "Setting bsd_low_vad_threshold to %d.", percent);
    bsd_low_vad_threshold.store(percent, relaxed);
    return QVX_ERROR_NONE;
}

int stream_processor::set_bsd_inactive_speech_cooldown(int milliseconds) {
    qvx_logger::get_logger()->log(QVX_LOG_INFO, "Setting bsd_inactive_speech_cooldown to %d.", milliseconds);
    bsd_inactive_speech_cooldown.store(milliseconds, relaxed);
    return QVX_ERROR_NONE;
}

int stream_processor::set_vad_mode(int mode) {
    static constexpr const char* lines[] = {"Setting VAD Mode to Frequency Analysis Mode.",
                                            "Setting VAD Mode to Frequency and Amplituded Analysis Mode.",
                                            "Setting VAD Mode to Primary Speaker Mode."};
    if (mode < QVX_TS_VAD_MODE_FREQUENCY_ANALYSIS || mode > QVX_TS_VAD_MODE_PRIMARY_SPEAKER) {
        qvx_logger::get_logger()->log(
            QVX_LOG_INFO, "The provided VAD Mode (%d) is not a valid option. See the qvx_ts_vad_mode enum.", mode);
        return QVX_ERROR_INVALID_VALUE;
    }
    qvx_logger::get_logger()->log(QVX_LOG_INFO, "%s", lines[mode - 1]);
    vad_mode.store(mode, relaxed);
    return QVX_ERROR_NONE;
}

int stream_processor::get_anc_mode(int* value) const {
    *value = anc_mode.load(relaxed);
    return QVX_ERROR_NONE;
}

int stream_processor::get_anc_mix(int* value) const {
    *value = anc_mix.load(relaxed);
    return QVX_ERROR_NONE;
}

int stream_processor::get_aeq_enabled(int* value) const {
    *value = aeq_enabled.load(relaxed);
    return QVX_ERROR_NONE;
}

int stream_processor::get_agc_enabled(int* value) const {
    *value = agc_enabled.load(relaxed);
    return QVX_ERROR_NONE;
}

int stream_processor::get_bsd_low_vad_threshold(int* value) const {
    *value = bsd_low_vad_threshold.load(relaxed);
    return QVX_ERROR_NONE;
}

int stream_processor::get_bsd_inactive_speech_cooldown(int* value) const {
    *value = bsd_inactive_speech_cooldown.load(relaxed);
    return QVX_ERROR_NONE;
}

int stream_processor::get_vad_mode(int* value) const {
    *value = vad_mode.load(relaxed);
    return QVX_ERROR_NONE;
}

// ---------------------------------------------------------------------------------------------------
// Frame processing

void stream_processor::read_input(const float* input) {
    if (input_resampler) {
        const int host_length = static_cast<int>(host_frame.size());
        copy_bounded(input, host_frame.data(), host_length);
        input_resampler->process(host_frame.data(), input_frame);
        // The interpolation overshoots a clamped run of samples a little; the chain sees the same bound.
        copy_bounded(input_frame, input_frame, chain_frame_size);
    } else {
        copy_bounded(input, input_frame, chain_frame_size);
    }
}

void stream_processor::write_output(const float* frame, float* output) {
    if (output_resampler) {
        output_resampler->process(frame, output);
        output_limiter->process(output, output);
    } else {
        dsp_copy_f32(frame, output, chain_frame_size);
    }
}

void stream_processor::apply_detector_settings() {
    if (const int mode = vad_mode.load(relaxed); mode != detector_vad_mode) {
        detector->set_vad_mode(mode);
        detector_vad_mode = mode;
    }
    if (const int percent = bsd_low_vad_threshold.load(relaxed); percent != detector_low_vad_threshold) {
        detector->set_low_vad_threshold(percent);
        detector_low_vad_threshold = percent;
    }
    if (const int ms = bsd_inactive_speech_cooldown.load(relaxed); ms != detector_inactive_speech_cooldown) {
        detector->set_inactive_speech_cooldown(ms);
        detector_inactive_speech_cooldown = ms;
    }
}

int stream_processor::process_frame(const float* input, float* output, qvx_ts_process_result* result) {
    alignas(64) float work[chain_frame_size] = {};
    float probability = 0.0f;
    apply_detector_settings();
    read_input(input);

    // Noise cancellation. The recurrent suppressor runs in every mode: it is the source of the speech
    // probability and of the pitch.
    switch (anc_mode.load(relaxed)) {
        case QVX_TS_ANC_MODE_OFF:
            dsp_copy_f32(input_frame, previous_input, chain_frame_size);
            probability = rnnoise->process(input_frame, work, dry_frame);
            dsp_copy_f32(input_frame, work, chain_frame_size);
            break;
        case QVX_TS_ANC_MODE_HIGH:
            dsp_copy_f32(input_frame, previous_input, chain_frame_size);
            denoiser->process(input_frame, work, dry_frame, anc_mix.load(relaxed) > 0);
            probability = rnnoise->process(work, scratch_frame, nullptr);
            break;
        default:  // QVX_TS_ANC_MODE_LOW
            probability = rnnoise->process(input_frame, work, dry_frame);
            // dry_frame now holds this frame's input; the suppressor's output lines up with the previous one.
            std::swap(dry_frame, previous_input);
            break;
    }

    // Wet/dry mix: work = m * wet + (1 - m) * dry with m = (anc_mix / 100)^0.602, a perceptually even
    // fade. The power is taken in double and each gain rounded to float once.
    const float x = static_cast<float>(anc_mix.load(relaxed)) / 100.0f;
    const float m = static_cast<float>(std::pow(static_cast<double>(x), 0.602));
    dsp_mul_const_f32_inplace(work, m, chain_frame_size);
    const float g = static_cast<float>(1.0 - static_cast<double>(m));
    dsp_add_product_const_f32(dry_frame, g, work, nullptr, chain_frame_size);

    // Enhancement. A block that is switched off keeps its state and resumes from it.
    const bool aeq_on = aeq_enabled.load(relaxed) != 0;
    const bool agc_on = agc_enabled.load(relaxed) != 0;
    if (aeq_on || agc_on) {
        if (aeq_on) aeq->process(work, work, probability, rnnoise->pitch_hz());
        if (agc_on) agc->process(work, probability);
        de_esser->process(work, work);
    }

    limiter->process(work, work);
    detector->process(work, probability, &result->vad_probability, &result->speech_active);
    write_output(work, output);
    return QVX_ERROR_NONE;
}
