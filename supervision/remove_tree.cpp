#include "remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "directory_entry.hpp"
#include "rename_entry.hpp"
#include "size_text.hpp"

// The walk may run inside the termination handler, interrupting the main
// flow anywhere (even inside malloc or another walk over the same tree), so
// it allocates nothing and uses no directory streams: it reads directories
// with getdents64 into buffers on the stack and works on names relative to
// directory descriptors, so it builds no paths and has no length limit.
//
// Depth and descriptors are bounded whatever the depth of the tree: the walk
// keeps at most MAX_OPEN_LEVELS directories open below the top one, on an
// explicit stack (no recursion). A directory met deeper than that, or when
// no descriptor is left, is not entered but moved up into the top directory
// under a fresh name (a rename within the tree), where the walk meets it
// again at depth one. Every directory is thus entered once and the work
// stays linear in the size of the tree; a 100,000-level chain costs what
// 100,000 directories cost. The walk never goes up through "..": every
// directory it works in is one it opened from its parent without following
// a link, so a directory moved out from under it can never lead it outside.
namespace {

// Large enough for several entries of the longest name (255 bytes).
constexpr std::size_t DIRENT_BUFFER = 2048;
// Directories held open below the top one.
constexpr int MAX_OPEN_LEVELS = 6;

constexpr int OPEN_DIRECTORY = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t OWNER_ALL = S_IRWXU;

struct Level {
    int fd;
    long count;   // bytes of entries in buffer
    long offset;  // the entry being worked on
    alignas(linux_dirent64) char buffer[DIRENT_BUFFER];
};

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// A directory of this user that lacks the owner's read, write or search bit
// (a umask such as 0400, or a program that made it so) gets them: the walk
// must list it, remove its entries and, when it moves it, update its "..".
bool grant_owner_access(int dir_fd, const char* name) {
    struct stat status;
    if (fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid()) return false;
    if ((status.st_mode & OWNER_ALL) == OWNER_ALL) return false;
    return fchmodat(dir_fd, name, (status.st_mode & 07777) | OWNER_ALL, 0) == 0;
}

// Opens the directory name below dir_fd for the walk, never following a
// link; -1 with errno set when it cannot be opened. *known tells whether
// *status holds the opened directory's status.
int open_directory(int dir_fd, const char* name, struct stat* status, bool* known) {
    *known = false;
    int fd = openat(dir_fd, name, OPEN_DIRECTORY);
    if (fd < 0 && errno == EACCES && grant_owner_access(dir_fd, name))
        fd = openat(dir_fd, name, OPEN_DIRECTORY);
    if (fd < 0) return -1;
    // Readable but perhaps not writable or searchable: its entries could
    // not be removed.
    *known = fstat(fd, status) == 0;
    if (*known && status->st_uid == geteuid() && (status->st_mode & OWNER_ALL) != OWNER_ALL) {
        fchmod(fd, (status->st_mode & 07777) | OWNER_ALL);
    }
    return fd;
}

// Writes ".removal-<number>" into name.
void fresh_name(char* name, unsigned long number) {
    static constexpr char PREFIX[] = ".removal-";
    std::memcpy(name, PREFIX, sizeof PREFIX - 1);
    *put_decimal(name + sizeof PREFIX - 1, number) = '\0';
}

// Moves the directory name below dir_fd into top_fd under a name that is
// free there. The number goes on counting across calls of one walk.
bool move_to_top(int dir_fd, const char* name, int top_fd, unsigned long* number) {
    char target[40];
    bool access_granted = false;
    for (;;) {
        fresh_name(target, (*number)++);
        if (rename_no_replace(dir_fd, name, top_fd, target) == 0) return true;
        if (errno == EEXIST) continue;
        // Moving a directory rewrites its "..", which needs write permission
        // on it.
        if (errno == EACCES && !access_granted && grant_owner_access(dir_fd, name)) {
            access_granted = true;
            continue;
        }
        return false;
    }
}

const linux_dirent64* current_entry(const Level& level) {
    return reinterpret_cast<const linux_dirent64*>(level.buffer + level.offset);
}

// Removes everything below the open directory top_fd. 0 when all went, -1
// at the first entry that could not be examined or removed; the walk stops
// there, and what was not reached stays.
int empty_directory(int top_fd) {
    Level levels[MAX_OPEN_LEVELS + 1];
    int depth = 0;
    levels[0].fd = top_fd;
    levels[0].count = 0;
    levels[0].offset = 0;
    unsigned long moved = 0;
    unsigned long moved_at_pass_start = 0;
    int result = 0;

    for (;;) {
        Level& level = levels[depth];
        if (level.offset >= level.count) {
            long count = syscall(SYS_getdents64, level.fd, level.buffer, sizeof level.buffer);
            if (count < 0) {
                result = -1;
                break;
            }
            if (count > 0) {
                level.count = count;
                level.offset = 0;
                continue;
            }
            if (depth == 0) {
                // Directories moved up during this pass may lie behind the
                // read position: read the top directory again until a pass
                // moves nothing.
                if (moved == moved_at_pass_start) break;
                moved_at_pass_start = moved;
                lseek(top_fd, 0, SEEK_SET);
                level.count = level.offset = 0;
                continue;
            }
            // This directory is empty now: close it and remove it from its
            // parent, whose current entry names it. Attempted, outcome
            // ignored (an entry added meanwhile keeps it in place).
            close(level.fd);
            --depth;
            Level& parent = levels[depth];
            unlinkat(parent.fd, current_entry(parent)->d_name, AT_REMOVEDIR);
            parent.offset += current_entry(parent)->d_reclen;
            continue;
        }

        const linux_dirent64* entry = current_entry(level);
        const char* name = entry->d_name;
        if (is_dot_or_dot_dot(name)) {
            level.offset += entry->d_reclen;
            continue;
        }
        // The type from the directory entry spares an fstatat per entry;
        // file systems that do not fill it in report DT_UNKNOWN.
        bool is_directory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat status;
            if (fstatat(level.fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                result = -1;
                break;
            }
            is_directory = S_ISDIR(status.st_mode);
        }
        if (!is_directory) {
            if (unlinkat(level.fd, name, 0) != 0) {
                result = -1;
                break;
            }
            level.offset += entry->d_reclen;
            continue;
        }
        int sub_fd = -1;
        if (depth < MAX_OPEN_LEVELS) {
            struct stat opened;
            bool known = false;
            sub_fd = open_directory(level.fd, name, &opened, &known);
            bool out_of_descriptors = sub_fd < 0 && (errno == EMFILE || errno == ENFILE);
            if (sub_fd < 0 && (depth == 0 || !out_of_descriptors)) {
                result = -1;
                break;
            }
        }
        if (sub_fd < 0) {
            // Too deep, or no descriptor left: the top directory takes it.
            if (!move_to_top(level.fd, name, top_fd, &moved)) {
                result = -1;
                break;
            }
            level.offset += entry->d_reclen;
            continue;
        }
        ++depth;
        levels[depth].fd = sub_fd;
        levels[depth].count = 0;
        levels[depth].offset = 0;
    }
    for (; depth > 0; --depth) close(levels[depth].fd);
    return result;
}

}  // namespace

int remove_tree_at(int dir_fd, const char* name, const struct stat* expected) {
    // O_NOFOLLOW: a symbolic link at name is refused, not entered.
    struct stat status;
    bool known = false;
    int fd = open_directory(dir_fd, name, &status, &known);
    if (fd < 0) return -1;
    // The identity, from the status that the opening read: the mode that
    // it may have changed does not enter.
    if (expected != nullptr &&
        (!known || status.st_dev != expected->st_dev || status.st_ino != expected->st_ino)) {
        close(fd);
        return -1;
    }
    int result = empty_directory(fd);
    close(fd);
    if (result != 0) return -1;
    unlinkat(dir_fd, name, AT_REMOVEDIR);
    return 0;
}

int remove_tree(const char* path) { return remove_tree_at(AT_FDCWD, path, nullptr); }
