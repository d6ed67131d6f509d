#include "file_writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "error_text.hpp"
#include "interrupt.hpp"

namespace molvex {

namespace {

constexpr std::size_t BUFFER_SIZE = 1 << 20;

}  // namespace

FileWriter::FileWriter(int fd, std::string name, std::vector<HashTap> taps)
    : fd_(fd), name_(std::move(name)), taps_(std::move(taps)) {
    buffer_.reserve(BUFFER_SIZE);
}

bool FileWriter::put(const void* bytes, std::size_t count, std::string* err) {
    if (count == 0) return true;  // `bytes` may then be null
    const auto* data = static_cast<const unsigned char*>(bytes);
    written_ += count;
    if (buffer_.size() + count > BUFFER_SIZE) {
        if (!flush(err)) return false;
        if (count >= BUFFER_SIZE) return write_out(data, count, err);
    }
    buffer_.insert(buffer_.end(), data, data + count);
    return true;
}

bool FileWriter::put_zeros(std::size_t count, std::string* err) {
    static constexpr unsigned char ZEROS[4096] = {};
    while (count > 0) {
        std::size_t part = count < sizeof ZEROS ? count : sizeof ZEROS;
        if (!put(ZEROS, part, err)) return false;
        count -= part;
    }
    return true;
}

bool FileWriter::flush(std::string* err) {
    bool ok = write_out(buffer_.data(), buffer_.size(), err);
    buffer_.clear();
    return ok;
}

bool FileWriter::write_out(const unsigned char* data, std::size_t count, std::string* err) {
    const std::uint64_t chunk_begin = written_out_;
    written_out_ += count;
    for (const HashTap& tap : taps_) {
        const std::uint64_t begin = std::max(tap.begin, chunk_begin);
        const std::uint64_t end = std::min(tap.end, written_out_);
        if (begin < end) tap.update({data + (begin - chunk_begin), static_cast<std::size_t>(end - begin)});
    }
    while (count > 0) {
        ssize_t n = ::write(fd_, data, count);
        if (n < 0) {
            if (errno == EINTR && !pending_interrupt()) continue;
            *err =
                pending_interrupt() ? "interrupted" : with_errno("cannot write " + quote_path(name_), errno);
            return false;
        }
        data += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace molvex
