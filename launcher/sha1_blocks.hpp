// SHA-1 (FIPS 180-4), for the build id of packed executables, which
// molvex-pack writes and both it and the launcher check: the block
// functions (portable, and with the processor's SHA extensions) and an
// incremental hash over plain arrays, so that the launcher can use them.
// SHA-1 names content here, as a linker's build id does; nothing relies on
// it against deliberate changes.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t SHA1_BLOCK_SIZE = 64;
inline constexpr std::size_t SHA1_DIGEST_SIZE = 20;
inline constexpr std::uint32_t SHA1_INITIAL_STATE[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

// Advance state by count blocks of SHA1_BLOCK_SIZE bytes at data.
void sha1_blocks_portable(std::uint32_t* state, const unsigned char* data, std::size_t count);
// The same with the SHA extensions; only where cpu_has_sha_extensions()
// (sha256_blocks.hpp).
void sha1_blocks_sha_ni(std::uint32_t* state, const unsigned char* data, std::size_t count);

// A SHA-1 of bytes given piece by piece, with the fastest block function.
struct Sha1Stream {
    std::uint32_t state[5];
    unsigned char pending[SHA1_BLOCK_SIZE];
    std::size_t pending_size;
    std::uint64_t total;
    void (*blocks)(std::uint32_t*, const unsigned char*, std::size_t);
};

void sha1_start(Sha1Stream* hash);
void sha1_update(Sha1Stream* hash, const unsigned char* bytes, std::size_t size);
// The digest of everything given; the hash is spent afterwards.
void sha1_finish(Sha1Stream* hash, unsigned char* digest);
