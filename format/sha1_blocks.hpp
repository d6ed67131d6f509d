// SHA-1 (FIPS 180-4), for the build id of packed executables, which
// molvex-pack writes and both it and the launcher check: the block
// functions (portable, and with the processor's SHA extensions) and an
// incremental hash over plain arrays, so that the launcher can use them.
// SHA-1 names content here, as a linker's build id does; nothing relies on
// it against deliberate changes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hash_stream.hpp"

inline constexpr std::size_t SHA1_BLOCK_SIZE = 64;
inline constexpr std::size_t SHA1_DIGEST_SIZE = 20;
inline constexpr std::uint32_t SHA1_INITIAL_STATE[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476,
                                                        0xC3D2E1F0};

// Advance state by count blocks of SHA1_BLOCK_SIZE bytes at data.
void sha1_blocks_portable(std::uint32_t* state, const unsigned char* data, std::size_t count);
// The same with the SHA extensions; only where cpu_has_sha_extensions()
// (sha256_blocks.hpp).
void sha1_blocks_sha_ni(std::uint32_t* state, const unsigned char* data, std::size_t count);

// Begins a SHA-1 with the fastest block function.
void sha1_start(HashStream* hash);
