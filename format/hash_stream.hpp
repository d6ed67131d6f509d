// What SHA-1 and SHA-256 share (FIPS 180-4), over plain arrays so that the
// launcher can use it: a state of 32-bit words that a block function
// advances 64 bytes at a time, the buffering of pieces that do not end on
// a block, the padding with the message's length in bits, and the state
// written out big-endian as the digest. sha1_start (sha1_blocks.hpp) and
// sha256_start (sha256_blocks.hpp) begin one. molvex-pack's classes do the
// same through packer/block_hash.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t HASH_BLOCK_SIZE = 64;

struct HashStream {
    std::uint32_t state[8];
    std::size_t words;  // of state: 5 for SHA-1, 8 for SHA-256
    unsigned char pending[HASH_BLOCK_SIZE];
    std::size_t pending_size;
    std::uint64_t total;
    void (*blocks)(std::uint32_t* state, const unsigned char* data, std::size_t count);
};

void hash_stream_update(HashStream* hash, const unsigned char* bytes, std::size_t size);
// The digest (4 * words bytes) of everything given; the hash is spent.
void hash_stream_finish(HashStream* hash, unsigned char* digest);
