// qvx-process: runs a sound file through qvx-tessavo in 10 ms frames, the way a real-time host would,
// and writes the processed audio, optionally with the per-frame speech decisions.
#include "command_line.h"
#include "output_file.h"
#include "qvx_tessavo.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int chain_rate = 48000;
constexpr int max_output_rate = 96000;
// Longer inputs get a progress bar.
constexpr double progress_min_seconds = 10.0;

struct sndfile_closer {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using sound_file = std::unique_ptr<SNDFILE, sndfile_closer>;

struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using text_file = std::unique_ptr<std::FILE, file_closer>;

int fail(const std::string& message) {
    std::fprintf(stderr, "qvx-process: %s\n", message.c_str());
    return 1;
}

void warn(const std::string& message) { std::fprintf(stderr, "qvx-process: warning: %s\n", message.c_str()); }

// The library's log lines go to standard error beside the tool's own messages. ERROR lines are held
// until the tool reports the failure they explain, so that together they make one message; any other
// line, or held errors that no failure claims, are printed as they come.
class library_log final : public qvx_logger_handler {
public:
    void handle(qvx_log_level level, const char* message) override {
        if (level >= QVX_LOG_ERROR) {
            held_errors += held_errors.empty() ? "" : " ";
            held_errors += message;
            return;
        }
        flush();
        std::string name = qvx_logger::to_string(level);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::fprintf(stderr, "qvx-process: library %s: %s\n", name.c_str(), message);
    }
    // The held error lines, if any, now owned by the caller.
    std::string take_errors() {
        std::string taken;
        taken.swap(held_errors);
        return taken;
    }
    void flush() {
        if (!held_errors.empty()) std::fprintf(stderr, "qvx-process: library error: %s\n", take_errors().c_str());
    }

private:
    std::string held_errors;
};

library_log library_log_lines;

// A failure the library reported with `code`, with the library's reason when it logged one.
int library_failure(const std::string& what, int code) {
    const std::string reason = library_log_lines.take_errors();
    const std::string name = qvx_error_code_to_string(code);
    return fail(what + ": " + (reason.empty() ? name : reason + " (" + name + ")"));
}

std::string format_seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    return text;
}

// libsndfile trims a WAV whose header claims more data than the file holds, and notes each such
// field in its log as "name : claimed (should be actual)". Those notes, or an empty text.
std::string header_mismatch(SNDFILE* file) {
    std::vector<char> log(16384, '\0');
    sf_command(file, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()) - 1);
    std::string notes;
    const std::string text(log.data());
    for (size_t begin = 0; begin < text.size();) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(begin, end - begin);
        if (line.find("(should be ") != std::string::npos) {
            line.erase(0, line.find_first_not_of(' '));
            if (!notes.empty()) notes += ", ";
            notes += line;
        }
        begin = end + 1;
    }
    return notes;
}

