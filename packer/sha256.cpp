/*
 * Chooses between two SHA-256 block functions and starts a BlockHash with the one chosen.
 */
#include "sha256.hpp"

#include <array>

#include "sha256_blocks.hpp"

namespace molvex {

namespace {

const bool USE_SHA_EXTENSIONS = cpu_has_sha_extensions();

std::array<std::uint32_t, 8> initial_state() {
    std::array<std::uint32_t, 8> state;
    std::copy(std::begin(SHA256_INITIAL_STATE), std::end(SHA256_INITIAL_STATE), state.begin());
    return state;
}

}  // namespace

// The SHA-NI function would fault on a processor without those instructions, hence both
// conditions.
Sha256::Sha256(Engine engine)
    : hash_(engine == Engine::fastest && USE_SHA_EXTENSIONS ? sha256_blocks_sha_ni : sha256_blocks_portable,
            initial_state()) {}

}  // namespace molvex
