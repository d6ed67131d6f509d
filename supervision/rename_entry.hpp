// Renames that replace nothing (rename_entry.cpp), for the tree removal
// and for reuse mode's cache entry.
#pragma once

// renameat2 with RENAME_NOREPLACE: moves from to to unless something
// stands at to (then -1 with errno EEXIST). Where the kernel or the file
// system lacks the flag, a look at to and a plain rename, which replaces
// nothing but a folder emptied in between (rename_entry.cpp). 0 or -1 with
// errno set. Async-signal-safe.
int rename_no_replace(int from_dir_fd, const char* from, int to_dir_fd, const char* to);

// renameat2 with RENAME_EXCHANGE of the entries first and second below
// dir_fd. Where the kernel or the file system lacks the flag, three renames
// through the free name aside: second's name is empty for a moment, never
// holds anything half-made, and a failure puts back what was moved.
// Should first's name be taken in that moment, what stood at second stays
// at aside. 0 or -1 with errno set. Async-signal-safe.
int exchange_folders(int dir_fd, const char* first, const char* second, const char* aside);
