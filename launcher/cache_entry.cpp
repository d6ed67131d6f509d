#include "cache_entry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "extract.hpp"
#include "extraction_directory.hpp"
#include "launcher.hpp"
#include "messages.hpp"
#include "path_template.hpp"
#include "reuse_format.hpp"
#include "supervision.hpp"

namespace {

// The expanded cache root, without trailing slashes, and the entry's path.
char cache_root[PATH_CAPACITY];
char entry_path[PATH_CAPACITY];
// The entry's last component, <cache name>-<key>, and its lock file's.
char entry_name[NAME_CAPACITY];
char lock_name[NAME_CAPACITY];
// The cache root (O_PATH), and the entry this run starts from, open with
// its shared lock, which the main program inherits.
int root_fd = -1;
int entry_fd = -1;

[[noreturn]] void refuse(const char* folder, const char* reason) {
    std::fprintf(stderr, MSG_CACHE_REFUSED, folder, reason);
    end_failed_run();
}

// Whether text starts with a content key's CACHE_KEY_LENGTH lower-case hex
// digits.
bool starts_with_key(const char* text) {
    for (std::size_t i = 0; i < CACHE_KEY_LENGTH; ++i) {
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'))) return false;
    }
    return true;
}

bool is_key(const char* text) { return starts_with_key(text) && text[CACHE_KEY_LENGTH] == '\0'; }

bool is_cache_name(const char* text) {
    return text[0] != '\0' && std::strchr(text, '/') == nullptr && std::strcmp(text, ".") != 0 &&
           std::strcmp(text, "..") != 0;
}

// A directory that only this user can change: not a link, owned by this
// user, writable by nobody else. What is inside is as safe as it is.
void check_private_directory(const char* path, int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0) refuse(path, std::strerror(errno));
    if (S_ISLNK(status.st_mode)) refuse(path, CACHE_REASON_LINK);
    if (!S_ISDIR(status.st_mode)) refuse(path, CACHE_REASON_NOT_DIRECTORY);
    if (status.st_uid != geteuid()) refuse(path, CACHE_REASON_FOREIGN_OWNER);
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) refuse(path, CACHE_REASON_WRITABLE);
}

// Makes the levels of the cache root that do not exist, top down. They are
// kept: the cache outlives the run.
void make_missing_levels() {
    char level[PATH_CAPACITY];
    std::size_t length = std::strlen(cache_root);
    for (std::size_t end = 1; end <= length; ++end) {
        if ((end != length && cache_root[end] != '/') || cache_root[end - 1] == '/') continue;
        std::memcpy(level, cache_root, end);
        level[end] = '\0';
        if (mkdir(level, UNPACKED_DIRECTORY_MODE) != 0 && errno != EEXIST) refuse(level, std::strerror(errno));
    }
}

