// How long qvx_ts_add_stream and qvx_ts_destroy_stream take while 8 host threads process the other
// streams of the handle back to back: 1000 streams, each thread running its 125 streams in turn without
// pause. An add or destroy waits for the frames in flight, then builds or frees its stream while the
// frames wait. Each iteration adds one stream and destroys it again; the counters give the median and
// the largest time of each call in ms, and, for comparison, an add on the same handle with no frame
// running (add_idle_ms).
//
// The processing threads give up after 30 s, so a run ends even if the calls never get the lock; a
// reported time near 30000 ms means exactly that.
//
// Run: build/bench/bench_engine_stream_table [--benchmark_filter=...]
#include "qvx_tessavo.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int streams = 1000;
constexpr int threads = 8;
constexpr auto processing_limit = std::chrono::seconds(30);

double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// args: anc_mode
void add_and_destroy_under_load(benchmark::State& state) {
    qvx_set_log_level(QVX_LOG_ERROR);
    qvx_ts_config config = qvx_ts_get_default_config();
    config.multistream_mode_enabled = 1;
    config.anc_mode = static_cast<int>(state.range(0));
    int error = 0;
    qvx_ts_handle handle = qvx_ts_init_from_memory(nullptr, 0, config, &error);
    if (handle == nullptr) {
        state.SkipWithError(qvx_error_code_to_string(error));
        return;
    }
    // One stream slot stays free for the calls measured.
    std::vector<int> ids(streams - 1);
    for (int& id : ids) {
        if (qvx_ts_add_stream(handle, &id) != QVX_ERROR_NONE) {
            state.SkipWithError("cannot add the streams");
            qvx_ts_destroy(handle);
            return;
        }
    }
    const auto idle_start = clock_type::now();
    int spare = 0;
    qvx_ts_add_stream(handle, &spare);
    const double add_idle_ms = ms_since(idle_start);
    qvx_ts_destroy_stream(handle, spare);

    std::vector<float> input(480);
    for (size_t i = 0; i < input.size(); ++i) input[i] = 0.2f * static_cast<float>(std::sin(0.0196 * double(i)));
    std::atomic<bool> stop{false};
    std::atomic<long> frames{0};
    const auto processing_start = clock_type::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::vector<float> output(480);
            qvx_ts_process_result result{};
            long done = 0;
            while (!stop.load(std::memory_order_relaxed) && clock_type::now() - processing_start < processing_limit) {
                for (size_t i = static_cast<size_t>(t); i < ids.size(); i += threads) {
                    qvx_ts_process_stream(handle, ids[i], input.data(), output.data(), &result);
                    ++done;
                }
            }
            frames += done;
        });
    }
    // Let every thread get going before the first call.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    std::vector<double> add_ms, destroy_ms;
    for (auto _ : state) {
        int id = 0;
        auto start = clock_type::now();
        const int added = qvx_ts_add_stream(handle, &id);
        add_ms.push_back(ms_since(start));
        start = clock_type::now();
        if (added == QVX_ERROR_NONE) qvx_ts_destroy_stream(handle, id);
        destroy_ms.push_back(ms_since(start));
    }
    const double seconds = std::chrono::duration<double>(clock_type::now() - processing_start).count();
    stop = true;
    for (std::thread& w : workers) w.join();

    state.counters["add_median_ms"] = median(add_ms);
    state.counters["add_max_ms"] = *std::max_element(add_ms.begin(), add_ms.end());
    state.counters["destroy_median_ms"] = median(destroy_ms);
    state.counters["destroy_max_ms"] = *std::max_element(destroy_ms.begin(), destroy_ms.end());
    state.counters["add_idle_ms"] = add_idle_ms;
    state.counters["frames_per_s"] = static_cast<double>(frames.load()) / seconds;
    qvx_ts_destroy(handle);
}

}  // namespace

BENCHMARK(add_and_destroy_under_load)
    ->ArgNames({"anc_mode"})
    ->Arg(QVX_TS_ANC_MODE_OFF)
    ->Arg(QVX_TS_ANC_MODE_HIGH)
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
