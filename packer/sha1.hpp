// SHA-1, for the build id of packed executables.
#pragma once

#include <cstddef>
#include <span>

#include "block_hash.hpp"

namespace molvex {

/// An incremental SHA-1 (FIPS 180-4). It names content, as a linker's
/// build id does; nothing relies on it for security. Where the processor
/// has the SHA extensions, blocks are hashed with them.
class Sha1 {
public:
    static constexpr std::size_t DIGEST_SIZE = 20;
    using Digest = BlockHash<5>::Digest;
    using Engine = HashEngine;

    explicit Sha1(Engine engine = Engine::fastest);
    void update(std::span<const unsigned char> bytes) { hash_.update(bytes); }
    /// The digest of everything given; the object is spent afterwards.
    Digest finish() { return hash_.finish(); }

private:
    BlockHash<5> hash_;
};

}  // namespace molvex