// Opens the cache root, made where it is missing, and checks it and the
// folder that holds it: nobody else may change the root's contents, nor
// move the root away and put another in its place.
void prepare_cache_root() {
    int fd = open(cache_root, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        make_missing_levels();
        fd = open(cache_root, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) refuse(cache_root, std::strerror(errno));
    check_private_directory(cache_root, fd);
    char parent[PATH_CAPACITY];
    std::size_t length = std::strlen(cache_root);
    while (length > 1 && cache_root[length - 1] != '/') --length;
    std::memcpy(parent, cache_root, length);
    parent[length] = '\0';
    struct stat status;
    if (stat(parent, &status) != 0) refuse(cache_root, std::strerror(errno));
    bool foreign = status.st_uid != geteuid() && status.st_uid != 0;
    bool shared = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0;
    if (foreign || shared) refuse(cache_root, CACHE_REASON_UNSAFE_PARENT);
    root_fd = fd;
}

// The entry, opened and checked; -1 when there is none.
int open_entry() {
    int fd = openat(root_fd, entry_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int error_number = errno;
        if (error_number == ENOENT) return -1;
        struct stat status;
        if (fstatat(root_fd, entry_name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(status.st_mode)) refuse(entry_path, CACHE_REASON_LINK);
            if (!S_ISDIR(status.st_mode)) refuse(entry_path, CACHE_REASON_NOT_DIRECTORY);
        }
        refuse(entry_path, std::strerror(error_number));
    }
    check_private_directory(entry_path, fd);
    return fd;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool same_file(int a_fd, int b_fd) {
    struct stat a, b;
    return a_fd >= 0 && b_fd >= 0 && fstat(a_fd, &a) == 0 && fstat(b_fd, &b) == 0 && same_file(a, b);
}

// Waits for a lock. A termination signal while waiting ends the run as one
// during unpacking does. Where the file system has no locks, the run goes
// on without: the install's rename still never replaces an entry.
void lock_waiting(int fd, int operation) {
    while (flock(fd, operation) != 0 && errno == EINTR) {
        if (termination_requested) abandon_unpacking();
    }
}

// Takes the entry opened as fd for this run if it is still the one at the
// entry's name and matches the payload; the shared lock stays with it.
bool adopt_if_intact(int fd) {
    lock_waiting(fd, LOCK_SH);
    struct stat opened, named;
    if (fstat(fd, &opened) != 0 || fstatat(root_fd, entry_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(opened, named)) {
        return false;
    }
    check_payload_header();  // the entry list from its start
    if (!payload_matches_tree(fd)) return false;
    entry_fd = fd;
    return true;
}

void check_room(const char* directory) {
    UnpackingRoom room = check_unpacking_room(root_fd);
    switch (room.problem) {
        case RoomProblem::none:
            return;
        case RoomProblem::unusable:
        case RoomProblem::read_only:
            refuse(directory, std::strerror(room.error_number));
        case RoomProblem::noexec:
            refuse(directory, CACHE_REASON_NOEXEC);
        case RoomProblem::too_small:
            std::fprintf(stderr, MSG_CACHE_TOO_SMALL, directory, room.available, room.needed);
            end_failed_run();
    }
}

// Unpacks into a fresh directory in the cache root, named as extraction
// directories are, which becomes the extraction directory for the time
// being. Returns the length of its path.
std::size_t unpack_into_staging_directory() {
    check_room(cache_root);
    char name[NAME_CAPACITY];
    if (!expand_template(name, EXTRACTION_NAME_TEMPLATE, sizeof name)) {
        std::fprintf(stderr, MSG_TEMPLATE_FAILED, EXTRACTION_NAME_TEMPLATE);
        std::abort();
    }
    join_text(extraction_directory, PATH_CAPACITY, cache_root, "/", name);
    receive_extraction_directory(root_fd);
    // Made here, not with the first entry: a payload without entries
    // still gets its (empty) entry.
    if (create_extraction_directory() < 0) {
        report_error(LABEL_UNPACK_FAILED, errno);
        end_failed_run();
    }
    check_payload_header();
    extract_payload();
    // Private whatever the umask: the entry is checked for this on every start.
    fchmod(extraction_directory_fd, UNPACKED_DIRECTORY_MODE);
    return std::strlen(extraction_directory);
}

// Puts extraction_directory in front of the main program path in place of
// the directory of old_directory_length bytes it was recorded below (the
// staging directory, before it was moved into place).
void rebase_main_program_path(std::size_t old_directory_length) {
    char relative[PATH_CAPACITY];
    join_text(relative, sizeof relative, main_program_path + old_directory_length, "", "");
    join_text(main_program_path, PATH_CAPACITY, extraction_directory, "", relative);
}

// Removes the entry that a new one replaced, now at the staging
// directory's name, unless a running program still holds it: the sweep of
// a later run takes it then.
void remove_replaced(int replaced_fd, const char* name) {
    struct stat identity;
    if (fstat(replaced_fd, &identity) == 0 && flock(replaced_fd, LOCK_EX | LOCK_NB) == 0) {
        remove_tree_at(root_fd, name, &identity);
    }
    close(replaced_fd);
}

// Installs a freshly unpacked entry in place of replaced_fd (the damaged
// entry at the entry's name) or where there is none. Called with the
// install lock held.
void install_entry(int replaced_fd) {
    std::size_t staging_length = unpack_into_staging_directory();
    char staging_name[NAME_CAPACITY];
    std::size_t name_start = std::strlen(cache_root) + 1;
    std::memcpy(staging_name, extraction_directory + name_start, staging_length - name_start + 1);

    // The switch from the staging directory to the entry happens with the
    // handled signals held back: the handler removes the staging directory
    // until the rename, and nothing once the entry is in place.
    sigset_t saved;
    block_handled_signals(&saved);
    if (termination_requested) abandon_unpacking();
    unsigned int how = replaced_fd >= 0 ? RENAME_EXCHANGE : RENAME_NOREPLACE;
    int result = renameat2(root_fd, staging_name, root_fd, entry_name, how);
    int error_number = errno;
    // Another run was quicker (it found the lock file just replaced, so
    // the two did not wait for each other): its entry is used, if intact.
    bool other_entry = result != 0 && error_number == EEXIST && replaced_fd < 0;
    if (result == 0 || other_entry) {
        if (other_entry) remove_extraction_directory();
        extraction_directory_created = 0;
        join_text(extraction_directory, PATH_CAPACITY, entry_path, "", "");
    }
    if (result == 0) {
        rebase_main_program_path(staging_length);
        entry_fd = extraction_directory_fd;
    }
    restore_signal_mask(&saved);
    if (other_entry) {
        close(extraction_directory_fd);
        extraction_directory_fd = -1;
        int fd = open_entry();
        if (fd >= 0 && adopt_if_intact(fd)) return;
    }
    if (result != 0) {
        report_error(LABEL_CACHE_INSTALL_FAILED, error_number);
        end_failed_run();
    }
    if (replaced_fd >= 0) remove_replaced(replaced_fd, staging_name);
}

}  // namespace

void name_cache_entry() {
    const char* pattern = cache_root_template();
    const char* name = cache_name();
    const char* key = cache_key();
    if (pattern == nullptr || name == nullptr || key == nullptr || !is_cache_name(name) || !is_key(key)) {
        std::fputs(MSG_SETTINGS_DAMAGED, stderr);
        std::exit(EXIT_LAUNCHER_FAILURE);
    }
    if (!expand_template(cache_root, pattern, PATH_CAPACITY)) {
        std::fprintf(stderr, MSG_TEMPLATE_FAILED, pattern);
        std::abort();
    }
    std::size_t root_length = std::strlen(cache_root);
    while (root_length > 1 && cache_root[root_length - 1] == '/') cache_root[--root_length] = '\0';
    if (cache_root[0] != '/') refuse(cache_root, CACHE_REASON_RELATIVE);
    // The cache name and the key fit a file name (reuse_format.hpp).
    join_text(entry_name, sizeof entry_name, name, "-", key);
    join_text(lock_name, sizeof lock_name, entry_name, "", CACHE_LOCK_SUFFIX);
    join_text(entry_path, PATH_CAPACITY, cache_root, root_length > 1 ? "/" : "", entry_name);
    join_text(extraction_directory, PATH_CAPACITY, entry_path, "", "");
}

void use_cache_entry() {
    prepare_cache_root();
    receive_extraction_directory(root_fd);
    int seen_fd = open_entry();
    if (seen_fd >= 0 && adopt_if_intact(seen_fd)) return;

    // None, or a damaged one: one run unpacks at a time; the others wait
    // here and then find its entry. From here on a termination signal has
    // something to clean up.
    install_signal_handlers();
    int lock_fd = openat(root_fd, lock_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock_fd < 0) refuse(cache_root, std::strerror(errno));
    lock_waiting(lock_fd, LOCK_EX);
    int current_fd = open_entry();
    bool checked = same_file(current_fd, seen_fd);
    // Only current_fd's lock may stand in the way of removing a replaced entry.
    if (seen_fd >= 0) close(seen_fd);
    if (current_fd >= 0 && !checked && adopt_if_intact(current_fd)) {
        close(lock_fd);
        return;
    }
    install_entry(current_fd);
    close(lock_fd);
}

void hand_entry_lock_to_main_program() { fcntl(entry_fd, F_SETFD, 0); }

bool old_version_name(const char* name, bool* lock_file) {
    if (root_fd < 0) return false;  // not in reuse mode
    const char* own_name = cache_name();
    std::size_t name_length = std::strlen(own_name);
    if (std::strncmp(name, own_name, name_length) != 0 || name[name_length] != '-') return false;
    const char* key = name + name_length + 1;
    if (!starts_with_key(key)) return false;
    const char* rest = key + CACHE_KEY_LENGTH;
    *lock_file = std::strcmp(rest, CACHE_LOCK_SUFFIX) == 0;
    if (*rest != '\0' && !*lock_file) return false;
    return std::strncmp(key, cache_key(), CACHE_KEY_LENGTH) != 0;
}

bool remove_if_old_version(int dir_fd, const char* name) {
    bool lock_file = false;
    if (!old_version_name(name, &lock_file)) return false;
    struct stat status;
    if (fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || status.st_uid != geteuid()) return false;
    if (lock_file ? !S_ISREG(status.st_mode) : !S_ISDIR(status.st_mode)) return false;
    int flags = lock_file ? O_RDONLY | O_NOFOLLOW | O_CLOEXEC : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(dir_fd, name, flags);
    if (fd < 0) return false;
    struct stat opened;
    bool removed = false;
    if (fstat(fd, &opened) == 0 && same_file(opened, status) && flock(fd, LOCK_EX | LOCK_NB) == 0) {
        removed = lock_file ? unlinkat(dir_fd, name, 0) == 0 : remove_tree_at(dir_fd, name, &opened) == 0;
    }
    close(fd);
    return removed;
}