std::string extension_of(const std::string& path) {
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return "";
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

// The libsndfile format for the output, or 0 with a reason. --format names the format of an output
// whose name does not; it may not contradict a .wav or .flac name.
int output_format(const command_line& options, std::string& error) {
    const std::string extension = extension_of(options.output_path);
    const bool named = extension == "wav" || extension == "flac";
    if (named && !options.format.empty() && options.format != extension) {
        error = "--format " + options.format + " does not match the output name '" + options.output_path +
                "': name it ." + options.format + " or leave --format out";
        return 0;
    }
    const std::string format = named ? extension : options.format;
    int major = 0;
    if (format == "wav") {
        major = SF_FORMAT_WAV;
    } else if (format == "flac") {
        major = SF_FORMAT_FLAC;
    } else {
        error = "cannot tell the output format from '" + options.output_path + "'; use .wav or .flac or --format";
        return 0;
    }
    std::string subtype = options.subtype;
    if (subtype.empty()) subtype = major == SF_FORMAT_WAV ? "float" : "pcm24";
    if (major == SF_FORMAT_FLAC && subtype == "float") {
        error = "FLAC holds integer samples only: use --subtype pcm16 or pcm24";
        return 0;
    }
    const int minor = subtype == "pcm16" ? SF_FORMAT_PCM_16 : subtype == "pcm24" ? SF_FORMAT_PCM_24 : SF_FORMAT_FLOAT;
    return major | minor;
}

// The chain's delay for the given settings, in output samples: each resampler delays by 128 samples
// at its input rate; at 48 kHz the neural canceller adds 720 samples, the recurrent suppressor 480,
// the equaliser 512, the gain control 600 and the limiter's look-ahead 9; at an output rate other than
// 48 kHz the limiter after the output resampler looks ahead 0.2 ms more, in whole output samples.
long chain_latency(const qvx_ts_config& config) {
    double seconds = 0.0;
    if (config.input_sample_rate != chain_rate) seconds += 128.0 / config.input_sample_rate;
    int samples = 9;
    if (config.anc_mode == QVX_TS_ANC_MODE_HIGH) samples += 720;
    if (config.anc_mode == QVX_TS_ANC_MODE_LOW) samples += 480;
    if (config.aeq_enabled != 0) samples += 512;
    if (config.agc_enabled != 0) samples += 600;
    if (config.output_sample_rate != chain_rate) samples += 128;
    seconds += static_cast<double>(samples) / chain_rate;
    long output_samples = std::lround(seconds * config.output_sample_rate);
    if (config.output_sample_rate != chain_rate) {
        output_samples += static_cast<long>(0.2f / 1000.0f * static_cast<float>(config.output_sample_rate));
    }
    return output_samples;
}

class progress_bar {
public:
    progress_bar(bool shown, long total) : shown(shown), total(total) {}
    void update(long done) {
        if (!shown || total <= 0) return;
        const int percent = static_cast<int>(100 * done / total);
        if (percent == last_percent) return;
        last_percent = percent;
        constexpr int width = 40;
        const int filled = percent * width / 100;
        std::fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "########################################",
                     width - filled, "", percent);
        std::fflush(stderr);
    }
    void finish() {
        if (shown) std::fprintf(stderr, "\n");
    }

private:
    bool shown;
    long total;
    int last_percent = -1;
};

// One handle with one stream, in either mode.
class library_stream {
public:
    explicit library_stream(const qvx_ts_config& config) : multistream(config.multistream_mode_enabled != 0) {
        handle = qvx_ts_init_from_memory(nullptr, 0, config, &error);
        if (handle != nullptr && multistream) {
            error = qvx_ts_add_stream(handle, &stream_id);
            if (error != QVX_ERROR_NONE) {
                qvx_ts_destroy(handle);
                handle = nullptr;
            }
        }
    }
    ~library_stream() {
        if (handle != nullptr) qvx_ts_destroy(handle);
    }
    library_stream(const library_stream&) = delete;
    library_stream& operator=(const library_stream&) = delete;

    bool ok() const { return handle != nullptr; }
    int error_code() const { return error; }

    int process(const float* input, float* output, qvx_ts_process_result* result) {
        return multistream ? qvx_ts_process_stream(handle, stream_id, input, output, result)
                           : qvx_ts_process(handle, input, output, result);
    }
    int set(int which, int value) {
        return multistream ? qvx_ts_set_stream_config(handle, stream_id, which, value)
                           : qvx_ts_set_config(handle, which, value);
    }

private:
    bool multistream;
    qvx_ts_handle handle = nullptr;
    int stream_id = 0;
    int error = QVX_ERROR_NONE;
};

