// The launcher core asks for its attached payload; the removal tests never
// read one.
#include <cstdint>

#include "launcher.hpp"

const unsigned char* payload_begin() { return nullptr; }

std::uint64_t payload_size() { return 0; }

// Nothing here runs from a packed file of its own.
void check_own_image() {}

// A launcher in per-run mode: no settings for reuse.
bool reuse_mode() { return false; }
const char* cache_root_template() { return nullptr; }
const char* cache_name() { return nullptr; }
const char* cache_key() { return nullptr; }
std::uint64_t entry_list_size() { return 0; }
