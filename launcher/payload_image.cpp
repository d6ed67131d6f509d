#include <cstdint>

#include "launcher.hpp"
#include "payload_symbols.h"

// Defined by payload_image.S, which the packer links in with the payload.
extern "C" {
extern const unsigned char* const MOLVEX_PAYLOAD_ADDRESS __attribute__((visibility("hidden")));
extern const std::uint64_t MOLVEX_PAYLOAD_SIZE __attribute__((visibility("hidden")));
}

const unsigned char* payload_begin() { return MOLVEX_PAYLOAD_ADDRESS; }

std::uint64_t payload_size() { return MOLVEX_PAYLOAD_SIZE; }
