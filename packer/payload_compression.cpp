/*
 * Turns a payload stream into independently compressed blocks, and reads such a payload back.
 * compress() works in rounds: threads fill one BlockFrame per block, then the calling thread
 * appends the frames to a scratch file and records each block's size and checksum in memory.
 * write() later puts out header, table and blocks, taking uncompressed blocks from the original
 * stream, which must stay valid until then. StreamReader walks the same layout with open() and
 * then next(), which hands out one block per call, or a stored payload in one piece.
 */
#include "payload_compression.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "block_checksum.hpp"
#include "compressed_format.hpp"
#include "error_text.hpp"
#include "interrupt.hpp"
#include "payload_symbols.h"
#include "zstd_block.hpp"

namespace molvex {

namespace {

// Blocks compressed per round: enough to keep every thread busy, few
// enough that the frames waiting to be written stay small.
constexpr std::size_t BLOCKS_PER_THREAD_AND_ROUND = 4;

struct ContextFree {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
using CompressionContext = std::unique_ptr<ZSTD_CCtx, ContextFree>;

// One block's result: its frame, or nothing where compressing did not pay.
struct BlockFrame {
    std::vector<unsigned char> bytes;
    // Set by a worker and looked at by the calling thread once the round is joined, so a failure
    // in a thread reaches compress()'s caller.
    std::string error;
    // Of the block's stream bytes, for the checksum table.
    std::uint64_t checksum = 0;
};

// Returns null when zstd cannot allocate a context, which the caller has to check. The parameters
// stay set from frame to frame, so one context serves many blocks.
CompressionContext compression_context(int level) {
    CompressionContext context(ZSTD_createCCtx());
    if (!context) return context;
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 1);
    return context;
}

// Leaves one of three results: a frame, an error, or neither, which means the block is to be
// stored as it is. The checksum is taken from the uncompressed bytes, so it is there in the stored
// case too.
void compress_block(ZSTD_CCtx* context, std::span<const unsigned char> block, BlockFrame* frame) {
    frame->checksum = block_checksum(block.data(), block.size());
    // With ZSTD_compressBound() bytes of room, compression cannot fail because the output is too
    // small.
    frame->bytes.resize(ZSTD_compressBound(block.size()));
    std::size_t size =
        ZSTD_compress2(context, frame->bytes.data(), frame->bytes.size(), block.data(), block.size());
    if (ZSTD_isError(size)) {
        frame->error = std::string("zstd: ") + ZSTD_getErrorName(size);
        // A failed block now looks as empty as a stored one, so `error` has to be tested before
        // `bytes`.
        frame->bytes.clear();
        return;
    }
    frame->bytes.resize(size);
    if (!compression_pays(block.size(), size)) frame->bytes.clear();
}

}  // namespace

ScratchFile::~ScratchFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool ScratchFile::create(const std::filesystem::path& dir, std::string* err) {
    fd_ = ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0) return true;
    // A file system without unnamed files: a named one, unlinked at once.
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkostemp writes the chosen name into this string, so the
    // unlink below removes the right file, which then lives on until the descriptor is closed.
    std::string name = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/molvex-pack-XXXXXX";
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) {
        *err = with_errno("cannot create a scratch file in " + quote_path(dir) + " or " + in_quotes(name),
                          errno);
        return false;
    }
    ::unlink(name.c_str());
    return true;
}

