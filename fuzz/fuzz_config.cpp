// The C interface's refusal paths, fast: a configuration record from the bytes (init in both modes,
// add_stream), then calls with any selector and value, ids that name no stream, the wrong mode, null
// handles and null pointers, each answered with exactly the documented code. Records that build a
// stream are left to fuzz_frames, which processes audio through them.
#include "fuzz_support.h"

#include <cstring>

namespace {

qvx_ts_handle single_handle;  // a default single-stream handle, built once
qvx_ts_handle multi_handle;   // a multistream handle with one stream, built once
int multi_stream;
bool settings_changed;        // since the last reset to the defaults

qvx_ts_config record_from(FuzzedDataProvider& in) {
    qvx_ts_config c = qvx_ts_get_default_config();
    int* fields[] = {&c.input_sample_rate, &c.output_sample_rate, &c.anc_mode, &c.aeq_enabled, &c.agc_enabled,
                     &c.anc_mix, &c.bsd_low_vad_threshold, &c.bsd_inactive_speech_cooldown, &c.vad_mode,
                     &c.multistream_mode_enabled};
    for (int* field : fields) {
        if (in.ConsumeBool()) *field = fuzz::interesting_int(in);
    }
    return c;
}

// A record the interface refuses: in single-stream mode at init, in multistream mode at each add.
void check_record(const qvx_ts_config& record, bool from_file, const std::string& path) {
    const int expected = fuzz::record_code(record);
    int error = 12345;
    auto init = [&](qvx_ts_config c, int* e) {
        return from_file ? qvx_ts_init_from_file(path.c_str(), c, e)
                         : qvx_ts_init_from_memory(path.data(), path.size(), c, e);
    };
    if (record.multistream_mode_enabled == 0) {
        if (expected == QVX_ERROR_NONE) return;  // builds a stream: fuzz_frames' work
        if (init(record, &error) != nullptr) fuzz::failed("init accepted a record it should refuse");
        fuzz::expect_code(error, expected, "init (single stream)");
        if (init(record, nullptr) != nullptr) fuzz::failed("init with a null error pointer accepted a bad record");
        return;
    }
    qvx_ts_handle h = init(record, &error);
    if (h == nullptr) fuzz::failed("init refused a multistream record (%d)", error);
    fuzz::expect_code(error, QVX_ERROR_NONE, "init (multistream)");
    if (expected != QVX_ERROR_NONE) {
        // A refused add leaves the pool as it was: the same id is tried again.
        int first = -1;
        int second = -2;
        fuzz::expect_code(qvx_ts_add_stream(h, &first), expected, "qvx_ts_add_stream (bad record)");
        fuzz::expect_code(qvx_ts_add_stream(h, &second), expected, "qvx_ts_add_stream (bad record, again)");
        if (first != second) fuzz::failed("a refused add_stream used up an id (%d, then %d)", first, second);
        int value = 0;
        fuzz::expect_code(qvx_ts_get_stream_config(h, first, QVX_TS_CONFIG_ANC_MODE, &value),
                          QVX_ERROR_INVALID_STREAM_ID, "get on the id of a refused stream");
    }
    fuzz::expect_code(qvx_ts_add_stream(h, nullptr), QVX_ERROR_DATA_NULL, "qvx_ts_add_stream (null id)");
    fuzz::expect_code(qvx_ts_process(h, nullptr, nullptr, nullptr), QVX_ERROR_MULTISTREAM, "qvx_ts_process (multi)");
    fuzz::expect_code(qvx_ts_destroy(h), QVX_ERROR_NONE, "qvx_ts_destroy");
}

// One call on a handle that is null, single-stream or multistream, with arguments from the bytes.
void call_once(FuzzedDataProvider& in) {
    const int which_handle = in.ConsumeIntegralInRange(0, 2);
    qvx_ts_handle h = which_handle == 0 ? nullptr : which_handle == 1 ? single_handle : multi_handle;
    const bool multi = which_handle == 2;
    const int handle_code = h == nullptr ? QVX_ERROR_HANDLE_NULL : QVX_ERROR_NONE;
    auto mode_code = [&](bool wants_multi) -> int {
        if (handle_code != QVX_ERROR_NONE) return handle_code;
        return wants_multi == multi ? QVX_ERROR_NONE : QVX_ERROR_MULTISTREAM;
    };
    const int which = in.ConsumeBool() ? in.ConsumeIntegralInRange(0, 8) : fuzz::interesting_int(in);
    const int value = fuzz::interesting_int(in);
    // An id that names the one stream, or one that names none (the pool hands out 1000..1999).
    const int id = in.ConsumeBool() ? multi_stream : fuzz::interesting_int(in);
    const bool id_known = multi && id == multi_stream;
    const bool null_pointer = in.ConsumeBool();
    const int sentinel = 0x5eed;
    int out = sentinel;
    // Never read or written: every process call here is refused.
    static float input[480];
    static float output[960];
    qvx_ts_process_result result{};

    switch (in.ConsumeIntegralInRange(0, 9)) {
        case 0: {  // set, then read back what was stored
            int expected = mode_code(false);
            const fuzz::setting_answer answer = fuzz::set_answer(which, value);
            if (expected == QVX_ERROR_NONE) expected = answer.code;
            settings_changed = true;
            fuzz::expect_code(qvx_ts_set_config(h, which, value), expected, "qvx_ts_set_config");
            if (expected == QVX_ERROR_NONE) {
                fuzz::expect_code(qvx_ts_get_config(h, which, &out), QVX_ERROR_NONE, "qvx_ts_get_config");
                if (out != answer.stored) fuzz::failed("setting %d to %d stored %d, read %d", which, value, answer.stored, out);
            }
            break;
        }
        case 1: {  // get: the mode, then the pointer, then the selector
            int expected = mode_code(false);
            if (expected == QVX_ERROR_NONE && null_pointer) expected = QVX_ERROR_DATA_NULL;
            if (expected == QVX_ERROR_NONE && (which < 1 || which > 7)) expected = QVX_ERROR_INVALID_VALUE;
            fuzz::expect_code(qvx_ts_get_config(h, which, null_pointer ? nullptr : &out), expected, "qvx_ts_get_config");
            if (expected != QVX_ERROR_NONE && out != sentinel) fuzz::failed("a refused get wrote %d", out);
            break;
        }
        case 2: {  // set on a stream: the selector comes before the id
            int expected = mode_code(true);
            const fuzz::setting_answer answer = fuzz::set_answer(which, value);
            if (expected == QVX_ERROR_NONE) {
                if (which < 1 || which > 7) expected = QVX_ERROR_INVALID_VALUE;
                else if (!id_known) expected = QVX_ERROR_INVALID_STREAM_ID;
                else expected = answer.code;
            }
            settings_changed = true;
            fuzz::expect_code(qvx_ts_set_stream_config(h, id, which, value), expected, "qvx_ts_set_stream_config");
            if (expected == QVX_ERROR_NONE) {
                fuzz::expect_code(qvx_ts_get_stream_config(h, id, which, &out), QVX_ERROR_NONE, "qvx_ts_get_stream_config");
                if (out != answer.stored) fuzz::failed("stream setting %d to %d stored %d, read %d", which, value, answer.stored, out);
            }
            break;
        }
        case 3: {
            int expected = mode_code(true);
            if (expected == QVX_ERROR_NONE && null_pointer) expected = QVX_ERROR_DATA_NULL;
            if (expected == QVX_ERROR_NONE && (which < 1 || which > 7)) expected = QVX_ERROR_INVALID_VALUE;
            if (expected == QVX_ERROR_NONE && !id_known) expected = QVX_ERROR_INVALID_STREAM_ID;
            fuzz::expect_code(qvx_ts_get_stream_config(h, id, which, null_pointer ? nullptr : &out), expected,
                              "qvx_ts_get_stream_config");
            if (expected != QVX_ERROR_NONE && out != sentinel) fuzz::failed("a refused stream get wrote %d", out);
            break;
        }
        case 4: {  // process with at least one null pointer: nothing is processed
            const int missing = in.ConsumeIntegralInRange(1, 7);
            const float* i = (missing & 1) != 0 ? nullptr : input;
            float* o = (missing & 2) != 0 ? nullptr : output;
            qvx_ts_process_result* r = (missing & 4) != 0 ? nullptr : &result;
            int expected = mode_code(false);
            if (expected == QVX_ERROR_NONE) expected = QVX_ERROR_DATA_NULL;
            fuzz::expect_code(qvx_ts_process(h, i, o, r), expected, "qvx_ts_process (null pointer)");
            expected = mode_code(true);
            if (expected == QVX_ERROR_NONE) expected = QVX_ERROR_DATA_NULL;
            fuzz::expect_code(qvx_ts_process_stream(h, id, i, o, r), expected, "qvx_ts_process_stream (null pointer)");
            break;
        }
        case 5: {  // process on an id that names no stream, or in the wrong mode
            if (id_known) break;
            int expected = mode_code(true);
            if (expected == QVX_ERROR_NONE) expected = QVX_ERROR_INVALID_STREAM_ID;
            fuzz::expect_code(qvx_ts_process_stream(h, id, input, output, &result), expected,
                              "qvx_ts_process_stream (no such stream)");
            if (multi || h == nullptr) {
                fuzz::expect_code(qvx_ts_process(h, input, output, &result), mode_code(false),
                                  "qvx_ts_process (wrong mode)");
            }
            break;
        }
        case 6: {  // destroy a stream that does not exist; add with a null id
            if (id_known) break;
            int expected = mode_code(true);
            fuzz::expect_code(qvx_ts_destroy_stream(h, id), expected == QVX_ERROR_NONE ? QVX_ERROR_INVALID_VALUE : expected,
                              "qvx_ts_destroy_stream (no such stream)");
            fuzz::expect_code(qvx_ts_add_stream(h, nullptr), expected == QVX_ERROR_NONE ? QVX_ERROR_DATA_NULL : expected,
                              "qvx_ts_add_stream (null id)");
            break;
        }
        case 7:
            fuzz::expect_code(qvx_ts_destroy(nullptr), QVX_ERROR_HANDLE_NULL, "qvx_ts_destroy (null)");
            break;
        case 8: {  // names of codes: the documented names, "QVX_ERROR_NONE" for anything else
            const char* name = qvx_error_code_to_string(value);
            if (name == nullptr || std::strncmp(name, "QVX_ERROR_", 10) != 0) fuzz::failed("no name for code %d", value);
            const bool named = (value >= QVX_ERROR_HANDLE_NULL && value <= QVX_ERROR_LIBRARY_NOT_YET_INITIALIZED &&
                                value != -9988) ||
                               value == QVX_ERROR_MULTISTREAM || value == QVX_ERROR_INVALID_STREAM_ID ||
                               value == QVX_ERROR_OUT_OF_MEMORY;
            if (!named && std::strcmp(name, "QVX_ERROR_NONE") != 0) fuzz::failed("code %d is named %s", value, name);
            break;
        }
        default:
            fuzz::expect_code(qvx_set_log_level(value), value >= 0 && value <= 4 ? QVX_ERROR_NONE : QVX_ERROR_INVALID_VALUE,
                              "qvx_set_log_level");
            fuzz::expect_code(qvx_enable_logging(in.ConsumeBool()), QVX_ERROR_NONE, "qvx_enable_logging");
            break;
    }
}

// Every input starts from the same state: default settings on both handles, logging on.
void reset_state(int log_level) {
    qvx_enable_logging(true);
    qvx_set_log_level(log_level);
    if (!settings_changed) return;
    settings_changed = false;
    for (int which = 1; which <= 7; ++which) {
        qvx_ts_set_config(single_handle, which, fuzz::default_setting(which));
        qvx_ts_set_stream_config(multi_handle, multi_stream, which, fuzz::default_setting(which));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::install_quiet_log();
    qvx_ts_config config = qvx_ts_get_default_config();
    config.anc_mode = QVX_TS_ANC_MODE_OFF;
    int error = 0;
    single_handle = qvx_ts_init_from_memory(nullptr, 0, config, &error);
    config.multistream_mode_enabled = 1;
    multi_handle = qvx_ts_init_from_memory(nullptr, 0, config, &error);
    if (single_handle == nullptr || multi_handle == nullptr ||
        qvx_ts_add_stream(multi_handle, &multi_stream) != QVX_ERROR_NONE) {
        fuzz::failed("cannot build the fuzzer's handles");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    reset_state(in.ConsumeIntegralInRange(0, 4));
    const qvx_ts_config record = record_from(in);
    const bool from_file = in.ConsumeBool();
    check_record(record, from_file, in.ConsumeRandomLengthString(16));
    for (int calls = 0; calls < 32 && in.remaining_bytes() > 0; ++calls) call_once(in);
    return 0;
}
