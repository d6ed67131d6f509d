// SHA-256, for the content key of a payload in reuse mode.
#pragma once

#include <cstddef>
#include <span>

#include "block_hash.hpp"

namespace molvex {

/// An incremental SHA-256 (FIPS 180-4). Where the processor has the SHA
/// extensions, blocks are hashed with them.
class Sha256 {
public:
    static constexpr std::size_t DIGEST_SIZE = 32;
    using Digest = BlockHash<8>::Digest;
    using Engine = HashEngine;

    explicit Sha256(Engine engine = Engine::fastest);
    void update(std::span<const unsigned char> bytes) { hash_.update(bytes); }
    /// The digest of everything given; the object is spent afterwards.
    Digest finish() { return hash_.finish(); }

private:
    BlockHash<8> hash_;
};

}  // namespace molvex
