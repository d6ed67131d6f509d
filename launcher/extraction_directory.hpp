// The directory work of a run: the temporary directory that receives the
// extraction directory (checked, and made where it is missing), the
// extraction directory itself (made by this run and kept open, so that
// everything below it is reached through descriptors), and the removal of
// both again.
//
// remove_extraction_directory is also reached from the termination handler:
// it uses only remove_tree_at and rmdir on fixed buffers, both
// async-signal-safe, and reads state that is complete before the flag that
// guards it is set.
#pragma once

#include <sys/stat.h>

#include <csignal>

// Descriptor of the directory that receives the extraction directory
// (O_PATH), -1 until prepare_temporary_directory has opened it.
extern volatile std::sig_atomic_t temporary_directory_fd;
// Descriptor of the extraction directory, -1 until this run has made it.
extern volatile std::sig_atomic_t extraction_directory_fd;

// Checks the temporary directory before anything is created: it must be
// usable, writable, not mounted noexec, have room for the payload, and
// the directory that receives the extraction directory must be safe from
// other users (owned by this user or root, and writable by nobody else
// unless it has the sticky bit). Missing levels of it are made (mode 0700)
// and noted for removal. Every refusal ends the run with its message and
// exit code 2, with nothing left behind.
void prepare_temporary_directory();

// Notes the directory that receives the extraction directory (its
// descriptor, O_PATH), for a run whose own checks have passed; the
// extraction directory's path must be complete.
void receive_extraction_directory(int directory_fd);

// Whether a file system takes the payload unpacked: it must allow
// execution, this user must be able to write the directory, and it must
// have room for the payload's size (the files take about as much unpacked:
// the payload adds only names and sizes, the file system rounds each file
// up to a block; an exact sum would mean reading every entry's header
// beforehand, which touches a page of the payload per entry).
enum class RoomProblem { none, unusable, noexec, read_only, too_small };
struct UnpackingRoom {
    RoomProblem problem;
    int error_number;  // unusable, read_only
    unsigned long long available;
    unsigned long long needed;
};
UnpackingRoom check_unpacking_room(int directory_fd);

// Makes the extraction directory (mode 0700) below the temporary directory,
// opens it and takes a shared lock (flock) on it, held until the process
// ends; the descriptor is not inherited by the main program. It must be
// new: when anything stands at its path the run ends. Returns its
// descriptor, or -1 with errno set.
int create_extraction_directory();

// Removes the extraction directory, if this run made it, through the
// descriptor of the temporary directory (never a directory that has taken
// its place), then the levels of the temporary directory that this run
// made, deepest first, where they are empty. Async-signal-safe.
void remove_extraction_directory();

// Notes the folder that holds the main program (device and inode), for
// prepare_main_program_start.
void note_main_program_folder(const struct stat& folder);

// In the forked child just before the exec: the child is to get SIGKILL
// when the launcher dies (and ends at once if it has died already); then
// check_main_program_folder.
void prepare_main_program_start();
// Just before the exec of the main program: ends the process with a
// message and exit code 2 unless the main program's path still leads
// through the folder that this run wrote it into or checked (device and
// inode).
void check_main_program_folder();

// Once the main program runs: removes, in a process of its own that nobody
// waits for, the extraction directories that runs which are gone left in
// the temporary directory (killed, crashed, powered off): directories of
// this user, not links, named exactly as EXTRACTION_TEMPLATE names them,
// whose process id is not alive and whose lock is free. In reuse mode the
// directory is the cache root, and the entries of other builds of the same
// application (with their lock files) go too, once nothing holds their
// lock. At most 256 removals and 5 seconds per run. The launcher forks that
// process only when a first look at the directory finds such a name.
void start_sweep();

// After an exec that failed with error_number: adds the noexec hint where
// the temporary directory's file system does not allow execution.
void explain_exec_failure(int error_number);
