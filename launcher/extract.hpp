// The payload header test and the extraction of every entry.
#pragma once

#include <cstdint>

// Places the payload cursor just past the header and tells whether the first
// bytes are PAYLOAD_HEADER. The payload must hold at least the header.
bool check_payload_header();

// Reads every entry from the cursor on without writing anything: ends the
// run with a message when the payload is damaged or an entry's name would
// reach outside the extraction directory (entry_refusal), and returns the
// room its files take unpacked, each rounded up to block_size. The cursor
// is left where it was.
std::uint64_t survey_payload(std::uint64_t block_size);

// Writes every entry below the extraction directory, in payload order, and
// records the first entry's target path as the main program path. The
// extraction directory is made with the first entry; every entry is
// created through descriptors, relative to its folder, and no link is
// followed on the way. Returns after the terminator; every failure ends the
// process with a message and exit code 2, after removing what this run
// extracted.
void extract_payload();
