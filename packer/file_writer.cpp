#include "file_writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "error_text.hpp"
#include "interrupt.hpp"

namespace molvex {

namespace {

// The bytes of the file at [offset, offset + size), as far as they fall in
// the tap's range.
void feed(const HashTap& tap, const unsigned char* data, std::size_t size, std::uint64_t offset) {
    const std::uint64_t begin = std::max(tap.begin, offset);
    const std::uint64_t end = std::min(tap.end, offset + size);
    if (begin < end) tap.update({data + (begin - offset), static_cast<std::size_t>(end - begin)});
}

}  // namespace

/// A thread per tap, each taking the pieces that the writer publishes in
/// order. Piece n lies in buffer n % depth; the writer fills that buffer
/// again only once every tap has taken piece n.
class FileWriter::TapThreads {
public:
    /// Starts the threads; throws std::system_error where one cannot start.
    TapThreads(std::span<const HashTap> taps, std::size_t depth)
        : taps_(taps), ring_(depth), taken_(taps.size()) {
        // The threads keep the termination signals blocked, so that those
        // reach the writing thread (interrupt.hpp).
        InterruptsBlocked blocked;
        threads_.reserve(taps.size());
        for (std::size_t tap = 0; tap < taps.size(); ++tap) {
            threads_.emplace_back([this, tap](const std::stop_token& stop) { run(stop, tap); });
        }
    }
    TapThreads(const TapThreads&) = delete;
    TapThreads& operator=(const TapThreads&) = delete;
    // threads_, the last member, goes first: each thread is asked to stop,
    // wakes and is joined before what it uses goes.

    /// Hands the taps the bytes at `data`, which stay untouched until
    /// wait_taken(n + 1) has returned for this piece n.
    void publish(const unsigned char* data, std::size_t size, std::uint64_t offset) {
        {
            std::lock_guard lock(mutex_);
            ring_[published_ % ring_.size()] = {data, size, offset};
            ++published_;
        }
        published_changed_.notify_all();
    }

    /// The number of pieces published so far.
    std::uint64_t published() const { return published_; }

    /// Waits until every tap has taken the first `count` pieces.
    void wait_taken(std::uint64_t count) {
        std::unique_lock lock(mutex_);
        taken_changed_.wait(lock, [&] { return std::ranges::min(taken_) >= count; });
    }

private:
    struct Piece {
        const unsigned char* data = nullptr;
        std::size_t size = 0;
        std::uint64_t offset = 0;
    };

    void run(const std::stop_token& stop, std::size_t tap) {
        for (std::uint64_t next = 0; !stop.stop_requested(); ++next) {
            Piece piece;
            {
                std::unique_lock lock(mutex_);
                if (!published_changed_.wait(lock, stop, [&] { return published_ > next; })) return;
                piece = ring_[next % ring_.size()];
            }
            feed(taps_[tap], piece.data, piece.size, piece.offset);
            {
                std::lock_guard lock(mutex_);
                taken_[tap] = next + 1;
            }
            taken_changed_.notify_all();
        }
    }

    std::span<const HashTap> taps_;
    std::mutex mutex_;
    std::condition_variable_any published_changed_;
    std::condition_variable_any taken_changed_;
    std::vector<Piece> ring_;
    std::uint64_t published_ = 0;       // written by the writer alone
    std::vector<std::uint64_t> taken_;  // per tap
    std::vector<std::jthread> threads_;
};

FileWriter::FileWriter(int fd, std::string name, std::vector<HashTap> taps)
    : fd_(fd), name_(std::move(name)), taps_(std::move(taps)) {
    if (!taps_.empty()) {
        try {
            threads_ = std::make_unique<TapThreads>(taps_, TAPPED_BUFFERS);
            buffer_count_ = TAPPED_BUFFERS;
        } catch (const std::system_error&) {
            // Out of threads (a process limit): the taps run here instead.
        }
    }
    buffers_ = std::make_unique_for_overwrite<unsigned char[]>(buffer_count_ * BUFFER_SIZE);
}

FileWriter::~FileWriter() { threads_.reset(); }

bool FileWriter::put(const void* bytes, std::size_t count, std::string* err) {
    if (count == 0) return true;  // `bytes` may then be null
    const auto* data = static_cast<const unsigned char*>(bytes);
    written_ += count;
    // Without taps' threads nothing else reads the buffer, and a large
    // write goes out from where it is, uncopied.
    if (!threads_ && fill_ + count > BUFFER_SIZE) {
        if (!write_buffer(err)) return false;
        if (count >= BUFFER_SIZE) {
            for (const HashTap& tap : taps_) feed(tap, data, count, written_out_);
            written_out_ += count;
            return write_out(data, count, err);
        }
    }
    while (count > 0) {
        const std::size_t take = std::min(count, BUFFER_SIZE - fill_);
        std::memcpy(buffer() + fill_, data, take);
        fill_ += take;
        data += take;
        count -= take;
        if (fill_ == BUFFER_SIZE && !write_buffer(err)) return false;
    }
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

std::span<unsigned char> FileWriter::room() { return {buffer() + fill_, BUFFER_SIZE - fill_}; }

bool FileWriter::commit(std::size_t count, std::string* err) {
    fill_ += count;
    written_ += count;
    return fill_ < BUFFER_SIZE || write_buffer(err);
}

bool FileWriter::flush(std::string* err) {
    if (!write_buffer(err)) return false;
    if (threads_) threads_->wait_taken(threads_->published());
    return true;
}

bool FileWriter::write_buffer(std::string* err) {
    if (fill_ == 0) return true;
    const unsigned char* data = buffer();
    const std::size_t count = fill_;
    const std::uint64_t offset = written_out_;
    written_out_ += count;
    fill_ = 0;
    if (!threads_) {
        for (const HashTap& tap : taps_) feed(tap, data, count, offset);
        return write_out(data, count, err);
    }
    // The taps hash the buffer while it is written out; the next buffer
    // is filled once they are done with what it held before.
    threads_->publish(data, count, offset);
    const bool written = write_out(data, count, err);
    current_ = (current_ + 1) % buffer_count_;
    const std::uint64_t next = threads_->published();
    if (next >= buffer_count_) threads_->wait_taken(next - buffer_count_ + 1);
    return written;
}

bool FileWriter::write_out(const unsigned char* data, std::size_t count, std::string* err) {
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
