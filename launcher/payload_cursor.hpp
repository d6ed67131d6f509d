// The reading of the payload's entries, shared by the unpacking
// (extract.cpp) and by reuse mode's check of a cache entry against the
// entry list (tree_check.cpp): one window on the payload, the entry's name
// and target path, and the end of a run whose payload turns out damaged.
//
// The readers below run once or more per entry and per chunk of file data,
// so they are inline here, as they were in the one file that had them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "messages.hpp"
#include "payload_format.hpp"
#include "payload_stream.hpp"
#include "run_state.hpp"

// The payload is read front to back, once, through a window
// (payload_stream.hpp): a stored payload in place, its limit the end the
// link gave it, a compressed one block by block. No read ever passes the
// window's limit, so a damaged payload ends the run instead of reading
// outside the image.
extern PayloadWindow window;
// Whether the window holds the payload (which may move on), or the entry
// list behind it (which is read whole).
extern bool window_on_payload;

extern char entry_name[NAME_CAPACITY];
// The extraction directory and its "/" stay at the front of target_path for
// the whole extraction; each entry writes only its name behind them. The
// path is used for messages and to start the main program; every entry is
// created through descriptors.
extern char target_path[PATH_CAPACITY];
extern std::size_t directory_length;

// The descriptor of the folder that the entry being placed goes into, when
// it is not among the remembered ones (entry_placement.hpp); -1 otherwise.
extern int unremembered_folder_fd;

// Closes the remembered folders' descriptors: once everything is unpacked,
// and before a failed run's removal, which must not depend on descriptors
// the unpacking holds.
void forget_directories();

// Closes every descriptor the unpacking holds, before a failed or
// interrupted run's removal: at the descriptor limit, the removal needs
// them (it opens the extraction directory anew).
void release_unpacking_descriptors();

// Ends a failed run: what this run unpacked is removed.
[[noreturn]] void end_failed_extraction();

[[noreturn]] void fail_damaged(const char* message);

// Puts the extraction directory and "/" at the front of target_path.
void start_target_paths();

inline std::uint64_t bytes_left() { return static_cast<std::uint64_t>(window.limit - window.cursor); }

// Moves the window on to the payload's next bytes; false at its end.
inline bool advance_window() {
    return window_on_payload && advance_payload_window(&window, release_unpacking_descriptors);
}

// Makes `needed` bytes readable at the cursor; false where the payload
// ends first.
inline bool window_holds(std::size_t needed) {
    while (bytes_left() < needed) {
        if (!advance_window()) return false;
    }
    return true;
}

// Copies the NUL-terminated string at the cursor into entry_name and moves
// the cursor past it. Returns its length.
inline std::size_t read_string() {
    const void* terminator = nullptr;
    for (;;) {
        std::uint64_t available = bytes_left();
        std::size_t scan = available < NAME_CAPACITY ? static_cast<std::size_t>(available) : NAME_CAPACITY;
        terminator = std::memchr(window.cursor, 0, scan);
        if (terminator != nullptr) break;
        if (scan == NAME_CAPACITY) fail_damaged(MSG_NAME_TOO_LONG);
        if (!advance_window()) fail_damaged(MSG_PAYLOAD_TRUNCATED);
    }
    std::size_t length =
        static_cast<std::size_t>(static_cast<const unsigned char*>(terminator) - window.cursor);
    std::memcpy(entry_name, window.cursor, length + 1);
    window.cursor += length + 1;
    return length;
}

inline unsigned char read_flags() {
    if (!window_holds(1)) fail_damaged(MSG_PAYLOAD_TRUNCATED);
    return *window.cursor++;
}

inline std::uint64_t read_size() {
    if (!window_holds(PAYLOAD_SIZE_FIELD)) fail_damaged(MSG_PAYLOAD_TRUNCATED);
    std::uint64_t size = read_le64(window.cursor);
    window.cursor += PAYLOAD_SIZE_FIELD;
    std::uint64_t left = bytes_left();
    if (size > left && size - left > payload_bytes_behind_window()) fail_damaged(MSG_PAYLOAD_TRUNCATED);
    return size;
}

// target_path = extraction directory + "/" + name. A path over 4095 bytes
// cannot be placed: the run ends through abort, as for every path that
// would exceed its capacity, after removing what was extracted.
inline void form_target_path(std::size_t name_length) {
    if (directory_length + 1 + name_length > PATH_CAPACITY - 1) {
        release_unpacking_descriptors();
        remove_extraction_directory();
        std::abort();
    }
    std::memcpy(target_path + directory_length + 1, entry_name, name_length + 1);
}
