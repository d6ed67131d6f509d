// The placement of payload entries below a folder, shared by every
// unpacker: a run's extraction, the file's own MOLVEX_ONEFILE_EXTRACT=DIR
// and molvex-pack --extract. It makes the folder levels of a name by
// descriptor, never following a link; knows a link on the way for one that
// an earlier entry made; creates files and links so that nothing is ever
// written through what stands at a name; writes file data in WRITE_CHUNK
// pieces; and gives executable entries their mode.
//
// It decides nothing about messages or endings: every step returns whether
// it worked and, where it did not, a PlacementResult that tells what failed,
// the system's error and how far along the entry's name, which each caller
// turns into its own message and its own end (the launcher ends the run and
// removes what it unpacked; EXTRACT and --extract refuse, leaving what came
// before). Where the callers differ (the launcher unpacks into a folder it
// has just made, retries where a sweep made room and notices termination
// requests), an UnpackPolicy says so.
//
// Procedural, as the launcher is: free functions over fixed-size,
// process-global state, no exceptions, the C library alone. One unpacking
// at a time per process.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// File data is written in writes of at most this many bytes; between two,
// an unpacking notices a request to stop (UnpackPolicy::stop_requested).
inline constexpr std::size_t WRITE_CHUNK = 1 << 20;
// At most this many folders are remembered, with their descriptors, while
// a run unpacks.
inline constexpr int MAX_REMEMBERED_DIRS = 1024;

// What kept an entry from its place.
enum class PlacementProblem : unsigned char {
    none,
    // A system call failed for another reason: PlacementResult::error_number.
    system_error,
    // The way or the name is a symbolic link that an earlier entry made
    // (its name up to there: way_length).
    through_link,
    // Something that this unpacking did not make stands at the name or on
    // its way (found_mode tells what); only below a folder the unpacking
    // did not make itself (UnpackPolicy::fresh_root false).
    meets_unknown,
    // UnpackPolicy::stop_requested said so between two writes.
    stopped,
};

// The step that failed, for callers whose messages name it.
enum class PlacementStep : unsigned char {
    none,
    enter_folder,
    make_folder,
    create_file,
    make_link,
    examine,  // the status of what was just made
    write_data,
    set_mode,
};

struct PlacementResult {
    PlacementProblem problem;
    PlacementStep step;
    int error_number;
    // The entry's name up to the level that failed, without the slash
    // after it; the whole name where the entry's own place failed.
    std::size_t way_length;
    // meets_unknown: the mode (type) of what stands there.
    mode_t found_mode;
};

struct UnpackPolicy {
    // The root is a folder that this unpacking has just made and that only
    // this user can change (a run's extraction directory): whatever stands
    // below it, an earlier entry made. Files are then opened truncating
    // (a later entry rewrites an earlier one's file in place, keeping its
    // mode), a link's name is cleared before the link is made, and a link
    // on the way is one that an earlier entry made. Otherwise (a folder of
    // the user's choice) every file and link is created exclusively, and
    // only what this unpacking made, remembered by device and inode, may be
    // replaced; anything else in an entry's way is refused.
    bool fresh_root;
    // Whether a folder made below the root gets UNPACKED_DIRECTORY_MODE
    // back after mkdir: a umask that takes the owner's bits (0277, 0200)
    // would leave a folder that nothing can be made in.
    bool restore_folder_mode;
    // Asked after a step failed with error_number for want of room (ENOSPC,
    // EDQUOT): true when room was made and the step is worth one more try.
    // errno is kept. nullptr: never.
    bool (*room_made)(int error_number);
    // Asked before each write of file data: true ends the file's writing
    // with PlacementProblem::stopped. nullptr: never.
    bool (*stop_requested)();
};

// Starts an unpacking below root_fd (which stays the caller's) under
// `policy`. Below a folder the unpacking did not make, what it makes is
// remembered for up to `entries` entries (the payload's count: each makes
// one thing); a fresh root needs no such memory. Up to
// remembered_capacity folder descriptors (at most MAX_REMEMBERED_DIRS) are
// kept so that a level is looked up about once per unpacking, the least
// recently used one closed to make room for the next; 0 looks every level
// up anew for each entry. False when the memory cannot be had
// (errno ENOMEM).
bool unpack_start(int root_fd, const UnpackPolicy& policy, std::uint64_t entries, int remembered_capacity);

// Closes the remembered folders' descriptors and lets the memory of what
// was made go: once everything is unpacked, or before a failed run's
// removal, which must not depend on descriptors the unpacking holds.
void unpack_end();

// The folder of an entry, name[0, folder_length) (its name up to and
// including the last slash), made where missing, each level entered
// without following a link; empty levels ("//") and "." stay where they
// are. Returns its descriptor, which the caller closes when *owned, or -1
// with *result filled; one not owned stays open until the next call (which
// may close it to make room).
int unpack_folder(const char* name, std::size_t folder_length, bool* owned, PlacementResult* result);

// Makes the link `base` (the last component of an entry's name,
// name_length bytes) in folder_fd with `target`, replacing what an earlier
// entry made there. False with *result filled.
bool unpack_link(int folder_fd, const char* base, std::size_t name_length, const char* target,
                 PlacementResult* result);

// Creates the file `base` in folder_fd for writing (mode UNPACKED_FILE_MODE
// less the umask), replacing a file that an earlier entry made there, which
// keeps its mode. Returns its descriptor, or -1 with *result filled.
int unpack_create_file(int folder_fd, const char* base, std::size_t name_length, PlacementResult* result);

// Writes `size` bytes to fd in pieces of at most WRITE_CHUNK, going on
// after EINTR (and, by the policy, where room was made). False with
// *result filled: a failed write, or a stop request.
bool unpack_write(int fd, const unsigned char* bytes, std::size_t size, PlacementResult* result);

// Gives the file open as fd the executable mode of payload_format.hpp.
// False with *result filled (step examine or set_mode).
bool unpack_make_executable(int fd, PlacementResult* result);

// Whether the process's umask takes any of the owner's bits, for
// UnpackPolicy::restore_folder_mode where no folder made tells it.
bool umask_takes_owner_bits();
