// The extraction directory of a run: made by this run below the directory
// that receives it and kept open, so that everything below it is reached
// through descriptors; the checks that the main program is still started
// through the folder it was written into; and the removal of the directory
// again, with the levels of the temporary directory that this run made.
//
// remove_extraction_directory is also reached from the termination handler:
// it uses only remove_tree_at and rmdir on fixed buffers, both
// async-signal-safe, and reads state that is complete before the flag that
// guards it is set. The levels that this run made are noted here
// (note_created_level), so that what the handler reads stays in this file.
#pragma once

#include <sys/stat.h>

#include <csignal>
#include <cstddef>

#include "run_state.hpp"

// Descriptor of the extraction directory, -1 until this run has made it.
extern volatile std::sig_atomic_t extraction_directory_fd;
// Descriptor of the directory that receives the extraction directory
// (O_PATH), -1 until prepare_temporary_directory (temporary_directory.hpp)
// has opened it; set by receive_extraction_directory.
extern volatile std::sig_atomic_t temporary_directory_fd;

// The mode bit that marks an extraction directory as being made: set by
// its mkdir, cleared once its lock is held (create_extraction_directory).
// The sweep removes a marked directory only under the conditions that
// sweep.cpp lays out.
inline constexpr mode_t BEING_MADE_MARK = S_ISVTX;

// Notes the directory that receives the extraction directory (its
// descriptor, O_PATH), for a run whose own checks have passed; the
// extraction directory's path must be complete.
void receive_extraction_directory(int directory_fd);

// The extraction directory's last component, its name below the directory
// that receives it; complete once receive_extraction_directory has run.
const char* extraction_directory_name();

// Notes a level of the temporary directory that this run made, by the
// length of its path (a prefix of extraction_directory), for
// remove_extraction_directory. Levels are noted in the order they were
// made, with the handled signals held back.
void note_created_level(std::size_t length);

// Removes the levels noted so far, deepest first, where they are empty,
// and forgets them: the run is to unpack below another place, whose path
// the extraction directory takes next. Call it with the handled signals
// held back, before the extraction directory's path changes.
void remove_created_levels();

// Makes the extraction directory (mode 0700 whatever the umask) below the
// temporary directory, opens it and takes a shared lock (flock) on it, held
// until the process ends; the descriptor is not inherited by the main
// program. It must be new: when anything stands at its path the run ends.
// Returns its descriptor, or -1 with errno set.
int create_extraction_directory();

// Whether mkdir gave the extraction directory less than
// UNPACKED_DIRECTORY_MODE (a umask that takes the owner's bits, such as
// 0277, 0222 or 0200): every folder made below it then lacks the same bits
// until they are given back, as create_extraction_directory gave them back
// to the extraction directory. False until it has been made.
bool new_folders_lack_owner_bits();

// remove_extraction_directory, which supervision reaches too, is declared
// in run_state.hpp.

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
