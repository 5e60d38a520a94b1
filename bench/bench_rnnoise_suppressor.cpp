// Cost of one 480-sample frame (10 ms at 48 kHz) of the recurrent noise suppressor, and of its two
// largest parts alone: the pitch search and the recurrent network.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

extern "C" {
#include "denoise_internal.h"
}

namespace {

// Ten seconds of a voiced tone in noise, in the 16-bit range, looped frame by frame.
std::vector<float> test_signal() {
    std::vector<float> x(480 * 1000);
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 300.0f);
    for (size_t n = 0; n < x.size(); ++n) {
        double t = static_cast<double>(n) / 48000.0;
        x[n] = static_cast<float>(4000.0 * (std::sin(2 * M_PI * 150 * t) + 0.5 * std::sin(2 * M_PI * 300 * t))) + noise(rng);
    }
    return x;
}

void BM_SuppressorProcessFrame(benchmark::State& state) {
    const std::vector<float> x = test_signal();
    DenoiseState* st = rnnoise_create(nullptr);
    float out[480];
    size_t offset = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(rnnoise_process_frame(st, out, x.data() + offset));
        benchmark::ClobberMemory();
        offset = (offset + 480) % x.size();
    }
    state.SetItemsProcessed(state.iterations());
    rnnoise_destroy(st);
}
BENCHMARK(BM_SuppressorProcessFrame)->Unit(benchmark::kMicrosecond);

// The pitch search of one frame: the history shifted by 480 samples and searched.
void BM_SuppressorPitchSearch(benchmark::State& state) {
    const std::vector<float> x = test_signal();
    pitch_tracker tracker;
    pitch_tracker_init(&tracker);
    size_t offset = 0;
    for (auto _ : state) {
        pitch_tracker_push(&tracker, x.data() + offset);
        benchmark::DoNotOptimize(pitch_tracker_search(&tracker));
        offset = (offset + 480) % x.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SuppressorPitchSearch)->Unit(benchmark::kMicrosecond);

// One step of the built-in network on the features of the test signal.
void BM_SuppressorNetwork(benchmark::State& state) {
    const std::vector<float> x = test_signal();
    DenoiseState* st = rnnoise_create(nullptr);
    const int frames = 64;
    std::vector<float> features(static_cast<size_t>(frames) * NB_FEATURES);
    frame_features f;
    for (int t = 0; t < frames; ++t) {
        compute_frame_features(st, &f, x.data() + static_cast<size_t>(t) * 480);
        std::memcpy(features.data() + static_cast<size_t>(t) * NB_FEATURES, f.features, sizeof(f.features));
    }
    rnnoise_destroy(st);
    rnn_state s;
    std::memset(&s, 0, sizeof(s));
    float gains[NB_BANDS];
    float vad = 0.0f;
    int t = 0;
    for (auto _ : state) {
        rnn_model_step(&qvx_rnn_builtin_model, &s, features.data() + static_cast<size_t>(t) * NB_FEATURES, gains, &vad);
        benchmark::DoNotOptimize(gains);
        benchmark::DoNotOptimize(vad);
        t = (t + 1) % frames;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SuppressorNetwork)->Unit(benchmark::kMicrosecond);

void BM_SuppressorCreateDestroy(benchmark::State& state) {
    for (auto _ : state) {
        DenoiseState* st = rnnoise_create(nullptr);
        benchmark::DoNotOptimize(st);
        rnnoise_destroy(st);
    }
}
BENCHMARK(BM_SuppressorCreateDestroy)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