int run(command_line& options) {
    SF_INFO in_info{};
    sound_file input(sf_open(options.input_path.c_str(), SFM_READ, &in_info));
    if (!input) return fail("cannot read '" + options.input_path + "': " + sf_strerror(nullptr));
    const int in_rate = in_info.samplerate;
    if (in_rate <= 0 || in_rate % 100 != 0) {
        return fail("the input sample rate " + std::to_string(in_rate) +
                    " Hz is not a multiple of 100 Hz; convert the file first, e.g. sox in.wav -r 48000 out.wav");
    }
    // Nothing is written over the input, nor one output over the other.
    if (same_file(options.input_path, options.output_path)) {
        return fail("the output '" + options.output_path + "' is the input file; choose another name");
    }
    if (!options.vad_csv_path.empty()) {
        if (same_file(options.input_path, options.vad_csv_path)) {
            return fail("the CSV file '" + options.vad_csv_path + "' is the input file; choose another name");
        }
        if (same_file(options.output_path, options.vad_csv_path)) {
            return fail("the CSV file '" + options.vad_csv_path + "' is the output file; choose another name");
        }
    }

    options.config.input_sample_rate = in_rate;
    if (!options.output_rate_given) options.config.output_sample_rate = std::min(in_rate, max_output_rate);
    const int out_rate = options.config.output_sample_rate;

    std::string error;
    SF_INFO out_info{};
    out_info.samplerate = out_rate;
    out_info.channels = 1;
    out_info.format = output_format(options, error);
    if (out_info.format == 0) return fail(error);

    library_stream stream(options.config);
    if (!stream.ok()) return library_failure("the library refused the settings", stream.error_code());
    if (!sf_format_check(&out_info)) return fail("libsndfile cannot write this format at " + std::to_string(out_rate) + " Hz");

    output_file audio_file(options.output_path);
    if (!audio_file.ok()) return fail(audio_file.error());
    sound_file output(sf_open_fd(audio_file.fd(), SFM_WRITE, &out_info, SF_FALSE));
    if (!output) return fail("cannot write '" + options.output_path + "': " + sf_strerror(nullptr));
    sf_command(output.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);

    std::unique_ptr<output_file> csv_file;
    text_file csv;
    if (!options.vad_csv_path.empty()) {
        csv_file = std::make_unique<output_file>(options.vad_csv_path);
        if (!csv_file->ok()) return fail(csv_file->error());
        const int csv_descriptor = dup(csv_file->fd());
        if (csv_descriptor >= 0) csv.reset(fdopen(csv_descriptor, "w"));
        if (!csv) {
            if (csv_descriptor >= 0) close(csv_descriptor);
            return fail("cannot write '" + options.vad_csv_path + "'");
        }
        std::fprintf(csv.get(), "frame,time_s,vad_probability,speech_active\n");
    }

    std::stable_sort(options.changes.begin(), options.changes.end(),
                     [](const scheduled_change& a, const scheduled_change& b) { return a.seconds < b.seconds; });

    const int channels = in_info.channels;
    const int in_len = in_rate / 100;
    const int out_len = out_rate / 100;
    const long claimed_frames = static_cast<long>(in_info.frames);
    // With --align the first `skip` output samples (the chain's delay) are dropped and the end is
    // flushed with silence until the output is as long as the input. The speech decisions move by
    // the same delay rounded to whole frames: row k of the CSV is the decision that came with the
    // output frame now at k.
    const long latency = options.align ? chain_latency(options.config) : 0;
    long skip = latency;
    const long csv_shift = std::lround(static_cast<double>(latency) / out_len);

    std::vector<float> interleaved(static_cast<size_t>(in_len) * channels);
    std::vector<float> frame(static_cast<size_t>(in_len));
    std::vector<float> processed(static_cast<size_t>(out_len));
    qvx_ts_process_result result{};
    progress_bar progress(!options.quiet && isatty(STDERR_FILENO) &&
                              static_cast<double>(claimed_frames) / in_rate >= progress_min_seconds,
                          claimed_frames);
    size_t next_change = 0;
    bool input_done = false;
    long samples_read = 0;            // per channel
    long input_frames = 0;            // 10 ms frames that carry input
    long aligned_length = LONG_MAX;   // known once the input is done
    long call = 0;
    long written = 0;
    long csv_rows = 0;
    const auto started = std::chrono::steady_clock::now();

    while (true) {
        sf_count_t got = 0;
        if (!input_done) {
            got = std::max<sf_count_t>(sf_readf_float(input.get(), interleaved.data(), in_len), 0);
            samples_read += got;
            if (got > 0) ++input_frames;
            if (got < in_len) {
                input_done = true;
                aligned_length = std::lround(static_cast<double>(samples_read) * out_rate / in_rate);
            }
        }
        if (got == 0) {
            // Input exhausted: without --align stop; with it, flush the delayed tail.
            if (!options.align) break;
            if (written >= aligned_length && (!csv || csv_rows >= input_frames)) break;
        }
        std::fill(frame.begin(), frame.end(), 0.0f);
        for (sf_count_t i = 0; i < got; ++i) {
            float sum = 0.0f;
            for (int c = 0; c < channels; ++c) sum += interleaved[static_cast<size_t>(i * channels + c)];
            frame[static_cast<size_t>(i)] = sum / static_cast<float>(channels);
        }

        // Changes act from the first frame that starts at or after their time; the silence that
        // flushes the tail takes none.
        const double frame_time = static_cast<double>(call) * 0.01;
        for (; got > 0 && next_change < options.changes.size() && options.changes[next_change].seconds <= frame_time;
             ++next_change) {
            const scheduled_change& change = options.changes[next_change];
            if (const int code = stream.set(change.which, change.value); code != QVX_ERROR_NONE) {
                return library_failure("the change '" + change.text + "' was refused", code);
            }
        }

        if (const int code = stream.process(frame.data(), processed.data(), &result); code != QVX_ERROR_NONE) {
            return library_failure("processing failed", code);
        }
        if (const long row = call - csv_shift; csv && row >= 0 && row < input_frames) {
            std::fprintf(csv.get(), "%ld,%.2f,%.6f,%d\n", row, static_cast<double>(row) * 0.01,
                         static_cast<double>(result.vad_probability), result.speech_active ? 1 : 0);
            ++csv_rows;
        }

        long offset = std::min<long>(skip, out_len);
        skip -= offset;
        long count = out_len - offset;
        if (options.align) count = std::min(count, aligned_length - written);
        if (count > 0 && sf_writef_float(output.get(), processed.data() + offset, count) != count) {
            return fail("writing '" + options.output_path + "' failed: " + sf_strerror(output.get()));
        }
        written += std::max(count, 0L);
        ++call;
        progress.update(samples_read);
    }
    progress.finish();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double duration = static_cast<double>(samples_read) / in_rate;

    // Complete the outputs, then put them in place.
    if (sf_close(output.release()) != 0) return fail("writing '" + options.output_path + "' failed");
    if (csv && (std::ferror(csv.get()) != 0 || std::fclose(csv.release()) != 0)) {
        return fail("writing '" + options.vad_csv_path + "' failed");
    }
    if (!audio_file.commit()) return fail(audio_file.error());
    if (csv_file && !csv_file->commit()) return fail(csv_file->error());

    if (samples_read < claimed_frames) {
        warn("'" + options.input_path + "' claims " + std::to_string(claimed_frames) + " samples but holds " +
             std::to_string(samples_read) + " (" + format_seconds(duration) + " s); the output covers those");
    } else if (const std::string mismatch = header_mismatch(input.get()); !mismatch.empty()) {
        warn("the header of '" + options.input_path + "' does not match the file (" + mismatch +
             "); the output covers the " + std::to_string(samples_read) + " samples it holds (" +
             format_seconds(duration) + " s)");
    }
    for (; next_change < options.changes.size(); ++next_change) {
        warn("the change '" + options.changes[next_change].text + "' is past the last 10 ms frame of the input (" +
             format_seconds(static_cast<double>(std::max(input_frames - 1, 0L)) * 0.01) + " s) and was not applied");
    }
    if (!options.quiet) {
        std::printf("%s -> %s: %ld frames of 10 ms, %d Hz -> %d Hz%s\n", options.input_path.c_str(),
                    options.output_path.c_str(), input_frames, in_rate, out_rate,
                    options.align ? ", latency removed" : "");
        std::printf("audio %.2f s, processed in %.3f s, real-time factor %.4f (%.1fx faster than real time)\n",
                    duration, seconds, duration > 0.0 ? seconds / duration : 0.0,
                    seconds > 0.0 ? duration / seconds : 0.0);
        if (csv_file) std::printf("speech decisions: %s\n", options.vad_csv_path.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    command_line options;
    std::string error;
    if (!parse_command_line(argc, argv, options, error)) {
        std::fprintf(stderr, "qvx-process: %s\nTry 'qvx-process --help' for the options.\n", error.c_str());
        return 2;
    }
    if (options.help) {
        std::printf("%s", usage_text().c_str());
        return 0;
    }
    if (options.version) {
        std::printf("qvx-process (qvx-tessavo %s)\n", qvx_get_version());
        return 0;
    }
    qvx_logger* logger = qvx_logger::get_logger();
    logger->initialize(&library_log_lines);
    qvx_set_log_level(options.log_level);
    const int status = run(options);
    library_log_lines.flush();
    logger->initialize(nullptr);
    return status;
}
