// SHA-256 (FIPS 180-4), shared by the launcher, which checks its own
// payload against the digest in its record when asked to, and molvex-pack,
// which writes that digest and the content key. Plain functions over plain
// arrays, so that the launcher can use them: the block functions (portable,
// and with the processor's SHA extensions), and a digest of bytes that lie
// in memory as a whole.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hash_stream.hpp"

inline constexpr std::size_t SHA256_BLOCK_SIZE = 64;
inline constexpr std::size_t SHA256_DIGEST_SIZE = 32;
inline constexpr std::uint32_t SHA256_INITIAL_STATE[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Advance state by count blocks of SHA256_BLOCK_SIZE bytes at data.
void sha256_blocks_portable(std::uint32_t* state, const unsigned char* data, std::size_t count);
// The same with the SHA extensions; only where cpu_has_sha_extensions().
void sha256_blocks_sha_ni(std::uint32_t* state, const unsigned char* data, std::size_t count);

// Whether the processor has the SHA extensions and the SSSE3 and SSE4.1
// instructions that go with them.
bool cpu_has_sha_extensions();

// Begins a SHA-256 with the fastest block function.
void sha256_start(HashStream* hash);

// The digest of size bytes at data, with the fastest block function.
void sha256_digest(const unsigned char* data, std::uint64_t size, unsigned char* digest);
