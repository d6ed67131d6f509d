// The block checksum (block_checksum.hpp) in AVX2 code, which this file
// alone is compiled for: xxHash picks its vector code when it is compiled,
// and the launcher must start on processors without AVX2. The result is
// the same as that of the SSE2 code, in about half the time.
#include "block_checksum.hpp"

std::uint64_t block_checksum_avx2(const unsigned char* bytes, std::size_t size) {
    return block_checksum(bytes, size);
}
