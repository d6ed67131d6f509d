/*
 * Maps a whole regular file read-only and unmaps it on destruction; open() gets a descriptor and
 * leaves the checks and the mapping to map().
 */
#include "mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "error_text.hpp"

namespace molvex {

MappedFile::~MappedFile() {
    if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
}

bool MappedFile::open(const std::filesystem::path& path, std::string* err) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before map() could
    // refuse it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *err = with_errno("cannot read " + quote_path(path), errno);
        return false;
    }
    // A mapping outlives the descriptor it was made from, so fd can be closed right after this.
    bool mapped = map(fd, path, err);
    ::close(fd);
    return mapped;
}

bool MappedFile::map(int fd, const std::filesystem::path& name, std::string* err) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        *err = with_errno("cannot examine " + quote_path(name), errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *err = quote_path(name) + " is not a regular file";
        return false;
    }
    size_ = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file leaves data_ null and still counts as
    // success.
    if (size_ > 0) {
        void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped == MAP_FAILED) {
            *err = with_errno("cannot read " + quote_path(name), errno);
            size_ = 0;
            return false;
        }
        data_ = static_cast<const unsigned char*>(mapped);
    }
    return true;
}

}  // namespace molvex
