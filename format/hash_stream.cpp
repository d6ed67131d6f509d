/*
 * Cuts input of any length into whole blocks for the stream's own block function and pads the end.
 * Between calls, pending holds less than one block, which the next update fills up first and
 * finish pads; total supplies the length field. Finishing changes the state, so a stream must be
 * started again before reuse.
 */
#include "hash_stream.hpp"

#include <cstring>

void hash_stream_update(HashStream* hash, const unsigned char* bytes, std::size_t size) {
    hash->total += size;
    if (hash->pending_size > 0) {
        std::size_t take = HASH_BLOCK_SIZE - hash->pending_size;
        if (take > size) take = size;
        std::memcpy(hash->pending + hash->pending_size, bytes, take);
        hash->pending_size += take;
        bytes += take;
        size -= take;
        if (hash->pending_size < HASH_BLOCK_SIZE) return;
        hash->blocks(hash->state, hash->pending, 1);
        hash->pending_size = 0;
    }
    // Whole blocks are hashed straight from the caller's memory; only the remainder is copied.
    hash->blocks(hash->state, bytes, size / HASH_BLOCK_SIZE);
    bytes += size / HASH_BLOCK_SIZE * HASH_BLOCK_SIZE;
    hash->pending_size = size % HASH_BLOCK_SIZE;
    if (hash->pending_size > 0) std::memcpy(hash->pending, bytes, hash->pending_size);
}

void hash_stream_finish(HashStream* hash, unsigned char* digest) {
    // The rest, the 0x80 byte and the length in bits, in one or two blocks.
    unsigned char last[2 * HASH_BLOCK_SIZE] = {};
    std::memcpy(last, hash->pending, hash->pending_size);
    last[hash->pending_size] = 0x80;
    // With 64-byte blocks, 55 pending bytes fit in one (55 + 1 + 8 = 64), while 56 need a second.
    const std::size_t last_size =
        hash->pending_size + 1 + 8 <= HASH_BLOCK_SIZE ? HASH_BLOCK_SIZE : 2 * HASH_BLOCK_SIZE;
    const std::uint64_t bits = hash->total * 8;
    // The length is big-endian, its lowest byte last.
    for (int i = 0; i < 8; ++i) last[last_size - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    hash->blocks(hash->state, last, last_size / HASH_BLOCK_SIZE);
    for (std::size_t i = 0; i < hash->words; ++i) {
        for (int byte = 0; byte < 4; ++byte)
            digest[4 * i + byte] = static_cast<unsigned char>(hash->state[i] >> (24 - 8 * byte));
    }
}
