/*
 * qvx-tessavo: real-time voice processing.
 *
 * A host pushes 10 ms mono float frames (full scale +-1.0) at its input rate and receives processed
 * 10 ms frames at its output rate, with a speech probability and a speech-active flag per frame.
 * The C part of this header compiles as C11 and as C++; the two logger classes at the end are C++ only.
 *
 * Frames. Every process call takes exactly one 10 ms frame: input_sample_rate / 100 floats in and
 * output_sample_rate / 100 floats out (160 at 16 kHz, 480 at 48 kHz, 960 at 96 kHz); no length crosses
 * the interface, so the buffers must be at least that long. NaN and infinite input samples are read as
 * 0, finite ones beyond +-1e5 (100 dB above full scale, well above int16-scaled floats) as +-1e5.
 * Inside, every frame is brought to 48 kHz, runs through noise cancellation (anc_mode), the wet/dry mix
 * (anc_mix), the equaliser, gain control and de-esser (when aeq_enabled or agc_enabled is on), the peak
 * limiter and the speech detector, and is brought to the output rate; there a second peak limiter keeps
 * the resampler's ringing under the same -0.2 dBFS ceiling, so no output sample at any rate exceeds
 * 0.9772 in magnitude.
 *
 * Latency. The output lags the input by the sum of the parts a frame passes, for the current settings:
 *   input resampler (input rate != 48000)        128 samples at the input rate (8 ms at 16 kHz)
 *   noise cancellation at 48 kHz: HIGH 720 samples (15 ms), LOW 480 (10 ms), OFF 0
 *   equaliser, when aeq_enabled                   512 samples at 48 kHz (10.7 ms)
 *   gain control, when agc_enabled                600 samples at 48 kHz (12.5 ms)
 *   peak limiter look-ahead, always                 9 samples at 48 kHz (0.19 ms)
 *   output resampler (output rate != 48000)       128 samples at 48 kHz (2.7 ms)
 *   its peak limiter (output rate != 48000)       0.2 ms in whole output samples (1 at 8 kHz, 3 at 16 kHz,
 *                                                 8 at 44.1 kHz, 19 at 96 kHz)
 * E.g. HIGH at 48 kHz in and out: 729 samples (15.2 ms); LOW at 16 kHz in and out: 8 ms + 617 / 48000 s
 * + 3 / 16000 s = 21.0 ms (337 output samples). Changing anc_mode, aeq_enabled or agc_enabled at run
 * time changes the latency from that frame on. With anc_mix below 100, HIGH delays its dry share by the
 * same 720 samples, so wet and dry line up (with anc_mix 0 HIGH passes the input on undelayed), while
 * LOW mixes its wet output, 480 samples late, with the undelayed input. Each resampler also scales the
 * signal by 0.98.
 *
 * Threads. The library creates no threads and calls no host code except a log handler. Every handle has
 * one reader/writer lock:
 *   - shared: qvx_ts_process, qvx_ts_process_stream and the four set/get config functions. Frames of
 *     different streams of one handle may run at the same time on different threads. The frames of one
 *     stream must not overlap: the host runs them one after another (there is no lock per stream).
 *     A set or get may run while the same stream processes a frame; every setting is one 32-bit value,
 *     and a change acts in the running frame's later steps or from the next frame.
 *   - exclusive: qvx_ts_add_stream and qvx_ts_destroy_stream. They wait for the handle's running frames
 *     and setting calls only: calls that start meanwhile wait behind them, however many threads keep
 *     processing. Every other call on the handle waits while a stream is built (its whole chain,
 *     the neural network included) or deleted. Add and remove streams outside the audio deadline of
 *     the handle's other streams, or give latency-critical streams their own handle.
 *   - none: qvx_ts_destroy. No other call on the handle may be running when it starts, or start after it.
 * Different handles share nothing but the logger and constant tables: any calls on different handles may
 * run at the same time, and so may qvx_ts_get_default_config, the init functions, qvx_get_version and
 * qvx_error_code_to_string with anything. A frame allocates no memory; besides the handle's shared lock
 * it takes the logger's mutex only when a log line is accepted (its DEBUG call trace is filtered out by
 * the default level without a lock).
 *
 * Logging. Messages go through one process-wide logger to the built-in handler, which writes one line
 * per message, "[Quorvix] [<local time>] [<LEVEL>]: <message>", to standard output (std::cout, not
 * flushed). By default only warnings and errors pass: rejected calls and invalid records log at ERROR,
 * clamped values at WARNING; call traces ("Called qvx_ts_process().", one per frame) and applied
 * settings are DEBUG and INFO lines. A C host can silence the log with qvx_enable_logging(false) or
 * choose the lowest level shown with qvx_set_log_level; both act process-wide and at once. The C
 * functions cannot redirect it: a host that wants the lines elsewhere compiles one C++ file that derives
 * from qvx_logger_handler (see the end of this header), for example to hand them to a C callback:
 *     struct forward : qvx_logger_handler {
 *         void handle(qvx_log_level level, const char* message) override { host_log(level, message); }
 *     };
 *     static forward handler;
 *     qvx_logger::get_logger()->initialize(&handler);   // before any other thread uses the library
 * A host whose standard output carries data (audio on a pipe, say) silences or redirects the log first.
 */
