// The handle of the frame benchmarks: one stream at the benchmark's rate in and out, in its
// noise-cancellation mode, with the equaliser and gain control on or off (args: rate, anc_mode,
// aeq_agc). Returns nullptr, with the benchmark skipped, if the library refuses the configuration.
#pragma once

#include "qvx_tessavo.h"

#include <benchmark/benchmark.h>

inline qvx_ts_handle open_frame_handle(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    qvx_ts_config config = qvx_ts_get_default_config();
    config.input_sample_rate = rate;
    config.output_sample_rate = rate;
    config.anc_mode = static_cast<int>(state.range(1));
    config.aeq_enabled = static_cast<int>(state.range(2));
    config.agc_enabled = static_cast<int>(state.range(2));
    int error = 0;
    qvx_ts_handle handle = qvx_ts_init_from_memory(nullptr, 0, config, &error);
    if (handle == nullptr) state.SkipWithError(qvx_error_code_to_string(error));
    return handle;
}
