// One 10 ms frame through the engine by its C interface: at 48 kHz in and out, and at 16 kHz in and
// out (16k -> 48k -> 16k), per noise-cancellation mode, with and without equaliser and gain control.
// A frame stands for 10 ms of audio: 100 us per frame is 1 % of one core in real time.
// Built twice: against the shared library (the blocks of this build) and, as
// bench_engine_frame_standins, against pass-through stand-ins of the blocks (the engine's own cost).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "engine_frame_handle.h"
#include "qvx_tessavo.h"

namespace {

void frame(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    qvx_ts_handle handle = open_frame_handle(state);
    if (handle == nullptr) return;
    const int n = rate / 100;
    // A second of a voiced test signal, cycled.
    std::vector<float> signal(static_cast<size_t>(rate));
    for (int i = 0; i < rate; ++i) {
        const double t = static_cast<double>(i) / rate;
        signal[static_cast<size_t>(i)] = static_cast<float>(
            0.2 * std::sin(2.0 * M_PI * 150.0 * t) + 0.1 * std::sin(2.0 * M_PI * 450.0 * t) +
            0.05 * std::sin(2.0 * M_PI * 2300.0 * t));
    }
    std::vector<float> output(static_cast<size_t>(n));
    qvx_ts_process_result result{};
    int position = 0;
    for (auto _ : state) {
        qvx_ts_process(handle, signal.data() + position, output.data(), &result);
        benchmark::DoNotOptimize(output.data());
        benchmark::DoNotOptimize(result);
        position = (position + n) % rate;
    }
    qvx_ts_destroy(handle);
}

}  // namespace

BENCHMARK(frame)
    ->ArgNames({"rate", "anc_mode", "aeq_agc"})
    ->ArgsProduct({{48000, 16000}, {QVX_TS_ANC_MODE_OFF, QVX_TS_ANC_MODE_HIGH, QVX_TS_ANC_MODE_LOW}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
