#include "output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "error_text.hpp"

namespace molvex {

namespace {

// mkostemp fills in a template in place, so it has to be a writable,
// NUL-terminated buffer.
std::vector<char> template_buffer(const std::string& text) {
    return std::vector<char>(text.c_str(), text.c_str() + text.size() + 1);
}

}  // namespace

PendingOutput::~PendingOutput() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty() && !committed_) ::unlink(path_.c_str());
}

bool PendingOutput::create(std::string* err) {
    std::vector<char> name = template_buffer(target_.string() + ".partial.XXXXXX");
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        *err = with_errno("cannot create a file beside " + quote_path(target_), errno);
        return false;
    }
    fd_ = fd;
    path_ = name.data();
    return true;
}

bool PendingOutput::commit(mode_t mode, std::string* err) {
    if (fd_ >= 0) {
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            *err = with_errno("cannot write " + quote_path(path_), errno);
            return false;
        }
    }
    // chmod rather than a mode at creation, so the umask has no say.
    if (::chmod(path_.c_str(), mode) != 0) {
        *err = with_errno("cannot set the mode of " + quote_path(path_), errno);
        return false;
    }
    if (::rename(path_.c_str(), target_.c_str()) != 0) {
        *err = with_errno("cannot create " + quote_path(target_), errno);
        return false;
    }
    committed_ = true;
    return true;
}

mode_t default_file_mode() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace molvex
