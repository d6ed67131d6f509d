// The payload header test and the extraction of every entry.
#pragma once

// Places the payload cursor just past the header and tells whether the first
// bytes are PAYLOAD_HEADER. The payload must hold at least the header.
bool check_payload_header();

// Writes every entry below the extraction directory, in payload order, and
// records the first entry's target path as the main program path. Returns
// after the terminator; every failure ends the process with a message and
// exit code 2, after removing what this run extracted.
void extract_payload();

// True when path is a remembered directory, exists, or was just created
// (mode 0700). The extraction directory itself must be created here: if
// something is already at its path, the run ends.
bool ensure_directory(const char* path);

// Sees to it that the directory containing path exists, creating missing
// levels from the deepest one that can be made downwards.
void create_parent_directories(const char* path);
