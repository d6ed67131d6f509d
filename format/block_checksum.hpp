// The checksums of a payload's blocks, which a launcher checks before it
// uses a block's bytes: the one definition of the table's format and of the
// hash, for the launcher and molvex-pack alike.
//
// The payload's stream (payload_format.hpp: the stored payload itself, or
// what a compressed payload decodes to) is cut into blocks of the block
// size that the record gives (MOLVEX_RECORD_CHECK_BLOCK_OFFSET,
// payload_symbols.h), the last one shorter. The table holds, for each block
// in stream order, the XXH3-64 of its bytes as an 8-byte little-endian
// number, and follows the payload's entry list (or the payload, in per-run
// mode) in the payload's segment. A compressed payload's blocks are its
// stream blocks, so their size is the table's.
//
// XXH3 because it runs at memory speed (tens of GB/s), so checking every
// byte of a start costs a few percent of writing it, and because it is
// used header-only, inlined: the launcher still needs nothing but the C
// library at run time. It guards against damage, not against an attacker,
// who could as well change the table; the SHA-256 digest in the record is
// what --verify compares.
#pragma once

#include <cstddef>
#include <cstdint>

#ifndef XXH_INLINE_ALL
#define XXH_INLINE_ALL
#endif
#include <xxhash.h>

// The block size that molvex-pack writes: a compressed payload's block
// size, so that a block is checked where it is decoded, and small enough
// that a block hashed just before it is written is still in the cache.
inline constexpr std::uint32_t CHECK_BLOCK_SIZE = 1u << 20;
inline constexpr std::size_t CHECKSUM_FIELD = 8;

inline std::uint64_t block_checksum(const unsigned char* bytes, std::size_t size) {
    return XXH3_64bits(bytes, size);
}

// The same in AVX2 code, for the launcher on processors that have it
// (block_checksum_avx2.cpp; molvex-pack links it not).
std::uint64_t block_checksum_avx2(const unsigned char* bytes, std::size_t size);

inline constexpr std::uint64_t check_block_count(std::uint64_t stream_size, std::uint32_t block_size) {
    return stream_size / block_size + (stream_size % block_size != 0 ? 1 : 0);
}

// The table's byte count for a stream of `stream_size` bytes, or 0 where
// the block size is 0 (no table).
inline constexpr std::uint64_t checksum_table_bytes(std::uint64_t stream_size, std::uint32_t block_size) {
    return block_size == 0 ? 0 : check_block_count(stream_size, block_size) * CHECKSUM_FIELD;
}