#ifndef QVX_TESSAVO_H
#define QVX_TESSAVO_H

#include <stddef.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(_WIN32)
#define QVX_API __declspec(dllexport)
#else
#define QVX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Error codes: every int result of the C functions is one of these, and every failure is also logged.
 * The library returns NONE, HANDLE_NULL, DATA_NULL, SAMPLE_RATE, INVALID_VALUE, MULTISTREAM,
 * INVALID_STREAM_ID and OUT_OF_MEMORY; the other names are never returned and keep the numbering fixed.
 * OUT_OF_MEMORY comes from building a handle or stream, or from any function when the heap is
 * exhausted while a log line is formatted; the call then had no effect unless it says otherwise.
 */
typedef enum qvx_error_code {
    QVX_ERROR_NONE = -10000,
    QVX_ERROR_HANDLE_NULL = -9999,
    QVX_ERROR_DATA_NULL = -9998,
    QVX_ERROR_DATA_LENGTH = -9997,
    QVX_ERROR_NUM_CHANNELS = -9996,
    QVX_ERROR_SAMPLE_RATE = -9995,
    QVX_ERROR_SPATIAL_QUALITY = -9994,
    QVX_ERROR_INVALID_ROOM_ID = -9993,
    QVX_ERROR_INVALID_PARTICIPANT_ID = -9992,
    QVX_ERROR_INVALID_CONTROL = -9991,
    QVX_ERROR_INVALID_VALUE = -9990,
    QVX_ERROR_INVALID_HEADING = -9989,
    /* -9988 has no name */
    QVX_ERROR_NO_INPUT_AUDIO = -9987,
    QVX_ERROR_PARTICIPANT_TYPE = -9986,
    QVX_ERROR_LIBRARY_NOT_YET_INITIALIZED = -9985,
    QVX_ERROR_MULTISTREAM = -9978,
    QVX_ERROR_INVALID_STREAM_ID = -9977,
    /* An allocation failed while a handle or a stream was being built. */
    QVX_ERROR_OUT_OF_MEMORY = -9976
} qvx_error_code;

/* Log levels; a higher value is more severe. A message passes when its level is at least the logger's
   level (QVX_LOG_WARNING by default). */
typedef enum qvx_log_level {
    QVX_LOG_VERBOSE = 0,
    QVX_LOG_DEBUG = 1,
    QVX_LOG_INFO = 2,
    QVX_LOG_WARNING = 3,
    QVX_LOG_ERROR = 4
} qvx_log_level;

/* Noise-cancellation modes. */
typedef enum qvx_ts_anc_mode {
    QVX_TS_ANC_MODE_OFF = 1,
    QVX_TS_ANC_MODE_HIGH = 2, /* neural noise canceller */
    QVX_TS_ANC_MODE_LOW = 3   /* recurrent noise suppressor */
} qvx_ts_anc_mode;

/* Speech-detection modes. */
typedef enum qvx_ts_vad_mode {
    QVX_TS_VAD_MODE_FREQUENCY_ANALYSIS = 1,
    QVX_TS_VAD_MODE_FREQUENCY_AND_AMPLITUDE_ANALYSIS = 2,
    QVX_TS_VAD_MODE_PRIMARY_SPEAKER = 3
} qvx_ts_vad_mode;

/* Selector of the seven settings that can be read and changed per stream at run time (the `which`
   argument of the set/get config functions); each names the record field of the same name. */
