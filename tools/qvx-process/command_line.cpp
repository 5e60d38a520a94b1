#include "command_line.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace {

struct named_value {
    const char* name;
    int value;
};

const named_value anc_mode_names[] = {
    {"off", QVX_TS_ANC_MODE_OFF}, {"high", QVX_TS_ANC_MODE_HIGH}, {"low", QVX_TS_ANC_MODE_LOW}, {nullptr, 0}};
const named_value vad_mode_names[] = {{"frequency", QVX_TS_VAD_MODE_FREQUENCY_ANALYSIS},
                                      {"amplitude", QVX_TS_VAD_MODE_FREQUENCY_AND_AMPLITUDE_ANALYSIS},
                                      {"primary", QVX_TS_VAD_MODE_PRIMARY_SPEAKER},
                                      {nullptr, 0}};

// A field of the record that is also a run-time setting (selector != 0) or only a record field.
struct setting_flag {
    const char* name;
    int qvx_ts_config::*field;
    int which;
    const named_value* names;  // words accepted besides integers, or null
};

const setting_flag setting_flags[] = {
    {"output-sample-rate", &qvx_ts_config::output_sample_rate, 0, nullptr},
    {"anc-mode", &qvx_ts_config::anc_mode, QVX_TS_CONFIG_ANC_MODE, anc_mode_names},
    {"aeq-enabled", &qvx_ts_config::aeq_enabled, QVX_TS_CONFIG_AEQ_ENABLED, nullptr},
    {"agc-enabled", &qvx_ts_config::agc_enabled, QVX_TS_CONFIG_AGC_ENABLED, nullptr},
    {"anc-mix", &qvx_ts_config::anc_mix, QVX_TS_CONFIG_ANC_MIX, nullptr},
    {"bsd-low-vad-threshold", &qvx_ts_config::bsd_low_vad_threshold, QVX_TS_CONFIG_BSD_LOW_VAD_THRESHOLD, nullptr},
    {"bsd-inactive-speech-cooldown", &qvx_ts_config::bsd_inactive_speech_cooldown,
     QVX_TS_CONFIG_BSD_INACTIVE_SPEECH_COOLDOWN, nullptr},
    {"vad-mode", &qvx_ts_config::vad_mode, QVX_TS_CONFIG_VAD_MODE, vad_mode_names},
    {"multistream-mode-enabled", &qvx_ts_config::multistream_mode_enabled, 0, nullptr},
};

const setting_flag* find_setting(const std::string& name) {
    for (const setting_flag& flag : setting_flags)
        if (name == flag.name) return &flag;
    return nullptr;
}

// The whole text as an int (any value an int holds: the library itself judges the range).
bool parse_int(const std::string& text, int& value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || parsed < INT_MIN || parsed > INT_MAX) return false;
    value = static_cast<int>(parsed);
    return true;
}

bool parse_setting_value(const setting_flag& flag, const std::string& text, int& value) {
    if (flag.names != nullptr) {
        for (const named_value* n = flag.names; n->name != nullptr; ++n) {
            if (text == n->name) {
                value = n->value;
                return true;
            }
        }
    }
    return parse_int(text, value);
}

// "SECONDS:SETTING=VALUE", e.g. "2.5:anc-mode=low".
bool parse_change(const std::string& text, scheduled_change& change, std::string& error) {
    const size_t colon = text.find(':');
    const size_t equals = text.find('=', colon == std::string::npos ? 0 : colon);
    if (colon == std::string::npos || equals == std::string::npos) {
        error = "--change expects SECONDS:SETTING=VALUE, got '" + text + "'";
        return false;
    }
    const std::string time_text = text.substr(0, colon);
    char* end = nullptr;
    change.seconds = std::strtod(time_text.c_str(), &end);
    if (time_text.empty() || *end != '\0' || !std::isfinite(change.seconds) || change.seconds < 0.0) {
        error = "--change: '" + time_text + "' is not a time in seconds (a finite number, 0 or more)";
        return false;
    }
    const std::string name = text.substr(colon + 1, equals - colon - 1);
    const setting_flag* flag = find_setting(name);
    if (flag == nullptr || flag->which == 0) {
        error = "--change: '" + name + "' is not a run-time setting";
        return false;
    }
    change.which = flag->which;
    change.text = text;
    if (!parse_setting_value(*flag, text.substr(equals + 1), change.value)) {
        error = "--change: bad value '" + text.substr(equals + 1) + "' for " + name;
        return false;
    }
    return true;
}

}  // namespace

