// Reuse mode's cache root, as the cache entry (cache_entry.hpp) and the
// sweep (sweep.hpp) share it: its descriptor, what the names and times of
// its entries tell, and the entries of other builds of this application,
// which the sweep removes once nothing holds them.
#pragma once

#include <sys/stat.h>

// The cache root (O_PATH) while this start uses the cache; -1 in per-run
// mode and once a start does without the cache. The cache entry opens and
// closes it; other builds' entries are recognised only while it is open.
extern int cache_root_fd;

// Whether text starts with a content key's CACHE_KEY_LENGTH lower-case hex
// digits.
bool starts_with_key(const char* text);

// Whether a and b are one file (device and inode).
bool same_file(const struct stat& a, const struct stat& b);

// Seconds since the epoch; never fails for this clock.
long now_seconds();

// For the sweep: whether name, below dir_fd (the cache root), is an entry of
// another build of this application or that entry's lock file, of this
// user, beside a lock file that a launcher made (CACHE_LOCK_MARK). Always
// false in per-run mode.
bool old_version_present(int dir_fd, const char* name);
// For the sweep, in its own process: removes such an entry and its lock
// file once nobody holds their locks. True when something was removed.
bool remove_if_old_version(int dir_fd, const char* name);