typedef enum qvx_ts_mutable_config {
    QVX_TS_CONFIG_ANC_MODE = 1,
    QVX_TS_CONFIG_AEQ_ENABLED = 2,
    QVX_TS_CONFIG_AGC_ENABLED = 3,
    QVX_TS_CONFIG_ANC_MIX = 4,
    QVX_TS_CONFIG_BSD_LOW_VAD_THRESHOLD = 5,
    QVX_TS_CONFIG_BSD_INACTIVE_SPEECH_COOLDOWN = 6,
    QVX_TS_CONFIG_VAD_MODE = 7
} qvx_ts_mutable_config;

/*
 * The configuration record, passed by value; defaults 48000, 48000, 2, 0, 0, 100, 50, 160, 1, 0. A handle
 * keeps its own copy; every stream starts from it. It is checked when a stream is built, in field order:
 * each rate must be a positive multiple of 100, the input rate at most 4473900 and the output rate at
 * most 96000 (else QVX_ERROR_SAMPLE_RATE); anc_mode and vad_mode must be one of their enum values (else
 * QVX_ERROR_INVALID_VALUE); anc_mix is clamped to 0..100 with a warning; the other fields are taken as
 * they are.
 */
typedef struct qvx_ts_config {
    int input_sample_rate;            /* Hz */
    int output_sample_rate;           /* Hz */
    int anc_mode;                     /* qvx_ts_anc_mode */
    int aeq_enabled;                  /* 0 off, else on */
    int agc_enabled;                  /* 0 off, else on */
    int anc_mix;                      /* wet share in percent, 0..100; 0 passes the input unprocessed */
    int bsd_low_vad_threshold;        /* percent: a frame whose speech probability is below it is a pause */
    int bsd_inactive_speech_cooldown; /* milliseconds: once speech is established (more than 5 frames
                                         above 0.7), the speech-active flag holds through pauses this long */
    int vad_mode;                     /* qvx_ts_vad_mode */
    int multistream_mode_enabled;     /* 0 single stream, else multistream */
} qvx_ts_config;

/* Both fields are written by every successful process call. */
typedef struct qvx_ts_process_result {
    float vad_probability; /* speech probability of the frame, 0..1, after the vad_mode adjustments */
    bool speech_active;    /* speech-active flag: down in pauses, held through short ones */
} qvx_ts_process_result;

/* Opaque handle of one processing instance: one stream (id 0) in single-stream mode, up to 1000 in
   multistream mode. */
typedef void* qvx_ts_handle;

/* ---- The library as a whole: no handle, callable from any thread at any time. ---- */

/* The library's version, "v" followed by the release number (e.g. "v2.0.2"); a constant string. Logs
   nothing. */
QVX_API const char* qvx_get_version(void);

/* Switches all logging on or off, process-wide, from the next message on (on by default).
   Returns QVX_ERROR_NONE (QVX_ERROR_OUT_OF_MEMORY only when the heap is exhausted). */
QVX_API int qvx_enable_logging(bool enable);

/* Sets the lowest level that is logged, process-wide: a qvx_log_level value, 0 (everything) to 4 (errors
   only); the default is QVX_LOG_WARNING. Returns QVX_ERROR_NONE, or QVX_ERROR_INVALID_VALUE for a level
   outside 0..4, which logs a warning and keeps the level. */
QVX_API int qvx_set_log_level(int level);

/* The name of an error code, e.g. "QVX_ERROR_SAMPLE_RATE" for -9995; "QVX_ERROR_NONE" for success and
   for every value that names no code (such as -9988 or 0). Constant strings; logs nothing. */
QVX_API const char* qvx_error_code_to_string(int code);

/* ---- Creating and destroying handles ---- */

/* The record of defaults: 48 kHz in and out, HIGH mode, equaliser and gain control off, anc_mix 100,
   threshold 50 %, cooldown 160 ms, VAD frequency analysis, single stream. Logs an INFO call trace. */
QVX_API qvx_ts_config qvx_ts_get_default_config(void);