bool parse_command_line(int argc, char** argv, command_line& options, std::string& error) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            options.help = true;
            return true;
        }
        if (arg == "--version") {
            options.version = true;
            return true;
        }
        if (arg.size() < 2 || arg.compare(0, 2, "--") != 0 || arg == "--") {
            if (arg == "--") {
                for (++i; i < argc; ++i) positional.emplace_back(argv[i]);
                break;
            }
            if (!arg.empty() && arg[0] == '-' && arg.size() > 1) {
                error = "unknown option '" + arg + "'";
                return false;
            }
            positional.push_back(arg);
            continue;
        }
        // --name=value or --name value
        std::string name = arg.substr(2);
        std::string value;
        bool has_value = false;
        if (const size_t equals = name.find('='); equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
            has_value = true;
        }
        auto take_value = [&]() -> bool {
            if (has_value) return true;
            if (i + 1 >= argc) {
                error = "option --" + name + " needs a value";
                return false;
            }
            value = argv[++i];
            has_value = true;
            return true;
        };
        auto no_value = [&]() -> bool {
            if (has_value) error = "option --" + name + " takes no value";
            return !has_value;
        };

        if (const setting_flag* flag = find_setting(name)) {
            if (!take_value()) return false;
            if (!parse_setting_value(*flag, value, options.config.*(flag->field))) {
                error = "bad value '" + value + "' for --" + name;
                return false;
            }
            if (flag->field == &qvx_ts_config::output_sample_rate) options.output_rate_given = true;
        } else if (name == "aeq" || name == "agc" || name == "multistream") {
            if (!no_value()) return false;
            int qvx_ts_config::*field = name == "aeq"   ? &qvx_ts_config::aeq_enabled
                                        : name == "agc" ? &qvx_ts_config::agc_enabled
                                                        : &qvx_ts_config::multistream_mode_enabled;
            options.config.*field = 1;
        } else if (name == "change") {
            if (!take_value()) return false;
            scheduled_change change;
            if (!parse_change(value, change, error)) return false;
            options.changes.push_back(change);
        } else if (name == "align") {
            if (!no_value()) return false;
            options.align = true;
        } else if (name == "quiet") {
            if (!no_value()) return false;
            options.quiet = true;
        } else if (name == "vad-csv") {
            if (!take_value()) return false;
            options.vad_csv_path = value;
        } else if (name == "format") {
            if (!take_value()) return false;
            if (value != "wav" && value != "flac") {
                error = "--format must be wav or flac, got '" + value + "'";
                return false;
            }
            options.format = value;
        } else if (name == "subtype") {
            if (!take_value()) return false;
            if (value != "pcm16" && value != "pcm24" && value != "float") {
                error = "--subtype must be pcm16, pcm24 or float, got '" + value + "'";
                return false;
            }
            options.subtype = value;
        } else if (name == "log-level") {
            if (!take_value()) return false;
            if (!parse_int(value, options.log_level) || options.log_level < QVX_LOG_VERBOSE ||
                options.log_level > QVX_LOG_ERROR) {
                error = "--log-level must be 0 (verbose) to 4 (error), got '" + value + "'";
                return false;
            }
        } else {
            error = "unknown option '--" + name + "'";
            return false;
        }
    }
    if (positional.size() != 2) {
        error = positional.size() < 2 ? "an input and an output file are needed"
                                      : "too many file names (expected INPUT OUTPUT)";
        return false;
    }
    options.input_path = positional[0];
    options.output_path = positional[1];
    return true;
}

std::string usage_text() {
    const qvx_ts_config d = qvx_ts_get_default_config();
    std::ostringstream out;
    out << "usage: qvx-process [options] INPUT OUTPUT\n"
           "\n"
           "Runs a sound file through qvx-tessavo in 10 ms frames and writes the result.\n"
           "INPUT: any file libsndfile reads (WAV, FLAC, ...), at a rate that is a multiple of 100 Hz;\n"
           "several channels are mixed to mono. OUTPUT: .wav or .flac, mono.\n"
           "\n"
           "Configuration (defaults in brackets):\n"
           "  --output-sample-rate HZ            output rate, at most 96000 [the input's rate, at most\n"
           "                                     96000]\n"
           "  --anc-mode off|high|low|1|2|3      noise cancellation: none, neural, recurrent [high]\n"
           "  --anc-mix PERCENT                  wet share of noise cancellation, 0..100 ["
        << d.anc_mix
        << "]\n"
           "  --aeq-enabled 0|1, --aeq           automatic equaliser ["
        << d.aeq_enabled
        << "]\n"
           "  --agc-enabled 0|1, --agc           automatic gain control ["
        << d.agc_enabled
        << "]\n"
           "  --bsd-low-vad-threshold PERCENT    speech-active threshold ["
        << d.bsd_low_vad_threshold
        << "]\n"
           "  --bsd-inactive-speech-cooldown MS  speech-active hold time ["
        << d.bsd_inactive_speech_cooldown
        << "]\n"
           "  --vad-mode frequency|amplitude|primary|1|2|3   speech detection mode [frequency]\n"
           "  --multistream-mode-enabled 0|1, --multistream  run the file as one stream of a\n"
           "                                     multistream handle ["
        << d.multistream_mode_enabled
        << "]\n"
           "  --change SECONDS:SETTING=VALUE     change a run-time setting (anc-mode, anc-mix, aeq-enabled,\n"
           "                                     agc-enabled, bsd-low-vad-threshold,\n"
           "                                     bsd-inactive-speech-cooldown, vad-mode) at a time of the\n"
           "                                     input; repeatable, e.g. --change 5:anc-mode=off\n"
           "\n"
           "Output:\n"
           "  --align            remove the chain's latency (for the starting settings) so the output\n"
           "                     lines up with the input and has the same duration\n"
           "  --vad-csv FILE     write frame, time, speech probability and speech-active flag per frame\n"
           "                     (with --align shifted like the audio, by whole frames)\n"
           "  --format wav|flac  output format for a name without .wav or .flac [from the output\n"
           "                     file's extension]\n"
           "  --subtype pcm16|pcm24|float   sample format [float for WAV, pcm24 for FLAC]\n"
           "  --log-level 0..4   library log level, 0 verbose .. 4 error [3]\n"
           "  --quiet            no progress bar and no summary\n"
           "  --version          the library's version\n"
           "  -h, --help         this text\n";
    return out.str();
}
