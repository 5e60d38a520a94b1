// The process-wide logger and the built-in handler that writes log lines to standard output.
#include "qvx_tessavo.h"

#include "core/format_text.h"

#include <chrono>
#include <cstdarg>
#include <ctime>
#include <iostream>
#include <memory>
#include <sstream>

namespace {

// Used whenever no host handler is installed. It has no state, so its lifetime never matters.
qvx_logger_handler default_log_handler;

} // namespace

qvx_logger_handler::qvx_logger_handler() = default;
qvx_logger_handler::qvx_logger_handler(const qvx_logger_handler&) = default;
qvx_logger_handler& qvx_logger_handler::operator=(const qvx_logger_handler&) = default;
qvx_logger_handler::~qvx_logger_handler() = default;

void qvx_logger_handler::handle(qvx_log_level level, const char* message) {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    char time_text[32] = {0};
    // strftime returns 0 when the text did not fit; the buffer is then not guaranteed to be
    // terminated, so print an empty time rather than stale bytes.
    if (localtime_r(&now, &local) == nullptr ||
        std::strftime(time_text, sizeof time_text, "%a, %d.%m.%Y %H:%M:%S", &local) == 0) {
        time_text[0] = '\0';
    }

    std::ostringstream line;
    line << "[Quorvix] [" << time_text << "] [" << qvx_logger::to_string(level) << "]: "
         << (message != nullptr ? message : "") << "\n";
    std::cout << line.str();
}

qvx_logger::qvx_logger() : handler(&default_log_handler), enabled(true), min_level(QVX_LOG_WARNING) {}

qvx_logger::~qvx_logger() = default;

qvx_logger* qvx_logger::get_logger() {
    // Function-local static: created exactly once even when first calls race, released at unload.
    static const std::unique_ptr<qvx_logger> holder(new qvx_logger());
    return holder.get();
}

void qvx_logger::initialize(qvx_logger_handler* new_handler) {
    handler.store(new_handler != nullptr ? new_handler : &default_log_handler, std::memory_order_release);
}

bool qvx_logger::accepts(qvx_log_level level) const {
    return enabled.load(std::memory_order_relaxed) &&
           static_cast<int>(level) >= static_cast<int>(min_level.load(std::memory_order_relaxed));
}

void qvx_logger::log(qvx_log_level level, const char* format, ...) {
    // Every frame logs a debug trace: decide before locking, so that streams processed on different
    // threads do not meet at the logger's mutex for a message nobody reads.
    if (!accepts(level) || format == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (!accepts(level)) { // the settings changed while this call waited
        return;
    }

    va_list args;
    va_start(args, format);
    const std::optional<std::string> text = format_text(format, args);
    va_end(args);
    if (!text) { // encoding error: drop the message
        return;
    }

    handler.load(std::memory_order_acquire)->handle(level, text->c_str());
}

std::string qvx_logger::to_string(qvx_log_level level) {
    switch (static_cast<int>(level)) {
    case QVX_LOG_VERBOSE: return "VERBOSE";
    case QVX_LOG_DEBUG: return "DEBUG";
    case QVX_LOG_INFO: return "INFO";
    case QVX_LOG_WARNING: return "WARNING";
    default: return "ERROR";
    }
}

void qvx_logger::set_enabled(bool enable) {
    std::lock_guard<std::mutex> lock(mutex);
    enabled = enable;
}

void qvx_logger::set_log_level(qvx_log_level level) {
    std::lock_guard<std::mutex> lock(mutex);
    min_level = level;
}
