// Reuse mode: the launcher unpacks its payload once, into the cache entry
// <cache root>/<cache name>-<content key> (reuse_format.hpp), and every
// later run starts the main program from there after checking the entry
// against the payload's entry list, and replaces itself with the main
// program (exec).
//
// The entry is never changed in place. A run that finds none, or one that
// fails the check, unpacks into a fresh directory in the cache root named
// as extraction directories are named (so that the sweep removes it should
// the run be killed), under an exclusive lock on the entry's lock file, and
// then moves it into place in one rename: no run ever sees a half-made
// entry. A run holds a shared lock on its entry, and its main program
// inherits it; the entry is removed only by the sweep of a run of another
// build of the same application, once nothing holds that lock.
#pragma once

// Where the cache cannot be used, the start does without it: the functions
// below return false, and the run goes on as a per-run one, unpacked below
// the temporary directory and removed at its end. A cause that the user
// should fix (a path that others could change, a cache folder that is a
// link, not a directory, another user's, writable by others or on a
// noexec file system) gets a one-line warning that names the folder, why,
// and the variable to set; a cause that merely makes the cache unavailable
// here is silent: no home folder (neither HOME nor a password entry), a
// relative one, a folder that cannot be made, opened or written (no
// permission, a read-only file system without an intact entry), no room
// for the entry even once the cache root has been swept (sweep_for_room,
// sweep.hpp).

// Expands the cache root's template and forms the entry's path, which
// becomes the extraction directory. False, silently, when the template
// cannot be expanded or the root is not absolute. A damaged record ends
// the run with a message and exit code 2.
bool name_cache_entry();

// Opens the cache root, with its missing levels made (mode 0700 whatever
// the umask, kept; a root made here is tagged CACHEDIR.TAG).
bool open_cache_root();

// Starts from an intact entry or installs a new one, with the launcher's
// signal handlers set up first. Afterwards the entry is locked (shared)
// until the launcher ends, the extraction directory and the main program
// path lie in it, and nothing of this run is removed at its end. A failure
// while unpacking ends the run with a message and exit code 2, removing
// what this run unpacked.
bool use_cache_entry();

// Lets the main program inherit the descriptor that holds the entry's
// shared lock, so that the entry stays locked for as long as it runs.
void hand_entry_lock_to_main_program();
