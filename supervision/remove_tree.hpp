// The removal of a tree (remove_tree.cpp), written for the termination
// handler: through descriptors and fixed buffers, at any depth.
#pragma once

#include <sys/stat.h>

// Removes the directory name below dir_fd (AT_FDCWD: name is a path) and
// everything below it, never following a symbolic link (name itself
// included), and without a limit on the depth or more than a few open
// descriptors. A directory of this user that cannot be listed or emptied for
// lack of permission gets the owner's read, write and search bits first.
// With expected, name must be that directory (device and inode), else
// nothing is touched. Returns 0 when every entry was removed and the
// removal of name was attempted, -1 when name could not be opened as a
// directory or an entry could not be examined or removed (the walk stops
// there; deeper directories may have been moved up into name by then).
// Async-signal-safe and re-entrant.
int remove_tree_at(int dir_fd, const char* name, const struct stat* expected);
int remove_tree(const char* path);
