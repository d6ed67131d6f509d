// Buffered writing to a file descriptor, with an optional running hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sha1.hpp"

namespace molvex {

/// Collects small writes into large ones, so that a payload of many small
/// entries does not cost several system calls per entry; counts every byte
/// and, given a hash, feeds it every byte in order. A termination signal
/// (interrupt.hpp) makes a blocked write fail with "interrupted".
class FileWriter {
public:
    /// Writes to `fd`; `name` names the file in messages.
    FileWriter(int fd, std::string name, Sha1* hash = nullptr);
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
    Sha1* hash_;
    std::vector<unsigned char> buffer_;
    std::uint64_t written_ = 0;
};

}  // namespace molvex
