// The C interface in depth: a handle at input and output rates from the bytes, then a sequence of
// operations (frames of hostile audio, set and get with any selector and value, add and destroy
// streams, ids that name no stream, null pointers). Every code is the documented one; every frame
// that is processed gives finite output within the -0.2 dBFS ceiling at the output rate, a speech
// probability in [0, 1] and a speech flag that is 0 or 1. QVX_FUZZ_TRACE=1 in the environment prints
// what an input does, to read a finding.
#include "fuzz_support.h"

#include <cfloat>
#include <cstdarg>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

namespace {

constexpr int input_rates[] = {8000, 16000, 32000, 44100, 48000, 48100, 12300, 100};
constexpr int output_rates[] = {48000, 8000, 16000, 32000, 44100, 48100, 96000};
const float ceiling = std::pow(10.0f, -0.2f / 20.0f);
constexpr int max_frames = 48;     // frames processed per input, all streams together
constexpr int max_streams = 3;     // streams alive at once on a multistream handle
constexpr int max_operations = 64;

bool trace;

void note(const char* format, ...) {
    if (!trace) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

struct stream_slot {
    int id = 0;
    bool alive = false;
};

// Frames of hostile audio: special values, over-driven squares, steps and noise, raw bytes as floats.
class audio_source {
public:
    void fill(FuzzedDataProvider& in, std::vector<float>& frame) {
        static constexpr float amplitudes[] = {0.5f, 1.0f, 2.0f, 10.0f, 1000.0f, 32768.0f, 1e6f, 1e30f, FLT_MAX};
        const int kind = in.ConsumeIntegralInRange(0, 11);
        const float amplitude = amplitudes[in.ConsumeIntegralInRange<size_t>(0, std::size(amplitudes) - 1)];
        const int period = in.ConsumeIntegralInRange(2, 400);
        static constexpr const char* kinds[] = {"silence", "NaN", "+-Inf", "+-FLT_MAX", "+-1e30", "denormals",
                                                "square", "step", "noise", "sine", "raw bytes", "noise with specials"};
        note("  frame: %s, amplitude %g, period %d\n", kinds[kind], static_cast<double>(amplitude), period);
        for (size_t i = 0; i < frame.size(); ++i, ++phase) {
            float x = 0.0f;
            switch (kind) {
                case 0: x = 0.0f; break;
                case 1: x = std::numeric_limits<float>::quiet_NaN(); break;
                case 2: x = (phase & 1) != 0 ? INFINITY : -INFINITY; break;
                case 3: x = (phase % 3) == 0 ? FLT_MAX : -FLT_MAX; break;
                case 4: x = (phase & 1) != 0 ? 1e30f : -1e30f; break;
                case 5: x = static_cast<float>(static_cast<int>(noise() % 64) - 32) * FLT_TRUE_MIN; break;
                case 6: x = (phase / (period / 2 + 1)) % 2 == 0 ? amplitude : -amplitude; break;  // square
                case 7: x = phase > 100 ? amplitude : 0.0f; break;                                     // step
                case 8: x = amplitude * (static_cast<float>(noise() % 2001) / 1000.0f - 1.0f); break;  // noise
                case 9: x = amplitude * std::sin(static_cast<float>(phase) * 6.2831853f / static_cast<float>(period)); break;
                case 10: {  // the bytes themselves
                    const uint32_t bits = in.ConsumeIntegral<uint32_t>();
                    std::memcpy(&x, &bits, sizeof x);
                    break;
                }
                default: {  // noise with special values scattered in it
                    static constexpr float specials[] = {NAN, INFINITY, -INFINITY, FLT_MAX, -FLT_MAX, 1e30f, FLT_MIN};
                    const uint32_t r = noise();
                    x = r % 16 == 0 ? specials[(r >> 8) % std::size(specials)]
                                    : amplitude * (static_cast<float>(r % 2001) / 1000.0f - 1.0f);
                    break;
                }
            }
            frame[i] = x;
        }
    }

private:
    uint32_t noise() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
    uint32_t state = 12345;
    uint32_t phase = 0;
};

void check_frame(const std::vector<float>& output, const qvx_ts_process_result& result, int output_rate) {
    float probability = result.vad_probability;
    if (!(probability >= 0.0f && probability <= 1.0f)) fuzz::failed("speech probability %g", static_cast<double>(probability));
    unsigned char flag = 0;
    std::memcpy(&flag, &result.speech_active, 1);
    if (flag > 1) fuzz::failed("speech flag holds %u", flag);
    for (size_t i = 0; i < output.size(); ++i) {
        const float y = output[i];
        if (!std::isfinite(y)) fuzz::failed("output sample %zu is %g at %d Hz", i, static_cast<double>(y), output_rate);
        if (std::fabs(y) > ceiling) {
            fuzz::failed("output sample %zu is %.9g, above the ceiling %.9g, at %d Hz", i, static_cast<double>(y),
                         static_cast<double>(ceiling), output_rate);
        }
    }
}

class session {
public:
    session(FuzzedDataProvider& input, const qvx_ts_config& config)
        : in(input),
          multi(config.multistream_mode_enabled != 0),
          frame(static_cast<size_t>(config.input_sample_rate / 100)),
          output(static_cast<size_t>(config.output_sample_rate / 100)),
          output_rate(config.output_sample_rate) {
        int error = 0;
        handle = qvx_ts_init_from_memory(nullptr, 0, config, &error);
        if (handle == nullptr) fuzz::failed("a valid record was refused (%d)", error);
        fuzz::expect_code(error, QVX_ERROR_NONE, "qvx_ts_init_from_memory");
        if (!multi) streams[0].alive = true;
        note("handle: %d Hz -> %d Hz, anc_mode %d, aeq %d, agc %d, anc_mix %d, vad_mode %d, %s\n",
             config.input_sample_rate, config.output_sample_rate, config.anc_mode, config.aeq_enabled,
             config.agc_enabled, config.anc_mix, config.vad_mode, multi ? "multistream" : "single stream");
    }
    ~session() { fuzz::expect_code(qvx_ts_destroy(handle), QVX_ERROR_NONE, "qvx_ts_destroy"); }
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    void run() {
        for (int op = 0; op < max_operations && in.remaining_bytes() > 0; ++op) {
            switch (in.ConsumeIntegralInRange(0, 7)) {
                case 0:
                case 1:
                case 2: process(); break;
                case 3: set_and_get(); break;
                case 4: add_stream(); break;
                case 5: destroy_stream(); break;
                case 6: null_pointers(); break;
                default: wrong_calls(); break;
            }
        }
    }

private:
    // In single-stream mode the one stream; otherwise a slot that holds a stream, a destroyed one or none.
    stream_slot& pick_slot() { return multi ? streams[in.ConsumeIntegralInRange(0, max_streams - 1)] : streams[0]; }

    int process_call(int id, const float* input, float* out, qvx_ts_process_result* result) {
        return multi ? qvx_ts_process_stream(handle, id, input, out, result) : qvx_ts_process(handle, input, out, result);
    }
    int set_call(int id, int which, int value) {
        return multi ? qvx_ts_set_stream_config(handle, id, which, value) : qvx_ts_set_config(handle, which, value);
    }
    int get_call(int id, int which, int* value) {
        return multi ? qvx_ts_get_stream_config(handle, id, which, value) : qvx_ts_get_config(handle, which, value);
    }

    void process() {
        stream_slot& stream = pick_slot();
        const int count = in.ConsumeIntegralInRange(1, 8);
        note("process %d frame(s) on stream %d\n", count, stream.id);
        for (int n = 0; n < count && frames < max_frames; ++n, ++frames) {
            source.fill(in, frame);
            qvx_ts_process_result result{};
            std::memset(&result, 0xff, sizeof result);
            const int code = process_call(stream.id, frame.data(), output.data(), &result);
            if (!stream.alive) {
                fuzz::expect_code(code, QVX_ERROR_INVALID_STREAM_ID, "process on a stream that does not exist");
                return;
            }
            fuzz::expect_code(code, QVX_ERROR_NONE, "process");
            check_frame(output, result, output_rate);
        }
    }

    void set_and_get() {
        stream_slot& stream = pick_slot();
        const int which = in.ConsumeBool() ? in.ConsumeIntegralInRange(1, 7) : fuzz::interesting_int(in);
        const int value = fuzz::interesting_int(in);
        const fuzz::setting_answer answer = fuzz::set_answer(which, value);
        int expected = answer.code;
        // The selector is judged before the stream id.
        if (expected == QVX_ERROR_NONE && !stream.alive) expected = QVX_ERROR_INVALID_STREAM_ID;
        if (which >= 1 && which <= 7 && !stream.alive) expected = QVX_ERROR_INVALID_STREAM_ID;
        note("set %d to %d on stream %d\n", which, value, stream.id);
        fuzz::expect_code(set_call(stream.id, which, value), expected, "set");
        int stored = 0x5eed;
        const int get_expected = which < 1 || which > 7 ? QVX_ERROR_INVALID_VALUE
                                 : stream.alive          ? QVX_ERROR_NONE
                                                         : QVX_ERROR_INVALID_STREAM_ID;
        fuzz::expect_code(get_call(stream.id, which, &stored), get_expected, "get");
        if (expected == QVX_ERROR_NONE && stored != answer.stored) {
            fuzz::failed("setting %d to %d stored %d, read %d", which, value, answer.stored, stored);
        }
        if (get_expected != QVX_ERROR_NONE && stored != 0x5eed) fuzz::failed("a refused get wrote %d", stored);
    }

    void add_stream() {
        if (!multi) {
            int id = 0;
            fuzz::expect_code(qvx_ts_add_stream(handle, &id), QVX_ERROR_MULTISTREAM, "add_stream (single stream)");
            return;
        }
        stream_slot& stream = pick_slot();
        if (stream.alive) return;
        int id = -1;
        fuzz::expect_code(qvx_ts_add_stream(handle, &id), QVX_ERROR_NONE, "add_stream");
        if (id < 1000 || id > 1999) fuzz::failed("add_stream gave id %d", id);
        for (stream_slot& other : streams) {
            if (other.alive && other.id == id) fuzz::failed("add_stream gave id %d twice", id);
            if (other.id == id) other.id = 0;  // a destroyed stream's id, handed out again
        }
        stream = stream_slot{id, true};
        note("added stream %d\n", id);
    }

    void destroy_stream() {
        if (!multi) {
            fuzz::expect_code(qvx_ts_destroy_stream(handle, 0), QVX_ERROR_MULTISTREAM, "destroy_stream (single stream)");
            return;
        }
        stream_slot& stream = pick_slot();
        note("destroy stream %d\n", stream.id);
        // A stream that is gone (or was never there) is not found; its id stays refused afterwards.
        fuzz::expect_code(qvx_ts_destroy_stream(handle, stream.id), stream.alive ? QVX_ERROR_NONE : QVX_ERROR_INVALID_VALUE,
                          "destroy_stream");
        stream.alive = false;
    }

    void null_pointers() {
        stream_slot& stream = pick_slot();
        const int missing = in.ConsumeIntegralInRange(1, 7);
        qvx_ts_process_result result{};
        const int code = process_call(stream.id, (missing & 1) != 0 ? nullptr : frame.data(),
                                      (missing & 2) != 0 ? nullptr : output.data(), (missing & 4) != 0 ? nullptr : &result);
        fuzz::expect_code(code, QVX_ERROR_DATA_NULL, "process with a null pointer");
        fuzz::expect_code(get_call(stream.id, in.ConsumeIntegralInRange(1, 7), nullptr), QVX_ERROR_DATA_NULL,
                          "get with a null pointer");
    }

    // The other mode's functions and a null handle.
    void wrong_calls() {
        int value = 0;
        qvx_ts_process_result result{};
        if (multi) {
            fuzz::expect_code(qvx_ts_process(handle, frame.data(), output.data(), &result), QVX_ERROR_MULTISTREAM, "process (multi)");
            fuzz::expect_code(qvx_ts_set_config(handle, 1, 1), QVX_ERROR_MULTISTREAM, "set_config (multi)");
            fuzz::expect_code(qvx_ts_get_config(handle, 1, &value), QVX_ERROR_MULTISTREAM, "get_config (multi)");
        } else {
            fuzz::expect_code(qvx_ts_process_stream(handle, 0, frame.data(), output.data(), &result), QVX_ERROR_MULTISTREAM,
                              "process_stream (single)");
            fuzz::expect_code(qvx_ts_set_stream_config(handle, 0, 1, 1), QVX_ERROR_MULTISTREAM, "set_stream_config (single)");
            fuzz::expect_code(qvx_ts_get_stream_config(handle, 0, 1, &value), QVX_ERROR_MULTISTREAM, "get_stream_config (single)");
        }
        fuzz::expect_code(qvx_ts_process(nullptr, frame.data(), output.data(), &result), QVX_ERROR_HANDLE_NULL, "process (null)");
        fuzz::expect_code(qvx_ts_process_stream(nullptr, 0, frame.data(), output.data(), &result), QVX_ERROR_HANDLE_NULL,
                          "process_stream (null)");
    }

    FuzzedDataProvider& in;
    const bool multi;
    qvx_ts_handle handle = nullptr;
    std::vector<float> frame;
    std::vector<float> output;
    const int output_rate;
    stream_slot streams[max_streams];
    audio_source source;
    int frames = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::install_quiet_log();
    const char* trace_setting = std::getenv("QVX_FUZZ_TRACE");
    trace = trace_setting != nullptr && std::strcmp(trace_setting, "1") == 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    qvx_set_log_level(in.ConsumeIntegralInRange(0, 4));
    qvx_ts_config config = qvx_ts_get_default_config();
    config.input_sample_rate = input_rates[in.ConsumeIntegralInRange<size_t>(0, std::size(input_rates) - 1)];
    config.output_sample_rate = output_rates[in.ConsumeIntegralInRange<size_t>(0, std::size(output_rates) - 1)];
    config.anc_mode = in.ConsumeIntegralInRange(1, 3);
    config.aeq_enabled = in.ConsumeBool();
    config.agc_enabled = in.ConsumeBool();
    config.anc_mix = in.ConsumeIntegralInRange(-10, 110);
    config.bsd_low_vad_threshold = fuzz::interesting_int(in);
    config.bsd_inactive_speech_cooldown = fuzz::interesting_int(in);
    config.vad_mode = in.ConsumeIntegralInRange(1, 3);
    config.multistream_mode_enabled = in.ConsumeBool();
    session(in, config).run();
    return 0;
}
