#pragma once
// Command line of qvx-process: every field of the configuration record as a flag with the library's
// defaults, run-time changes at given times, and the tool's own options.
#include "qvx_tessavo.h"

#include <string>
#include <vector>

// One run-time change: at `seconds` into the input, setting `which` becomes `value`.
struct scheduled_change {
    double seconds = 0.0;
    int which = 0;
    int value = 0;
    std::string text;  // as given on the command line, for messages
};

struct command_line {
    std::string input_path;
    std::string output_path;
    // The record; input_sample_rate is taken from the input file, and so is output_sample_rate unless
    // --output-sample-rate is given.
    qvx_ts_config config = qvx_ts_get_default_config();
    bool output_rate_given = false;
    std::vector<scheduled_change> changes;
    bool align = false;            // drop the chain's latency so the output lines up with the input
    std::string vad_csv_path;      // per-frame speech probability and flag, when not empty
    std::string format;            // "wav" or "flac"; empty: from the output file's extension
    std::string subtype;           // "pcm16", "pcm24" or "float"; empty: float for WAV, pcm24 for FLAC
    int log_level = QVX_LOG_WARNING;
    bool quiet = false;            // no progress bar and no summary
    bool help = false;
    bool version = false;
};

// Parses argv. On a bad argument returns false with a one-line reason in `error`.
bool parse_command_line(int argc, char** argv, command_line& options, std::string& error);

// The usage text, with the library's defaults.
std::string usage_text();
