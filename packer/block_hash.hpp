// What SHA-1 and SHA-256 share (FIPS 180-4): a state of 32-bit words that a
// block function advances 64 bytes at a time, the buffering of updates that
// do not end on a block, the padding with the message's length in bits,
// and the state written out big-endian as the digest.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace molvex {

/// Whether the processor has the SHA extensions and the SSSE3 and SSE4.1
/// instructions that go with them (Sha1 and Sha256 use them together).
bool has_sha_extensions();

/// The way blocks are hashed: the fastest this processor has, or the
/// portable one everywhere (for tests that compare the two).
enum class HashEngine { fastest, portable };

inline std::uint32_t load_be32(const unsigned char* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

template <std::size_t StateWords>
class BlockHash {
public:
    static constexpr std::size_t BLOCK_SIZE = 64;
    using Digest = std::array<unsigned char, 4 * StateWords>;
    /// Advances the state by `count` blocks at `data`.
    using BlockFunction = void (*)(std::uint32_t* state, const unsigned char* data, std::size_t count);

    BlockHash(BlockFunction blocks, const std::array<std::uint32_t, StateWords>& initial)
        : blocks_(blocks), state_(initial) {}

    void update(std::span<const unsigned char> bytes) {
        if (bytes.empty()) return;  // its data() may be null, which memcpy must not get
        total_ += bytes.size();
        const unsigned char* data = bytes.data();
        std::size_t size = bytes.size();
        if (pending_size_ > 0) {
            std::size_t take = std::min(size, BLOCK_SIZE - pending_size_);
            std::memcpy(pending_ + pending_size_, data, take);
            pending_size_ += take;
            data += take;
            size -= take;
            if (pending_size_ < BLOCK_SIZE) return;
            blocks_(state_.data(), pending_, 1);
            pending_size_ = 0;
        }
        blocks_(state_.data(), data, size / BLOCK_SIZE);
        data += size / BLOCK_SIZE * BLOCK_SIZE;
        size %= BLOCK_SIZE;
        std::memcpy(pending_, data, size);
        pending_size_ = size;
    }

    /// The digest of everything given; the object is spent afterwards.
    Digest finish() {
        const std::uint64_t bits = total_ * 8;
        unsigned char tail[2 * BLOCK_SIZE] = {};
        std::memcpy(tail, pending_, pending_size_);
        tail[pending_size_] = 0x80;
        const std::size_t tail_size = pending_size_ + 9 <= BLOCK_SIZE ? BLOCK_SIZE : 2 * BLOCK_SIZE;
        for (int i = 0; i < 8; ++i) tail[tail_size - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
        blocks_(state_.data(), tail, tail_size / BLOCK_SIZE);
        Digest digest;
        for (std::size_t i = 0; i < StateWords; ++i) {
            for (std::size_t j = 0; j < 4; ++j) {
                digest[4 * i + j] = static_cast<unsigned char>(state_[i] >> (24 - 8 * j));
            }
        }
        return digest;
    }

private:
    BlockFunction blocks_;
    std::array<std::uint32_t, StateWords> state_;
    unsigned char pending_[BLOCK_SIZE] = {};
    std::size_t pending_size_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace molvex
