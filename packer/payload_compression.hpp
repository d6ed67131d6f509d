// Compressed payloads (compressed_format.hpp): making one from a payload,
// and reading a payload's stream back for inspection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "file_writer.hpp"
#include "mapped_file.hpp"
#include "progress.hpp"

struct ZSTD_DCtx_s;
using ZSTD_DCtx = ZSTD_DCtx_s;

namespace molvex {

/// How --compress compresses.
struct CompressionSettings {
    int level = 0;  ///< COMPRESSION_MIN_LEVEL to COMPRESSION_MAX_LEVEL
    unsigned threads = 1;
};

/// A file without a name, gone once it is closed: in `dir` where its file
/// system allows that, else in the temporary directory.
class ScratchFile {
public:
    ScratchFile() = default;
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    ~ScratchFile();
    bool create(const std::filesystem::path& dir, std::string* err);
    int fd() const { return fd_; }
    /// Maps what was written so far, read-only.
    bool map(std::string* err) { return mapped_.map(fd_, "a scratch file", err); }
    std::span<const unsigned char> bytes() const { return mapped_.bytes(); }

private:
    int fd_ = -1;
    MappedFile mapped_;
};

/// A payload compressed block by block. The blocks are compressed in
/// parallel, each on its own with the same settings, so the result is the
/// same byte for byte whatever the number of threads.
class CompressedPayload {
public:
    /// Compresses `stream` (a payload of payload_format.hpp, which must stay
    /// mapped until write() is done); the frames wait in a scratch file in
    /// `scratch_dir`. `progress` counts the stream's bytes.
    bool compress(std::span<const unsigned char> stream, const CompressionSettings& settings,
                  const std::filesystem::path& scratch_dir, Progress* progress, std::string* err);
    /// The compressed payload's byte count.
    std::uint64_t size() const { return size_; }
    /// Writes the compressed payload to `out`.
    bool write(FileWriter* out, std::string* err) const;
    /// The checksum table of the stream's blocks (block_checksum.hpp),
    /// which are the compressed payload's blocks.
    const std::vector<unsigned char>& checksum_table() const { return checksums_; }

private:
    std::span<const unsigned char> stream_;
    std::vector<std::uint32_t> table_;
    std::vector<unsigned char> checksums_;
    ScratchFile frames_;
    std::uint64_t size_ = 0;
};

/// The stream of a payload (payload_format.hpp), read front to back: a
/// stored payload in place, as one piece, and a compressed one decoded a
/// block at a time into one buffer, so that reading it takes the memory of
/// a block whatever the payload's size or how far it shrank.
class StreamReader {
public:
    StreamReader();
    ~StreamReader();
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    /// Reads `payload`, stored as `encoding` (MOLVEX_ENCODING_*) says.
    /// Fails, naming the damage, on an inconsistent header or block table.
    bool open(std::span<const unsigned char> payload, std::uint32_t encoding, std::string* err);
    /// The stream's next bytes, valid until the next call; empty at its
    /// end. Fails, naming the block, on one that does not decode.
    bool next(std::span<const unsigned char>* piece, std::string* err);
    /// Decodes the blocks that were not read, so that a damaged one is
    /// found wherever reading the stream stopped.
    bool check_rest(std::string* err);
    bool compressed() const { return compressed_; }
    std::uint64_t size() const { return stream_size_; }
    std::uint64_t block_count() const { return block_count_; }

private:
    std::span<const unsigned char> payload_;
    bool compressed_ = false;
    bool stored_read_ = false;
    std::uint32_t block_size_ = 0;
    std::uint64_t stream_size_ = 0;
    std::uint64_t block_count_ = 0;
    std::uint64_t next_block_ = 0;
    const unsigned char* next_stored_ = nullptr;
    std::vector<unsigned char> block_;
    ZSTD_DCtx* context_ = nullptr;
};

/// The number of threads that --compress uses without --threads: one per
/// processor this process may run on.
unsigned default_compression_threads();

}  // namespace molvex
