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

// Expands the cache root's template and forms the entry's path, which
// becomes the extraction directory. A template that cannot be expanded
// ends the run as for the extraction directory's own template; a damaged
// record or a root that is not absolute ends it with a message and exit
// code 2.
void name_cache_entry();

// Makes the missing levels of the cache root (mode 0700, kept), refuses a
// root or entry that others could change, then starts from an intact entry
// or installs a new one, with the launcher's signal handlers set up first. Afterwards the entry is locked (shared) until the
// launcher ends, the extraction directory and the main program path lie in
// it, and nothing of this run is removed at its end. Every failure ends the
// run with a message and exit code 2, removing what this run unpacked.
void use_cache_entry();

// Lets the main program inherit the descriptor that holds the entry's
// shared lock, so that the entry stays locked for as long as it runs.
void hand_entry_lock_to_main_program();

// For the sweep: whether name, in the cache root, is an entry of another
// build of this application (*lock_file false) or that entry's lock file
// (*lock_file true). Always false in per-run mode.
bool old_version_name(const char* name, bool* lock_file);
// For the sweep, in its own process: removes name below dir_fd (the cache
// root) when it is such an entry or lock file and nobody holds its lock.
// True when something was removed.
bool remove_if_old_version(int dir_fd, const char* name);
