// SHA-1, for the build id of packed executables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace molvex {

/// Whether the processor has the SHA extensions and the SSSE3 and SSE4.1
/// instructions that go with them (Sha1 and Sha256 use them together).
bool has_sha_extensions();

/// An incremental SHA-1 (FIPS 180-4). It names content, as a linker's
/// build id does; nothing relies on it for security. Where the processor
/// has the SHA extensions, blocks are hashed with them.
class Sha1 {
public:
    static constexpr std::size_t DIGEST_SIZE = 20;
    using Digest = std::array<unsigned char, DIGEST_SIZE>;

    /// The way blocks are hashed: the fastest this processor has, or the
    /// portable one everywhere (for tests that compare the two).
    enum class Engine { fastest, portable };

    explicit Sha1(Engine engine = Engine::fastest);
    void update(std::span<const unsigned char> bytes);
    /// The digest of everything given; the object is spent afterwards.
    Digest finish();

private:
    static constexpr std::size_t BLOCK_SIZE = 64;
    void blocks(const unsigned char* data, std::size_t count);

    bool extensions_;
    std::uint32_t state_[5];
    unsigned char pending_[BLOCK_SIZE];
    std::size_t pending_size_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace molvex
