#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

// Temporary files still open, removed by the signal handler when the run is interrupted. Fixed
// storage: the handler may only touch plain memory and call unlink.
constexpr int max_temporaries = 4;
constexpr size_t max_path = 4096;
char temporary_names[max_temporaries][max_path];
volatile std::sig_atomic_t temporary_used[max_temporaries];

extern "C" void remove_temporaries_and_die(int signal_number) {
    for (int i = 0; i < max_temporaries; ++i) {
        if (temporary_used[i] != 0) unlink(temporary_names[i]);
    }
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

int register_temporary(const std::string& path) {
    static const bool handlers_installed = [] {
        for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal_number, remove_temporaries_and_die);
        return true;
    }();
    (void)handlers_installed;
    if (path.size() >= max_path) return -1;
    for (int i = 0; i < max_temporaries; ++i) {
        if (temporary_used[i] == 0) {
            std::memcpy(temporary_names[i], path.c_str(), path.size() + 1);
            temporary_used[i] = 1;
            return i;
        }
    }
    return -1;
}

void unregister_temporary(int slot) {
    if (slot >= 0) temporary_used[slot] = 0;
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa{};
    struct stat sb{};
    if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    std::error_code ea;
    std::error_code eb;
    const std::filesystem::path pa = std::filesystem::weakly_canonical(a, ea);
    const std::filesystem::path pb = std::filesystem::weakly_canonical(b, eb);
    return !ea && !eb && pa == pb;
}

output_file::output_file(const std::string& path) : final_path(path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        failure = "'" + path + "' is a directory";
        return;
    }
    // Write beside the file a symbolic link points to, and rename onto that file.
    if (fs::exists(path, ec)) {
        const fs::path target = fs::canonical(path, ec);
        if (!ec) final_path = target.string();
    }
    const fs::path final_name(final_path);
    const fs::path directory = final_name.has_parent_path() ? final_name.parent_path() : fs::path(".");
    std::string temporary_name(1, '.');
    temporary_name += final_name.filename().string();
    temporary_name += ".XXXXXX";
    temporary_path = (directory / temporary_name).string();
    descriptor = mkstemp(temporary_path.data());
    if (descriptor < 0) {
        failure = "cannot write '" + path + "': " + errno_text();
        return;
    }
    slot = register_temporary(temporary_path);
}

output_file::~output_file() {
    if (descriptor >= 0) {
        close(descriptor);
        unlink(temporary_path.c_str());
    }
    unregister_temporary(slot);
}

bool output_file::commit() {
    // The final file keeps its permissions; a new file gets the usual ones (0666 less the umask)
    // instead of the private ones of a temporary file.
    struct stat existing{};
    mode_t mode = 0;
    if (stat(final_path.c_str(), &existing) == 0) {
        mode = existing.st_mode & 07777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    if (fchmod(descriptor, mode) != 0 || fsync(descriptor) != 0) {
        failure = "writing '" + final_path + "' failed: " + errno_text();
        return false;
    }
    const int closed = close(descriptor);
    descriptor = -1;
    if (closed != 0 || std::rename(temporary_path.c_str(), final_path.c_str()) != 0) {
        failure = "writing '" + final_path + "' failed: " + errno_text();
        unlink(temporary_path.c_str());
        return false;
    }
    unregister_temporary(slot);
    slot = -1;
    return true;
}
