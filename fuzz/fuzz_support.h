#pragma once
// Shared by the fuzz targets: a log handler that formats and drops, the checks, and a model of what
// the C interface answers (which record it refuses with which code, what a setter stores).
#include "qvx_tessavo.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

// Log lines are formatted (the library's formatting runs) but not printed.
class quiet_log final : public qvx_logger_handler {
public:
    void handle(qvx_log_level, const char*) override {}
};

inline void install_quiet_log() {
    static quiet_log handler;
    qvx_logger::get_logger()->initialize(&handler);
}

[[noreturn]] inline void failed(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fprintf(stderr, "CHECK FAILED: ");
    std::vfprintf(stderr, format, args);
    std::fprintf(stderr, "\n");
    va_end(args);
    std::abort();
}

// A call's code against the one the interface documents for it.
inline void expect_code(int got, int expected, const char* call) {
    if (got != expected) {
        failed("%s returned %d (%s), expected %d (%s)", call, got, qvx_error_code_to_string(got), expected,
               qvx_error_code_to_string(expected));
    }
}

// Integers that sit on or next to the interface's limits, or any integer.
inline int interesting_int(FuzzedDataProvider& in) {
    static constexpr int table[] = {0,     1,     2,     3,      4,      7,      8,      -1,     -2,
                                    99,    100,   101,   160,    1000,   1001,   8000,   16000,  44100,
                                    48000, 48100, 96000, 96100,  4473900, 4474000, INT_MAX, INT_MIN,
                                    INT_MAX - 99, -100, 50,   12345};
    constexpr int count = static_cast<int>(sizeof table / sizeof table[0]);
    const int pick = in.ConsumeIntegralInRange(0, count);
    return pick < count ? table[pick] : in.ConsumeIntegral<int>();
}

// The code a stream's build answers for a record: rates first, then the ANC mode, then the VAD mode.
inline int record_code(const qvx_ts_config& c) {
    auto bad_rate = [](int rate, int max) { return rate % 100 != 0 || rate <= 0 || rate > max; };
    if (bad_rate(c.input_sample_rate, 4473900) || bad_rate(c.output_sample_rate, 96000)) return QVX_ERROR_SAMPLE_RATE;
    if (c.anc_mode < 1 || c.anc_mode > 3 || c.vad_mode < 1 || c.vad_mode > 3) return QVX_ERROR_INVALID_VALUE;
    return QVX_ERROR_NONE;
}

// What a setter answers for `value` and what the getter gives afterwards (`stored`, when accepted).
struct setting_answer {
    int code;
    int stored;
};

inline setting_answer set_answer(int which, int value) {
    switch (which) {
        case QVX_TS_CONFIG_ANC_MODE:
        case QVX_TS_CONFIG_VAD_MODE:
            if (value < 1 || value > 3) return {QVX_ERROR_INVALID_VALUE, 0};
            return {QVX_ERROR_NONE, value};
        case QVX_TS_CONFIG_AEQ_ENABLED:
        case QVX_TS_CONFIG_AGC_ENABLED: return {QVX_ERROR_NONE, value != 0 ? 1 : 0};
        case QVX_TS_CONFIG_ANC_MIX: return {QVX_ERROR_NONE, value < 0 ? 0 : value > 100 ? 100 : value};
        case QVX_TS_CONFIG_BSD_LOW_VAD_THRESHOLD:
        case QVX_TS_CONFIG_BSD_INACTIVE_SPEECH_COOLDOWN: return {QVX_ERROR_NONE, value};
        default: return {QVX_ERROR_INVALID_VALUE, 0};
    }
}

// The seven settings of the default record, by selector.
inline int default_setting(int which) {
    const qvx_ts_config d = qvx_ts_get_default_config();
    switch (which) {
        case QVX_TS_CONFIG_ANC_MODE: return d.anc_mode;
        case QVX_TS_CONFIG_AEQ_ENABLED: return d.aeq_enabled;
        case QVX_TS_CONFIG_AGC_ENABLED: return d.agc_enabled;
        case QVX_TS_CONFIG_ANC_MIX: return d.anc_mix;
        case QVX_TS_CONFIG_BSD_LOW_VAD_THRESHOLD: return d.bsd_low_vad_threshold;
        case QVX_TS_CONFIG_BSD_INACTIVE_SPEECH_COOLDOWN: return d.bsd_inactive_speech_cooldown;
        default: return d.vad_mode;
    }
}

}  // namespace fuzz
