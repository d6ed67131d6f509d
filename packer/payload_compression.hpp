// Compressed payloads (compressed_format.hpp): making one from a payload,
// and decoding one back for inspection.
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

/// The stream of a compressed payload, decoded whole into memory.
class DecodedPayload {
public:
    /// Decodes `payload`; fails, naming the damage, on an inconsistent
    /// header or block table and on a block that does not decode.
    bool decode(std::span<const unsigned char> payload, std::string* err);
    std::span<const unsigned char> bytes() const { return {data_.get(), size_}; }
    std::uint64_t block_count() const { return block_count_; }

private:
    std::unique_ptr<unsigned char[]> data_;
    std::size_t size_ = 0;
    std::uint64_t block_count_ = 0;
};

/// The number of threads that --compress uses without --threads: one per
/// processor this process may run on.
unsigned default_compression_threads();

}  // namespace molvex
