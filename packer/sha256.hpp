// SHA-256, for the content key of a payload in reuse mode.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace molvex {

/// An incremental SHA-256 (FIPS 180-4). Where the processor has the SHA
/// extensions, blocks are hashed with them.
class Sha256 {
public:
    static constexpr std::size_t DIGEST_SIZE = 32;
    using Digest = std::array<unsigned char, DIGEST_SIZE>;

    /// The way blocks are hashed: the fastest this processor has, or the
    /// portable one everywhere (for tests that compare the two).
    enum class Engine { fastest, portable };

    explicit Sha256(Engine engine = Engine::fastest);
    void update(std::span<const unsigned char> bytes);
    /// The digest of everything given; the object is spent afterwards.
    Digest finish();

private:
    static constexpr std::size_t BLOCK_SIZE = 64;
    void blocks(const unsigned char* data, std::size_t count);

    bool extensions_;
    std::uint32_t state_[8];
    unsigned char pending_[BLOCK_SIZE];
    std::size_t pending_size_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace molvex
