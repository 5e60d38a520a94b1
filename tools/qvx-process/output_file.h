#pragma once
// Output files written safely: each is written to a temporary file in the directory of its final name
// and renamed onto that name only once it is complete, so a failed or interrupted run leaves the old
// file (or none) in place, never a half-written one.
#include <string>

// True when the two paths name one file: the same device and inode when both exist (so another
// spelling of the path, a hard link or a symbolic link all count), otherwise the same normalised path.
bool same_file(const std::string& a, const std::string& b);

class output_file {
public:
    // Creates the temporary file beside `path` (beside the file a symbolic link points to, so the
    // link survives). On failure `ok()` is false and `error()` says why.
    explicit output_file(const std::string& path);
    // Removes the temporary file unless `commit` has renamed it into place.
    ~output_file();
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    bool ok() const { return descriptor >= 0; }
    const std::string& error() const { return failure; }
    // The temporary file's descriptor, open for writing; it stays owned by this object.
    int fd() const { return descriptor; }

    // Flushes the file to disk, gives it the final file's permissions (or the usual ones for a new
    // file) and renames it onto the final name. On failure returns false with a reason in `error()`.
    bool commit();

private:
    std::string final_path;
    std::string temporary_path;
    std::string failure;
    int descriptor = -1;
    int slot = -1;  // its entry in the list of temporary files removed on a fatal signal
};
