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

// Opens the cache root, with its missing levels made (mode 0700 whatever
// the umask, kept; a root made here is tagged CACHEDIR.TAG). False, after a
// one-line warning that says why, when the root's path cannot be trusted
// (trusted_path.hpp) or others may write the root: the run then goes on as
// a per-run one, unpacked below the temporary directory and removed at its
// end. A root that cannot be used for other reasons (not a directory, a
// link, root's) ends the run with a message and exit code 2.
bool open_cache_root();

// Refuses an entry that others could change, then starts from an intact entry
// or installs a new one, with the launcher's signal handlers set up first. Afterwards the entry is locked (shared) until the
// launcher ends, the extraction directory and the main program path lie in
// it, and nothing of this run is removed at its end. Every failure ends the
// run with a message and exit code 2, removing what this run unpacked.
void use_cache_entry();

// Lets the main program inherit the descriptor that holds the entry's
// shared lock, so that the entry stays locked for as long as it runs.
void hand_entry_lock_to_main_program();

// For the sweep: whether name, below dir_fd (the cache root), is an entry of
// another build of this application or that entry's lock file, of this
// user, beside a lock file that a launcher made (CACHE_LOCK_MARK). Always
// false in per-run mode.
bool old_version_present(int dir_fd, const char* name);
// For the sweep, in its own process: removes such an entry and its lock
// file once nobody holds their locks. True when something was removed.
bool remove_if_old_version(int dir_fd, const char* name);
