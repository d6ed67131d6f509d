#include <cstdint>

#include "launcher.hpp"
#include "payload_symbols.h"

// Defined by payload_image.S. The record's bytes are written by molvex-pack
// after the link, so they are read here through symbols whose contents the
// compiler cannot see.
extern "C" {
extern const unsigned char* const MOLVEX_PAYLOAD_ADDRESS __attribute__((visibility("hidden")));
extern const unsigned char MOLVEX_RECORD[MOLVEX_RECORD_SIZE] __attribute__((visibility("hidden")));
}

const unsigned char* payload_begin() { return MOLVEX_PAYLOAD_ADDRESS; }

std::uint64_t payload_size() { return read_le64(MOLVEX_RECORD + MOLVEX_RECORD_PAYLOAD_SIZE_OFFSET); }
