// The launcher core asks for its attached payload; the removal tests never
// read one.
#include <cstdint>

#include "launcher.hpp"
#include "payload_symbols.h"

const unsigned char* payload_begin() { return nullptr; }

std::uint64_t payload_size() { return 0; }
std::uint32_t payload_encoding() { return MOLVEX_ENCODING_STORED; }

// Nothing here runs from a packed file of its own.
void check_own_image(int) {}

// A launcher in per-run mode: no settings for reuse.
bool reuse_mode() { return false; }
const char* cache_root_template() { return nullptr; }
const char* cache_name() { return nullptr; }
const char* cache_key() { return nullptr; }
std::uint64_t entry_list_size() { return 0; }
// No checksum table: the window holds the whole payload.
std::uint32_t check_block_size() { return 0; }
std::uint64_t checksum_table_size() { return 0; }
const unsigned char* checksum_table() { return nullptr; }

// The stop settings of a launcher packed without any.
bool stop_signal_as_received() { return false; }
std::uint32_t grace_period_seconds() { return MOLVEX_GRACE_DEFAULT; }
