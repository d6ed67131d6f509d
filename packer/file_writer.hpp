// Buffered writing to a file descriptor, with optional running hashes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace molvex {

/// Takes the bytes that land in the range [begin, end) of the file, in
/// order, as they are written out: a hash's update, typically.
struct HashTap {
    std::function<void(std::span<const unsigned char>)> update;
    std::uint64_t begin = 0;
    std::uint64_t end = std::numeric_limits<std::uint64_t>::max();
};

/// Collects small writes into large ones, so that a payload of many small
/// entries does not cost several system calls per entry; counts every byte
/// and feeds each tap the bytes of its range. A termination signal
/// (interrupt.hpp) makes a blocked write fail with "interrupted".
class FileWriter {
public:
    /// Writes to `fd`; `name` names the file in messages.
    FileWriter(int fd, std::string name, std::vector<HashTap> taps = {});
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    bool put(const void* bytes, std::size_t count, std::string* err);
    /// `count` zero bytes.
    bool put_zeros(std::size_t count, std::string* err);
    /// Writes out what is buffered.
    bool flush(std::string* err);
    /// Bytes given to put so far, whether written out or buffered.
    std::uint64_t written() const { return written_; }

private:
    bool write_out(const unsigned char* data, std::size_t count, std::string* err);

    int fd_;
    std::string name_;
    std::vector<HashTap> taps_;
    std::vector<unsigned char> buffer_;
    std::uint64_t written_ = 0;
    // Bytes handed to write_out so far: the file offset of its next chunk.
    std::uint64_t written_out_ = 0;
};

}  // namespace molvex
