// Renames that must not replace what stands at the new name, and the swap
// of two folders, on kernels and file systems without renameat2's flags.
//
// renameat2 came with Linux 3.15, and each file system gained its flags
// separately (tmpfs in 3.17, XFS and Btrfs later; NFS and others have none
// to this day): where they are missing the call fails with ENOSYS or
// EINVAL. The first such answer is remembered for the process, so a
// kernel without them costs one failed call per run, and a current one
// nothing.
//
// Reached from the termination handler through remove_tree_at: everything
// here is async-signal-safe (fstatat, renameat, a flag of the process).
#include "rename_entry.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace {

// Set once renameat2 has answered ENOSYS or EINVAL to a flag.
volatile sig_atomic_t rename_flags_missing = 0;

bool flags_unsupported(int error_number) { return error_number == ENOSYS || error_number == EINVAL; }

}  // namespace

int rename_no_replace(int from_dir_fd, const char* from, int to_dir_fd, const char* to) {
    if (rename_flags_missing == 0) {
        if (renameat2(from_dir_fd, from, to_dir_fd, to, RENAME_NOREPLACE) == 0) return 0;
        if (!flags_unsupported(errno)) return -1;
        rename_flags_missing = 1;
    }
    // A plain rename replaces a file with a file and an empty folder with a
    // folder, and fails for anything else that stands at the new name. So
    // what is there is looked for first; what a plain rename could still
    // replace after that look is a folder made empty in that instant, which
    // holds nothing to lose. Every caller renames under a lock or within a
    // tree that only it works on.
    struct stat status;
    if (fstatat(to_dir_fd, to, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    if (errno != ENOENT) return -1;
    if (renameat(from_dir_fd, from, to_dir_fd, to) == 0) return 0;
    // Something took the name meanwhile: a folder with entries (ENOTEMPTY,
    // or EEXIST as some file systems say) or a file in a folder's way.
    if (errno == ENOTEMPTY || errno == ENOTDIR || errno == EISDIR) errno = EEXIST;
    return -1;
}

int exchange_folders(int dir_fd, const char* first, const char* second, const char* aside) {
    if (rename_flags_missing == 0) {
        if (renameat2(dir_fd, first, dir_fd, second, RENAME_EXCHANGE) == 0) return 0;
        if (!flags_unsupported(errno)) return -1;
        rename_flags_missing = 1;
    }
    // Two renames by way of a third name: second goes aside, then first
    // takes its name, then what went aside takes first's. In between,
    // second's name is empty for a moment, never half-made; a failure
    // puts back what was moved.
    if (rename_no_replace(dir_fd, second, dir_fd, aside) != 0) return -1;
    if (rename_no_replace(dir_fd, first, dir_fd, second) != 0) {
        int error_number = errno;
        renameat(dir_fd, aside, dir_fd, second);
        errno = error_number;
        return -1;
    }
    // Should first's name be taken in that instant, what was replaced
    // stays at the aside name (see the declaration).
    rename_no_replace(dir_fd, aside, dir_fd, first);
    return 0;
}