/*
 * Create a handle from `config` (copied). The two functions differ only in their leading arguments, a
 * file path or a byte block and its length, which are not read (the models are built into the library;
 * they may be NULL). In single-stream mode (multistream_mode_enabled 0) stream 0 is built and the record
 * checked at once; in multistream mode the handle starts without streams and the record is checked by
 * each qvx_ts_add_stream. Building a stream allocates its whole chain and takes a few milliseconds (the
 * first in a process a few tens), so create handles outside the audio thread.
 * Returns the handle, or NULL on failure with nothing left behind. `error` (may be NULL) receives
 * QVX_ERROR_NONE, or QVX_ERROR_SAMPLE_RATE / QVX_ERROR_INVALID_VALUE for a record that fails its check
 * (see qvx_ts_config), or QVX_ERROR_OUT_OF_MEMORY. Any thread; different handles are independent.
 */
QVX_API qvx_ts_handle qvx_ts_init_from_file(const char* path, qvx_ts_config config, int* error);
QVX_API qvx_ts_handle qvx_ts_init_from_memory(const char* data, size_t length, qvx_ts_config config,
                                              int* error);

/* Destroys the handle and all its streams (either mode); the handle is invalid afterwards. Takes no lock:
   no other call on this handle may be running or start later. Returns QVX_ERROR_NONE, or
   QVX_ERROR_HANDLE_NULL for NULL. */
QVX_API int qvx_ts_destroy(qvx_ts_handle handle);

/*
 * ---- Single-stream mode (multistream_mode_enabled 0): the handle's one stream, id 0 ----
 * On a multistream handle these return QVX_ERROR_MULTISTREAM; with a NULL handle QVX_ERROR_HANDLE_NULL.
 */

/*
 * Changes one run-time setting of the stream: `which` is a qvx_ts_mutable_config selector, `value` the
 * new value as in the record (AEQ and AGC: 0 off, anything else on; ANC mix clamped to 0..100 with a
 * warning). It acts from the next frame (or in the later steps of a frame running at the same time).
 * Returns QVX_ERROR_NONE, or QVX_ERROR_INVALID_VALUE for a selector outside 1..7 or an anc_mode or
 * vad_mode that is not one of its enum values (the setting keeps its value). Shared lock.
 */
QVX_API int qvx_ts_set_config(qvx_ts_handle handle, int which, int value);

/* Reads one run-time setting of the stream into *value: the stored number, 0 or 1 for AEQ and AGC.
   Returns QVX_ERROR_NONE, QVX_ERROR_INVALID_VALUE for a selector outside 1..7 (nothing written), or
   QVX_ERROR_DATA_NULL for a NULL `value`. Shared lock. */
QVX_API int qvx_ts_get_config(qvx_ts_handle handle, int which, int* value);

/*
 * Processes one 10 ms frame: reads input_sample_rate / 100 floats from `input`, writes
 * output_sample_rate / 100 floats to `output` and fills both fields of *result (the frame's speech
 * probability 0..1 and the speech-active flag). Allocates nothing unless its call trace passes the log
 * level (DEBUG or lower). Returns QVX_ERROR_NONE, or
 * QVX_ERROR_DATA_NULL for a NULL `input`, `output` or `result` (nothing processed). Shared lock; the
 * host must not process frames of the same handle on two threads at once (its one stream).
 */
QVX_API int qvx_ts_process(qvx_ts_handle handle, const float* input, float* output,
                           qvx_ts_process_result* result);

/*
 * ---- Multistream mode (multistream_mode_enabled not 0): streams added and removed by id ----
 * On a single-stream handle these return QVX_ERROR_MULTISTREAM; with a NULL handle QVX_ERROR_HANDLE_NULL.
 * Stream ids are 1000..1999, handed out from 1999 downward; a removed id is handed out again first.
 * Any int is safe to pass as an id: one that names no stream gets an error code.
 */

/*
 * Builds a new stream from the handle's record and writes its id to *stream_id. Returns QVX_ERROR_NONE;
 * QVX_ERROR_MULTISTREAM when 1000 streams exist (*stream_id untouched); QVX_ERROR_SAMPLE_RATE or
 * QVX_ERROR_INVALID_VALUE when the record fails its check, QVX_ERROR_OUT_OF_MEMORY when memory runs out
 * (then *stream_id holds the id that was tried, which names no stream, and the handle is as before);
 * QVX_ERROR_DATA_NULL for a NULL `stream_id`. Exclusive lock for the whole build: the handle's other
 * streams wait that long (a few milliseconds) before their next frame or setting call.
 */
