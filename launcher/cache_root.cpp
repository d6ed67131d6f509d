#include "cache_root.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "launcher.hpp"
#include "remove_tree.hpp"
#include "reuse_format.hpp"

int cache_root_fd = -1;

bool starts_with_key(const char* text) {
    for (std::size_t i = 0; i < CACHE_KEY_LENGTH; ++i) {
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'))) return false;
    }
    return true;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

long now_seconds() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

namespace {

// Whether an entry with this status has not been started for
// CACHE_IDLE_SECONDS.
bool idle(const struct stat& status) { return now_seconds() - status.st_mtim.tv_sec >= CACHE_IDLE_SECONDS; }

// Opens the lock file name below dir_fd if a launcher made it: a regular
// file of this user, not a link, that holds CACHE_LOCK_MARK and nothing
// else. -1 otherwise.
int open_marked_lock(int dir_fd, const char* name) {
    int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat status;
    char content[sizeof CACHE_LOCK_MARK];
    constexpr auto MARK_LENGTH = static_cast<ssize_t>(sizeof CACHE_LOCK_MARK - 1);
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
        status.st_size != MARK_LENGTH || read(fd, content, sizeof content) != MARK_LENGTH ||
        std::memcmp(content, CACHE_LOCK_MARK, sizeof CACHE_LOCK_MARK - 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Another build's entry of this application, or its lock file, by name.
struct OldVersion {
    bool lock_file;
    char entry_name[NAME_CAPACITY];
    char lock_name[NAME_CAPACITY];
};

bool old_version_named(const char* name, OldVersion* old) {
    if (cache_root_fd < 0) return false;  // not in reuse mode
    const char* own_name = cache_name();
    std::size_t name_length = std::strlen(own_name);
    if (std::strncmp(name, own_name, name_length) != 0 || name[name_length] != '-') return false;
    const char* key = name + name_length + 1;
    if (!starts_with_key(key) || std::strncmp(key, cache_key(), CACHE_KEY_LENGTH) == 0) return false;
    const char* rest = key + CACHE_KEY_LENGTH;
    old->lock_file = std::strcmp(rest, CACHE_LOCK_SUFFIX) == 0;
    if (*rest != '\0' && !old->lock_file) return false;
    std::size_t entry_length = static_cast<std::size_t>(rest - name);
    std::memcpy(old->entry_name, name, entry_length);
    old->entry_name[entry_length] = '\0';
    join_text(old->lock_name, sizeof old->lock_name, old->entry_name, "", CACHE_LOCK_SUFFIX);
    return true;
}

// Removes the old entry name below dir_fd: a directory of this user, not a
// link, idle, that no running program holds (its shared lock).
bool remove_old_entry(int dir_fd, const char* name) {
    struct stat status;
    if (fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || status.st_uid != geteuid() ||
        !S_ISDIR(status.st_mode) || !idle(status)) {
        return false;
    }
    int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat opened;
    bool removed = fstat(fd, &opened) == 0 && same_file(opened, status) &&
                   flock(fd, LOCK_EX | LOCK_NB) == 0 && remove_tree_at(dir_fd, name, &opened) == 0;
    close(fd);
    return removed;
}

}  // namespace

bool old_version_present(int dir_fd, const char* name) {
    OldVersion old;
    if (!old_version_named(name, &old)) return false;
    int lock_fd = open_marked_lock(dir_fd, old.lock_name);
    if (lock_fd < 0) return false;
    close(lock_fd);
    // A lock file whose entry is gone, or an idle entry.
    struct stat status;
    if (old.lock_file)
        return fstatat(dir_fd, old.entry_name, &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    return fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == geteuid() && idle(status);
}

bool remove_if_old_version(int dir_fd, const char* name) {
    OldVersion old;
    if (!old_version_named(name, &old)) return false;
    int lock_fd = open_marked_lock(dir_fd, old.lock_name);
    if (lock_fd < 0) return false;
    bool removed = false;
    if (!old.lock_file) removed = remove_old_entry(dir_fd, name);
    // The lock file goes with its entry, or alone once the entry is gone;
    // never while a run holds it to install the entry.
    struct stat status;
    bool entry_gone = fstatat(dir_fd, old.entry_name, &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    if (entry_gone && flock(lock_fd, LOCK_EX | LOCK_NB) == 0 && unlinkat(dir_fd, old.lock_name, 0) == 0) {
        removed = true;
    }
    close(lock_fd);
    return removed;
}
