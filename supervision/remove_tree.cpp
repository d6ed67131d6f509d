#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "supervision.hpp"

// The walk may run inside the termination handler, interrupting the main
// flow anywhere (even inside malloc or another walk over the same tree), so
// it allocates nothing and uses no directory streams: each level reads its
// directory with getdents64 into a small buffer on the stack and works on
// names relative to the directory's descriptor. Names relative to an open
// descriptor also mean that no path is ever built, so the walk has no
// length limit of its own and no allocation that could fail.
namespace {

struct linux_dirent64 {
    std::uint64_t d_ino;
    std::int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// Large enough for several entries of the longest name (255 bytes).
constexpr std::size_t DIRENT_BUFFER = 2048;

constexpr int OPEN_DIRECTORY = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Removes every entry of the open directory dir_fd. 0 when all went, -1 at
// the first entry that could not be examined or removed.
int empty_directory(int dir_fd) {
    alignas(linux_dirent64) char buffer[DIRENT_BUFFER];
    for (;;) {
        long count = syscall(SYS_getdents64, dir_fd, buffer, sizeof buffer);
        if (count < 0) return -1;
        if (count == 0) return 0;
        for (long offset = 0; offset < count;) {
            const auto* entry = reinterpret_cast<const linux_dirent64*>(buffer + offset);
            offset += entry->d_reclen;
            const char* name = entry->d_name;
            if (is_dot_or_dot_dot(name)) continue;

            // The type from the directory entry spares an fstatat per entry;
            // file systems that do not fill it in report DT_UNKNOWN.
            bool is_directory = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat status;
                if (fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return -1;
                is_directory = S_ISDIR(status.st_mode);
            }
            if (is_directory) {
                int sub_fd = openat(dir_fd, name, OPEN_DIRECTORY);
                if (sub_fd < 0) return -1;
                int result = empty_directory(sub_fd);
                close(sub_fd);
                if (result != 0) return -1;
                // Like the final step of every level: attempted, outcome
                // ignored (an entry added meanwhile keeps it in place).
                unlinkat(dir_fd, name, AT_REMOVEDIR);
            } else if (unlinkat(dir_fd, name, 0) != 0) {
                return -1;
            }
        }
    }
}

}  // namespace

int remove_tree(const char* path) {
    // O_NOFOLLOW: a symbolic link at path is refused, not entered.
    int dir_fd = open(path, OPEN_DIRECTORY);
    if (dir_fd < 0) return -1;
    int result = empty_directory(dir_fd);
    close(dir_fd);
    if (result != 0) return -1;
    rmdir(path);
    return 0;
}
