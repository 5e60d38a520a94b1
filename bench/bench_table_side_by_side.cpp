// The side-by-side table in one run: one 10 ms frame through the C interface per mode (OFF, LOW, HIGH)
// with the equaliser and gain control off and on, at 48 kHz and at 16 kHz in and out
// (16k -> 48k -> 16k); then the blocks of a 48 kHz frame on their own: one neural hop and the neural
// frame (two hops), the recurrent suppressor, equaliser + gain control (+ de-esser, which runs with
// them) on speech, the two resamplers, the limiter; and the floor of the neural hop: one pass of
// vector loads over the 6.07 MB of network weights, as the hop reads them, from the outer caches.
// Run it pinned to one core and turn its JSON into the table with bench/table.py (bench/README.md).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "bench_table_side_by_side.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace table_bench {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Sums `count` floats (a multiple of 8 vectors) through eight independent accumulators, so that the
// loads, not the additions, set the pace.
float StreamSum(const float* HWY_RESTRICT data, long count) {
    const hn::ScalableTag<float> d;
    const long n = static_cast<long>(hn::Lanes(d));
    auto a0 = hn::Zero(d), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    for (long i = 0; i + 8 * n <= count; i += 8 * n) {
        a0 = hn::Add(a0, hn::LoadU(d, data + i));
        a1 = hn::Add(a1, hn::LoadU(d, data + i + n));
        a2 = hn::Add(a2, hn::LoadU(d, data + i + 2 * n));
        a3 = hn::Add(a3, hn::LoadU(d, data + i + 3 * n));
        a4 = hn::Add(a4, hn::LoadU(d, data + i + 4 * n));
        a5 = hn::Add(a5, hn::LoadU(d, data + i + 5 * n));
        a6 = hn::Add(a6, hn::LoadU(d, data + i + 6 * n));
        a7 = hn::Add(a7, hn::LoadU(d, data + i + 7 * n));
    }
    const auto sum = hn::Add(hn::Add(hn::Add(a0, a1), hn::Add(a2, a3)), hn::Add(hn::Add(a4, a5), hn::Add(a6, a7)));
    return hn::GetLane(hn::SumOfLanes(d, sum));
}

}  // namespace HWY_NAMESPACE
}  // namespace table_bench
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "core/polyphase_resampler.h"
#include "engine_frame_handle.h"
#include "neural/denoiser_network_weights.h"
#include "neural/neural_denoiser.h"
#include "neural/neural_denoiser_network.h"
#include "neural/neural_kernels.h"
#include "qvx_tessavo.h"
#include "voice/aeq_processor.h"
#include "voice/agc_processor.h"
#include "voice/deesser.h"
#include "voice/peak_limiter.h"
#include "voice/rnnoise_denoiser.h"

