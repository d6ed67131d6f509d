// The launcher core asks for its attached payload; the removal tests never
// read one.
#include <cstdint>

#include "launcher.hpp"

const unsigned char* payload_begin() { return nullptr; }

std::uint64_t payload_size() { return 0; }