bool CompressedPayload::compress(std::span<const unsigned char> stream, const CompressionSettings& settings,
                                 const std::filesystem::path& scratch_dir, Progress* progress,
                                 std::string* err) {
    // Only the span is kept: the caller's bytes must outlive this object's last write().
    stream_ = stream;
    if (!frames_.create(scratch_dir, err)) return false;
    const std::uint64_t count = compressed_block_count(stream.size(), COMPRESSED_BLOCK_SIZE);
    table_.assign(count, 0);
    checksums_.assign(count * CHECKSUM_FIELD, 0);
    const unsigned threads = settings.threads > 0 ? settings.threads : 1;
    // A zstd context must not be used by two threads at once, so each thread gets its own, reused
    // over the rounds.
    std::vector<CompressionContext> contexts;
    for (unsigned i = 0; i < threads; ++i) {
        contexts.push_back(compression_context(settings.level));
        if (!contexts.back()) {
            *err = "cannot set up the compressor: out of memory";
            return false;
        }
    }
    if (progress) progress->start_bytes("compressing the payload", stream.size());
    auto block_of = [&](std::uint64_t index) {
        return stream.subspan(index * COMPRESSED_BLOCK_SIZE,
                              compressed_block_stream_bytes(stream.size(), COMPRESSED_BLOCK_SIZE, index));
    };
    // With 8 threads a round is 32 blocks, so 70 blocks take rounds starting at 0, 32 and 64, the
    // last with 6 blocks.
    const std::uint64_t round = std::uint64_t{threads} * BLOCKS_PER_THREAD_AND_ROUND;
    FileWriter frames_out(frames_.fd(), "a scratch file");
    for (std::uint64_t first = 0; first < count; first += round) {
        // Checked once per round, so an interrupt takes effect after the blocks in progress are
        // done and written.
        if (pending_interrupt()) {
            *err = "interrupted";
            return false;
        }
        const std::uint64_t end = std::min(count, first + round);
        std::vector<BlockFrame> frames(end - first);
        // Each fetch claims one index for one thread, so threads write to different elements of
        // `frames` and need no lock. The counter may run past `end`; a thread that draws such an
        // index just stops.
        std::atomic<std::uint64_t> next{first};
        auto work = [&](ZSTD_CCtx* context) {
            for (std::uint64_t index = next++; index < end; index = next++) {
                compress_block(context, block_of(index), &frames[index - first]);
            }
        };
        std::vector<std::jthread> workers;
        // Starts at 1 because the calling thread does the work of thread 0. In a last round of 3
        // blocks with 8 threads, only 2 workers start.
        for (unsigned i = 1; i < threads && i < end - first; ++i)
            workers.emplace_back(work, contexts[i].get());
        work(contexts[0].get());
        // The frames are read without a lock below, so the workers must have finished by here, not
        // merely at the end of the scope.
        workers.clear();  // joins
        // Frames are appended in block order whatever order they were finished in, since write()
        // finds them by adding up their sizes.
        for (std::uint64_t index = first; index < end; ++index) {
            const BlockFrame& frame = frames[index - first];
            if (!frame.error.empty()) {
                *err = frame.error;
                return false;
            }
            const std::span<const unsigned char> block = block_of(index);
            write_le64(checksums_.data() + index * CHECKSUM_FIELD, frame.checksum);
            if (frame.bytes.empty()) {
                // A stored block is not copied to the scratch file, so its size is added here and
                // not through frames_out.written().
                table_[index] = COMPRESSED_BLOCK_STORED | static_cast<std::uint32_t>(block.size());
                size_ += block.size();
            } else {
                if (!frames_out.put(frame.bytes.data(), frame.bytes.size(), err)) return false;
                table_[index] = static_cast<std::uint32_t>(frame.bytes.size());
            }
            if (progress) progress->advance(block.size());
        }
    }
    // For one stored block of 100 bytes and one frame of 40, the total is the header, two table
    // fields and 140 bytes. It has to equal what write() puts out, because
    // write_packed_executable() rejects any other length.
    size_ += COMPRESSED_TABLE_OFFSET + count * COMPRESSED_TABLE_FIELD + frames_out.written();
    // The flush comes first because buffered frames would otherwise be missing from the mapping.
    return frames_out.flush(err) && frames_.map(err);
}

bool CompressedPayload::write(FileWriter* out, std::string* err) const {
    unsigned char header[COMPRESSED_TABLE_OFFSET];
    std::copy(std::begin(COMPRESSED_HEADER), std::end(COMPRESSED_HEADER), header);
    write_le32(header + COMPRESSED_BLOCK_SIZE_OFFSET, COMPRESSED_BLOCK_SIZE);
    write_le64(header + COMPRESSED_STREAM_SIZE_OFFSET, stream_.size());
    if (!out->put(header, sizeof header, err)) return false;
    for (std::uint32_t field : table_) {
        unsigned char bytes[COMPRESSED_TABLE_FIELD];
        write_le32(bytes, field);
        if (!out->put(bytes, sizeof bytes, err)) return false;
    }
    const std::span<const unsigned char> frames = frames_.bytes();
    std::uint64_t frame_offset = 0;
    // frame_offset moves only for compressed blocks. With a frame of 40 bytes, a stored block and
    // another frame, the second frame is read at 40, while the stored block comes from the stream
    // at one block size.
    for (std::size_t index = 0; index < table_.size(); ++index) {
        const std::uint32_t count = table_[index] & COMPRESSED_BLOCK_COUNT_MASK;
        const unsigned char* bytes = nullptr;
        if (table_[index] & COMPRESSED_BLOCK_STORED) {
            bytes = stream_.data() + index * std::uint64_t{COMPRESSED_BLOCK_SIZE};
        } else {
            bytes = frames.data() + frame_offset;
            frame_offset += count;
        }
        if (!out->put(bytes, count, err)) return false;
    }
    return true;
}

