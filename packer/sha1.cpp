/*
 * Chooses the block function for SHA-1 and hands it, with the initial state, to the BlockHash that
 * does the hashing.
 */
#include "sha1.hpp"

#include <algorithm>

#include "sha1_blocks.hpp"
#include "sha256_blocks.hpp"

namespace molvex {

namespace {

const bool USE_SHA_EXTENSIONS = has_sha_extensions();

std::array<std::uint32_t, 5> initial_state() {
    std::array<std::uint32_t, 5> state;
    std::copy(std::begin(SHA1_INITIAL_STATE), std::end(SHA1_INITIAL_STATE), state.begin());
    return state;
}

}  // namespace

bool has_sha_extensions() { return cpu_has_sha_extensions(); }

// Engine::fastest also ends up with the portable function when the processor lacks the extensions.
Sha1::Sha1(Engine engine)
    : hash_(engine == Engine::fastest && USE_SHA_EXTENSIONS ? sha1_blocks_sha_ni : sha1_blocks_portable,
            initial_state()) {}

}  // namespace molvex
