// The payload header test and the extraction of every entry.
#pragma once

// Places the payload cursor just past the header and tells whether the first
// bytes are PAYLOAD_HEADER. The payload must hold at least the header.
bool check_payload_header();

// Writes every entry below the extraction directory, in payload order, and
// records the first entry's target path as the main program path. The
// extraction directory is made with the first entry; every entry is
// created through descriptors, relative to its folder, and no link is
// followed on the way. Names that reach outside or name nothing
// (entry_refusal) and entries whose way leads through a link that an
// earlier entry made end the run. A step that fails for want of room
// (ENOSPC, EDQUOT) is tried once more where the sweep for room
// (sweep.hpp) removed something. Returns after the terminator; every
// failure ends the process with a message and exit code 2, after removing
// what this run extracted.
void extract_payload();