StreamReader::StreamReader() = default;

// ZSTD_freeDCtx accepts null, which is what context_ is when no compressed payload was opened.
StreamReader::~StreamReader() { ZSTD_freeDCtx(context_); }

// Keeps a view of `payload`, which must stay valid while next() is used. A reader can be opened
// again: the positions are reset and the decoder context is kept.
bool StreamReader::open(std::span<const unsigned char> payload, std::uint32_t encoding, std::string* err) {
    payload_ = payload;
    compressed_ = encoding != MOLVEX_ENCODING_STORED;
    stored_read_ = false;
    if (!compressed_) {
        stream_size_ = payload.size();
        return true;
    }
    // The layout is checked before any header field is used, since next() computes its offsets
    // from them.
    if (const char* problem = compressed_layout_problem(payload.data(), payload.size())) {
        *err = problem;
        return false;
    }
    block_size_ = read_le32(payload.data() + COMPRESSED_BLOCK_SIZE_OFFSET);
    stream_size_ = read_le64(payload.data() + COMPRESSED_STREAM_SIZE_OFFSET);
    block_count_ = compressed_block_count(stream_size_, block_size_);
    next_block_ = 0;
    next_stored_ = payload.data() + COMPRESSED_TABLE_OFFSET + block_count_ * COMPRESSED_TABLE_FIELD;
    if (context_ == nullptr) context_ = ZSTD_createDCtx();
    if (context_ == nullptr) {
        *err = "cannot set up the decoder: out of memory";
        return false;
    }
    return true;
}

// An empty piece with a true result means the end of the stream. A decoded piece points into
// block_ and is overwritten by a later call, so callers must use it before asking for more.
bool StreamReader::next(std::span<const unsigned char>* piece, std::string* err) {
    if (!compressed_) {
        *piece = stored_read_ ? std::span<const unsigned char>() : payload_;
        stored_read_ = true;
        return true;
    }
    if (next_block_ == block_count_) {
        *piece = {};
        return true;
    }
    const std::uint64_t index = next_block_++;
    const std::uint32_t field =
        read_le32(payload_.data() + COMPRESSED_TABLE_OFFSET + index * COMPRESSED_TABLE_FIELD);
    const std::uint32_t bytes = compressed_block_stream_bytes(stream_size_, block_size_, index);
    const unsigned char* stored = next_stored_;
    // Here stored blocks and frames lie one after the other, so the position advances by the
    // table's count for both.
    next_stored_ += field & COMPRESSED_BLOCK_COUNT_MASK;
    // A stored block is read in place.
    if (field & COMPRESSED_BLOCK_STORED) {
        *piece = {stored, bytes};
        return true;
    }
    // Grows to a full block at once, so a short block does not cause another resize later.
    if (block_.size() < bytes) block_.resize(block_size_);
    if (const char* why = read_compressed_block(context_, field, stored, block_.data(), bytes)) {
        *err = "block " + std::to_string(index + 1) + " of " + std::to_string(block_count_) +
               " does not decode (" + why + ")";
        return false;
    }
    *piece = {block_.data(), bytes};
    return true;
}

// Continues from wherever next() stopped and discards the pieces; reading to the end shows whether
// the remaining blocks decode.
bool StreamReader::check_rest(std::string* err) {
    std::span<const unsigned char> piece;
    do {
        if (!next(&piece, err)) return false;
    } while (!piece.empty());
    return true;
}

// Prefers the CPUs this process may run on: pinned to 2 of 16, it gets 2 threads. If that query
// fails, the hardware count is used, and 1 where even that is unknown and given as 0.
unsigned default_compression_threads() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
    unsigned count = std::thread::hardware_concurrency();
    return count > 0 ? count : 1;
}

}  // namespace molvex
