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

// Reuse mode: whether every entry of the payload stands below dir_fd (a
// cache entry) as extract_payload leaves it, judged from the payload's
// entry list (payload_format.hpp) alone: kind, owner, size and execute bit
// of each file, each link's target, folders that are directories and not
// links. No file data is read: the entry list is read through the payload's
// window, which is left where it was (at the payload's start, after
// check_payload_header), so that extract_payload may follow either way.
// Records the main program path, below extraction_directory, as
// extract_payload would.
bool payload_matches_tree(int dir_fd);
