// Buffered writing to a file descriptor, with optional running hashes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace molvex {

/// Takes the bytes that land in the range [begin, end) of the file, in
/// order, as they are written out: a hash's update, typically. It runs on a
/// thread of its own (see FileWriter), so it may touch nothing that the
/// writing thread uses until FileWriter::flush has returned.
struct HashTap {
    std::function<void(std::span<const unsigned char>)> update;
    std::uint64_t begin = 0;
    std::uint64_t end = std::numeric_limits<std::uint64_t>::max();
};

/// Collects small writes into large ones, so that a payload of many small
/// entries does not cost several system calls per entry; counts every byte
/// and feeds each tap the bytes of its range. A termination signal
/// (interrupt.hpp) makes a blocked write fail with "interrupted".
///
/// With taps, the bytes go through a few buffers in turn: a full one is
/// handed to the taps, each running on a thread of its own, and written out
/// meanwhile, and it is filled again once every tap is done with it. The
/// hashing thus runs beside the reading and writing, each tap sees the
/// bytes in the file's order whatever the pieces, and the memory stays
/// that of the buffers whatever the file's size. Where no thread can be
/// started, the taps run on the writing thread, each buffer before it is
/// written out.
class FileWriter {
public:
    /// The size of each buffer.
    static constexpr std::size_t BUFFER_SIZE = std::size_t{1} << 20;
    /// How many buffers a writer with taps fills in turn: one being filled,
    /// the rest being hashed.
    static constexpr std::size_t TAPPED_BUFFERS = 4;

    /// Writes to `fd`; `name` names the file in messages.
    FileWriter(int fd, std::string name, std::vector<HashTap> taps = {});
    /// Stops and joins the taps' threads, done or not.
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    bool put(const void* bytes, std::size_t count, std::string* err);
    /// `count` zero bytes.
    bool put_zeros(std::size_t count, std::string* err);
    /// The free part of the buffer, never empty: the next bytes may be read
    /// straight into it, then claimed with commit().
    std::span<unsigned char> room();
    /// Takes the first `count` bytes of room() as the next bytes to write.
    bool commit(std::size_t count, std::string* err);
    /// Writes out what is buffered; with taps, also waits until every tap
    /// has seen every byte written, so that their results may be read.
    bool flush(std::string* err);
    /// Bytes given to put so far, whether written out or buffered.
    std::uint64_t written() const { return written_; }

    class TapThreads;

private:
    unsigned char* buffer() { return buffers_.get() + current_ * BUFFER_SIZE; }
    // Writes out the buffer, hands it to the taps and moves on to the next.
    bool write_buffer(std::string* err);
    bool write_out(const unsigned char* data, std::size_t count, std::string* err);

    int fd_;
    std::string name_;
    std::vector<HashTap> taps_;
    std::size_t buffer_count_ = 1;
    std::unique_ptr<unsigned char[]> buffers_;
    std::size_t current_ = 0;
    std::size_t fill_ = 0;
    std::uint64_t written_ = 0;
    // Bytes handed to write_out so far: the file offset of its next chunk.
    std::uint64_t written_out_ = 0;
    // Absent without taps, or where no thread could be started.
    std::unique_ptr<TapThreads> threads_;
};

}  // namespace molvex