namespace table_bench {
HWY_EXPORT(StreamSum);

namespace {

constexpr int chain_rate = 48000, chain_frame = 480;

// A second of a voiced signal at `rate`: harmonics of 150 Hz, syllable-modulated, with a little noise.
std::vector<float> voiced_signal(int rate) {
    std::vector<float> x(static_cast<size_t>(rate));
    unsigned seed = 1;
    for (int i = 0; i < rate; ++i) {
        const double t = static_cast<double>(i) / rate;
        seed = seed * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.02;
        const double envelope = 0.6 - 0.4 * std::cos(2.0 * M_PI * 4.0 * t);
        x[static_cast<size_t>(i)] = static_cast<float>(
            envelope * (0.2 * std::sin(2.0 * M_PI * 150.0 * t) + 0.1 * std::sin(2.0 * M_PI * 450.0 * t) +
                        0.05 * std::sin(2.0 * M_PI * 2300.0 * t)) +
            noise);
    }
    return x;
}

// Runs process(frame of `length` samples) per iteration over a cycling second of the signal.
template <typename Process>
void run_frames(benchmark::State& state, int rate, int length, Process process) {
    const std::vector<float> signal = voiced_signal(rate);
    std::vector<float> frame(static_cast<size_t>(length));
    int position = 0;
    for (auto _ : state) {
        std::copy_n(signal.begin() + position, length, frame.begin());
        process(frame.data());
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
        position = (position + length) % (rate - length);
    }
}

void frame(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    qvx_ts_handle handle = open_frame_handle(state);
    if (handle == nullptr) return;
    std::vector<float> output(static_cast<size_t>(rate / 100));
    qvx_ts_process_result result{};
    run_frames(state, rate, rate / 100, [&](float* in) { qvx_ts_process(handle, in, output.data(), &result); });
    qvx_ts_destroy(handle);
}
BENCHMARK(frame)
    ->ArgNames({"rate", "anc_mode", "aeq_agc"})
    ->ArgsProduct({{48000, 16000}, {QVX_TS_ANC_MODE_OFF, QVX_TS_ANC_MODE_LOW, QVX_TS_ANC_MODE_HIGH}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

void neural_hop(benchmark::State& state) {
    neural_denoiser_network network(chain_rate);
    std::vector<float> out(2 * 240);
    const std::vector<float> signal = voiced_signal(chain_rate);
    int position = 0;
    for (auto _ : state) {
        network.process(signal.data() + position, out.data());
        benchmark::DoNotOptimize(out.data());
        position = (position + 240) % (chain_rate - 480);
    }
    state.SetLabel(neural_kernels::target_name());
}
BENCHMARK(neural_hop)->Unit(benchmark::kMicrosecond);

void weight_stream_floor(benchmark::State& state) {
    const long count = denoiser_network_weight_count - denoiser_network_weight_count % 256;
    for (auto _ : state) {
        benchmark::DoNotOptimize(HWY_DYNAMIC_DISPATCH(StreamSum)(denoiser_network_weights, count));
    }
    state.SetBytesProcessed(state.iterations() * count * static_cast<int64_t>(sizeof(float)));
}
BENCHMARK(weight_stream_floor)->Unit(benchmark::kMicrosecond);

void neural_frame(benchmark::State& state) {
    neural_denoiser denoiser(chain_rate, 1, chain_frame);
    std::vector<float> out(chain_frame), dry(chain_frame);
    run_frames(state, chain_rate, chain_frame, [&](float* in) { denoiser.process(in, out.data(), dry.data(), true); });
}
BENCHMARK(neural_frame)->Unit(benchmark::kMicrosecond);

void suppressor(benchmark::State& state) {
    rnnoise_denoiser suppressor(chain_frame, 1);
    std::vector<float> out(chain_frame), dry(chain_frame);
    run_frames(state, chain_rate, chain_frame, [&](float* in) {
        benchmark::DoNotOptimize(suppressor.process(in, out.data(), dry.data()));
    });
}
BENCHMARK(suppressor)->Unit(benchmark::kMicrosecond);

// The enhancement blocks as the chain runs them on a speech frame: equaliser, gain control, de-esser.
void aeq_agc(benchmark::State& state) {
    aeq_processor aeq(chain_rate, 1, chain_frame);
    agc_processor agc(1, chain_frame);
    deesser de_esser(chain_rate, 1, chain_frame);
    run_frames(state, chain_rate, chain_frame, [&](float* x) {
        aeq.process(x, x, 0.9f, 150);
        agc.process(x, 0.9f);
        de_esser.process(x, x);
    });
}
BENCHMARK(aeq_agc)->Unit(benchmark::kMicrosecond);

// args: input rate, output rate; one 10 ms block.
void resampler(benchmark::State& state) {
    const int in_rate = static_cast<int>(state.range(0)), out_rate = static_cast<int>(state.range(1));
    polyphase_resampler resampler(in_rate, out_rate, 1, out_rate / 100);
    std::vector<float> out(static_cast<size_t>(resampler.get_out_len()));
    run_frames(state, in_rate, resampler.get_in_len(), [&](float* in) { resampler.process(in, out.data()); });
}
BENCHMARK(resampler)->ArgNames({"in", "out"})->Args({16000, 48000})->Args({48000, 16000})->Unit(benchmark::kMicrosecond);

void limiter(benchmark::State& state) {
    peak_limiter limiter(-0.2f, 0.2f, chain_rate, 1, chain_frame);
    limiter.set_channels(1);
    run_frames(state, chain_rate, chain_frame, [&](float* x) { limiter.process(x, x); });
}
BENCHMARK(limiter)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace table_bench

BENCHMARK_MAIN();

#endif  // HWY_ONCE