QVX_API int qvx_ts_add_stream(qvx_ts_handle handle, int* stream_id);

/* Deletes a stream and frees its id. Returns QVX_ERROR_NONE, or QVX_ERROR_INVALID_VALUE for an id that
   names no stream. Exclusive lock: waits for the handle's running frames and setting calls to finish;
   later calls with the id get QVX_ERROR_INVALID_STREAM_ID. */
QVX_API int qvx_ts_destroy_stream(qvx_ts_handle handle, int stream_id);

/* As qvx_ts_process, for the stream `stream_id`. Returns QVX_ERROR_NONE, QVX_ERROR_INVALID_STREAM_ID for
   an id that names no stream, or QVX_ERROR_DATA_NULL. Shared lock: frames of different streams may run
   at the same time on different threads; the frames of one stream must not overlap. */
QVX_API int qvx_ts_process_stream(qvx_ts_handle handle, int stream_id, const float* input, float* output,
                                  qvx_ts_process_result* result);

/* As qvx_ts_set_config, for the stream `stream_id` (other streams keep their settings); also returns
   QVX_ERROR_INVALID_STREAM_ID for an id that names no stream (a bad selector is reported first). Writes
   no call trace. Shared lock. */
QVX_API int qvx_ts_set_stream_config(qvx_ts_handle handle, int stream_id, int which, int value);

/* As qvx_ts_get_config, for the stream `stream_id`; also returns QVX_ERROR_INVALID_STREAM_ID for an id
   that names no stream. Writes no call trace. Shared lock. */
QVX_API int qvx_ts_get_stream_config(qvx_ts_handle handle, int stream_id, int which, int* value);

#ifdef __cplusplus
} /* extern "C" */

#include <atomic>
#include <mutex>
#include <string>

/*
 * Receiver of finished log messages. The base class itself is the built-in handler: it writes
 * "[Quorvix] [<local time>] [<LEVEL>]: <message>\n" to standard output. A host derives from it,
 * overrides handle and installs an instance with qvx_logger::get_logger()->initialize(&handler).
 * handle runs on the thread that logs (a frame's thread too, with the handle's lock held), one message
 * at a time under the logger's mutex: it should return quickly and must neither log nor call any
 * function of this library.
 */
class QVX_API qvx_logger_handler {
public:
    qvx_logger_handler();
    qvx_logger_handler(const qvx_logger_handler& other);
    qvx_logger_handler& operator=(const qvx_logger_handler& other);
    virtual ~qvx_logger_handler();

    virtual void handle(qvx_log_level level, const char* message);
};

/*
 * The process-wide logger. Messages below the minimum level (default QVX_LOG_WARNING) or with
 * logging disabled are dropped before formatting; accepted messages are delivered one at a time.
 */
class QVX_API qvx_logger {
public:
    virtual ~qvx_logger();
    qvx_logger(const qvx_logger&) = delete;
    qvx_logger& operator=(const qvx_logger&) = delete;

    /* The singleton, created on first use (thread-safe); never null. */
    static qvx_logger* get_logger();

    /* Installs a handler (not owned; it must outlive its use); null restores the built-in handler.
       Takes no lock: call it while no other thread is inside the library. */
    void initialize(qvx_logger_handler* handler);

    /* Formats a printf-style message and passes it to the handler, if logging is enabled and `level`
       reaches the minimum level. A message that is filtered out takes no lock; an accepted one holds
       the logger's mutex for the whole call, so handlers never run concurrently. */
    virtual void log(qvx_log_level level, const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 3, 4)))
#endif
        ;

    /* "VERBOSE", "DEBUG", "INFO", "WARNING" or "ERROR" (any other value). */
    static std::string to_string(qvx_log_level level);
    /* What qvx_enable_logging and qvx_set_log_level do (this one takes any level unchecked). */
    void set_enabled(bool enabled);
    void set_log_level(qvx_log_level level);

private:
    qvx_logger();
    bool accepts(qvx_log_level level) const;

    std::atomic<qvx_logger_handler*> handler;
    std::mutex mutex;
    /* Written under the mutex; also read without it, so that a filtered message costs no lock. */
    std::atomic<bool> enabled;
    std::atomic<qvx_log_level> min_level;
};

#endif /* __cplusplus */

#endif /* QVX_TESSAVO_H */
