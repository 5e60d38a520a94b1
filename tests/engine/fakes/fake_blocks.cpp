#include "fakes/fake_blocks.h"

#include "neural/neural_denoiser.h"
#include "voice/aeq_processor.h"
#include "voice/agc_processor.h"
#include "voice/deesser.h"
#include "voice/peak_limiter.h"
#include "voice/rnnoise_denoiser.h"
#include "voice/speech_activity_detector.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <utility>

namespace fake {
namespace {

constexpr int frame = 480;

std::mutex mutex;
block_script current;
std::vector<std::string> call_log;
std::map<std::string, std::pair<int, int>> instances;  // block -> (live, built)

template <class... Args>
void record(const char* format, Args... args) {
    if (!current.record_calls) return;
    char text[160];
    if constexpr (sizeof...(Args) == 0) {
        std::snprintf(text, sizeof text, "%s", format);
    } else {
        std::snprintf(text, sizeof text, format, args...);
    }
    std::string line(text);
    std::lock_guard lock(mutex);
    call_log.push_back(std::move(line));
}

void constructed(const std::string& block) {
    if (current.throw_in == block) throw std::bad_alloc();
    std::lock_guard lock(mutex);
    auto& counts = instances[block];
    ++counts.first;
    ++counts.second;
}

void destroyed(const std::string& block) {
    std::lock_guard lock(mutex);
    --instances[block].first;
}

void copy_scaled(const float* in, float* out, float gain) {
    for (int i = 0; i < frame; ++i) out[i] = in[i] * gain;
}

}  // namespace

block_script& script() { return current; }

std::vector<std::string> calls() {
    std::lock_guard lock(mutex);
    return call_log;
}

void clear_calls() {
    std::lock_guard lock(mutex);
    call_log.clear();
}

int live(const std::string& block) {
    std::lock_guard lock(mutex);
    return instances[block].first;
}

int built(const std::string& block) {
    std::lock_guard lock(mutex);
    return instances[block].second;
}

void reset() {
    current = block_script{};
    clear_calls();
}

}  // namespace fake

using fake::record;

neural_denoiser::neural_denoiser(int sample_rate, int channels, int frame_size) {
    fake::constructed("neural");
    record("neural(%d,%d,%d)", sample_rate, channels, frame_size);
}
neural_denoiser::~neural_denoiser() {
    fake::destroyed("neural");
    record("~neural");
}
void neural_denoiser::process(float* input, float* output, float* dry_output, bool enabled) {
    record("neural.process(enabled=%d)", enabled ? 1 : 0);
    fake::copy_scaled(input, dry_output, 1.0f);
    fake::copy_scaled(input, output, enabled ? fake::current.neural_gain : 1.0f);
}

aeq_processor::aeq_processor(int sample_rate, int channels, int frame_size) {
    fake::constructed("aeq");
    record("aeq(%d,%d,%d)", sample_rate, channels, frame_size);
}
aeq_processor::~aeq_processor() {
    fake::destroyed("aeq");
    record("~aeq");
}
void aeq_processor::process(const float* input, float* output, float probability, int pitch_hz) {
    record("aeq.process(p=%.2f,pitch=%d)", probability, pitch_hz);
    fake::copy_scaled(input, output, 1.0f);
}

rnnoise_denoiser::rnnoise_denoiser(int frame_size, int channels) {
    fake::constructed("rnnoise");
    record("rnnoise(%d,%d)", frame_size, channels);
}
rnnoise_denoiser::~rnnoise_denoiser() {
    fake::destroyed("rnnoise");
    record("~rnnoise");
}
float rnnoise_denoiser::process(float* input, float* output, float* dry_output) {
    record("rnnoise.process(%s)", dry_output != nullptr ? "dry" : "no dry");
    if (dry_output != nullptr) fake::copy_scaled(input, dry_output, 1.0f);
    fake::copy_scaled(input, output, fake::current.rnnoise_gain);
    return fake::current.rnnoise_probability;
}
int rnnoise_denoiser::pitch_hz() const { return fake::current.pitch_hz; }

agc_processor::agc_processor(int channels, int frame_size) {
    fake::constructed("agc");
    record("agc(%d,%d)", channels, frame_size);
}
agc_processor::~agc_processor() {
    fake::destroyed("agc");
    record("~agc");
}
void agc_processor::process(float*, float probability) { record("agc.process(p=%.2f)", probability); }

deesser::deesser(int sample_rate, int channels, int frame_size) {
    fake::constructed("deesser");
    record("deesser(%d,%d,%d)", sample_rate, channels, frame_size);
}
deesser::~deesser() {
    fake::destroyed("deesser");
    record("~deesser");
}
void deesser::process(const float* input, float* output) {
    record("deesser.process");
    fake::copy_scaled(input, output, 1.0f);
}

peak_limiter::peak_limiter(float threshold_db, float attack_ms, int sample_rate, int channels, int frame_size)
    : length(frame_size) {
    fake::constructed("limiter");
    record("limiter(%.1f,%.1f,%d,%d,%d)", threshold_db, attack_ms, sample_rate, channels, frame_size);
}
peak_limiter::~peak_limiter() {
    fake::destroyed("limiter");
    record("~limiter");
}
void peak_limiter::process(const float* input, float* output) {
    record("limiter.process");
    std::copy(input, input + length, output);
}
void peak_limiter::set_channels(int count) { record("limiter.set_channels(%d)", count); }

speech_activity_detector::speech_activity_detector(int frame_length, int vad_mode, int low_vad_threshold_percent,
                                                   int inactive_speech_cooldown_ms) {
    fake::constructed("detector");
    record("detector(%d,%d,%d,%d)", frame_length, vad_mode, low_vad_threshold_percent, inactive_speech_cooldown_ms);
}
speech_activity_detector::~speech_activity_detector() {
    fake::destroyed("detector");
    record("~detector");
}
void speech_activity_detector::process(const float*, float probability, float* vad_probability,
                                       bool* speech_active) {
    record("detector.process(p=%.2f)", probability);
    *vad_probability = probability;
    *speech_active = probability >= 0.5f;
}
void speech_activity_detector::set_vad_mode(int mode) { record("detector.set_vad_mode(%d)", mode); }
void speech_activity_detector::set_low_vad_threshold(int percent) {
    record("detector.set_low_vad_threshold(%d)", percent);
}
void speech_activity_detector::set_inactive_speech_cooldown(int milliseconds) {
    record("detector.set_inactive_speech_cooldown(%d)", milliseconds);
}
