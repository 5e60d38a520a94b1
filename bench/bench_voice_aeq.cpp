// Per-frame cost of the automatic equaliser (48 kHz, one channel, 480-sample frames): a frame that
// is only filtered, a speech frame that also learns and redesigns the filter, the design's spline
// (49 knots refitted, evaluated at 1024 bins) on its own, and the equaliser with the gain control
// behind it on speech frames (what switching both on adds to a frame during speech).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "voice/aeq_processor.h"
#include "voice/agc_processor.h"
#include "voice/spline.h"

namespace {

constexpr int frame = 480;

std::vector<float> noise_frames(int frames) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-0.1f, 0.1f);
    std::vector<float> x(static_cast<std::size_t>(frames) * frame);
    for (float& v : x) {
        v = u(rng);
    }
    return x;
}

void run_frames(benchmark::State& state, float probability) {
    aeq_processor eq(48000, 1, frame);
    const int frames = 64;
    const std::vector<float> input = noise_frames(frames);
    std::vector<float> output(frame);
    int f = 0;
    for (auto _ : state) {
        eq.process(input.data() + f * frame, output.data(), probability, 140);
        benchmark::DoNotOptimize(output.data());
        f = (f + 1) % frames;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_aeq_filter_frame(benchmark::State& state) { run_frames(state, 0.0f); }
void BM_aeq_speech_frame(benchmark::State& state) { run_frames(state, 1.0f); }

void BM_aeq_agc_speech_frame(benchmark::State& state) {
    aeq_processor eq(48000, 1, frame);
    agc_processor agc(1, frame);
    const int frames = 64;
    const std::vector<float> input = noise_frames(frames);
    std::vector<float> work(frame);
    int f = 0;
    for (auto _ : state) {
        eq.process(input.data() + f * frame, work.data(), 1.0f, 140);
        agc.process(work.data(), 1.0f);
        benchmark::DoNotOptimize(work.data());
        f = (f + 1) % frames;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_aeq_design_spline(benchmark::State& state) {
    aeq_processor eq(48000, 1, frame);
    std::vector<double> x;
    std::vector<double> y;
    for (const aeq_band& band : eq.get_bands()) {
        x.push_back(band.centre_bin);
        y.push_back(-3.0 * std::sin(0.3 * band.centre_bin));
    }
    for (int j = static_cast<int>(eq.get_bands().size()) - 1; j >= 1; --j) {
        x.push_back(2048.0 - eq.get_bands()[static_cast<std::size_t>(j)].centre_bin);
        y.push_back(y[static_cast<std::size_t>(j)]);
    }
    cubic_spline spline;
    spline.reserve(x.size());
    std::vector<float> curve(1024);
    for (auto _ : state) {
        spline.refit(x, y, SPLINE_CUBIC_HERMITE, false, BOUNDARY_SECOND_DERIVATIVE, 0.0, BOUNDARY_SECOND_DERIVATIVE, 0.0);
        spline.evaluate_range(0, 1024, curve.data());
        benchmark::DoNotOptimize(curve.data());
    }
}

}  // namespace

BENCHMARK(BM_aeq_filter_frame);
BENCHMARK(BM_aeq_speech_frame);
BENCHMARK(BM_aeq_design_spline);
BENCHMARK(BM_aeq_agc_speech_frame);
BENCHMARK_MAIN();
