// Files that the packer writes: outputs that appear under their final name
// only once they are complete.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace molvex {

/// An output that replaces `target` only when it is complete. It is written
/// under a unique temporary name beside the target, in the same directory so
/// that commit() can rename it over the target atomically; until then the
/// target is untouched, and a pending output that is never committed is
/// removed. A failed or interrupted run therefore never leaves a half-written
/// file under the target's name.
class PendingOutput {
public:
    explicit PendingOutput(std::filesystem::path target) : target_(std::move(target)) {}
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;
    ~PendingOutput();

    /// Creates the temporary file, open for writing through fd().
    bool create(std::string* err);
    int fd() const { return fd_; }
    /// The temporary name; another program may write the file there anew.
    const std::filesystem::path& path() const { return path_; }
    /// Gives the file exactly `mode`, whatever the umask, and renames it
    /// over the target.
    bool commit(mode_t mode, std::string* err);

private:
    std::filesystem::path target_;
    std::filesystem::path path_;
    int fd_ = -1;
    bool committed_ = false;
};

/// The mode of a new ordinary file: 0666 less the process umask.
mode_t default_file_mode();

}  // namespace molvex
