#include "cache_entry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cache_root.hpp"
#include "error_description.hpp"
#include "extract.hpp"
#include "extraction_directory.hpp"
#include "launcher.hpp"
#include "messages.hpp"
#include "path_template.hpp"
#include "remove_tree.hpp"
#include "rename_entry.hpp"
#include "reuse_format.hpp"
#include "run_end.hpp"
#include "signal_mask.hpp"
#include "signals.hpp"
#include "sweep.hpp"
#include "temporary_directory.hpp"
#include "tree_check.hpp"
#include "trusted_path.hpp"
#include "unpack_rules.hpp"

namespace {

// The expanded cache root, without trailing slashes, and the entry's path.
char cache_root[PATH_CAPACITY];
char entry_path[PATH_CAPACITY];
// The entry's last component, <cache name>-<key>, and its lock file's.
char entry_name[NAME_CAPACITY];
char lock_name[NAME_CAPACITY];
// The entry this run starts from, open with its shared lock, which the
// main program inherits; the cache root's descriptor is cache_root_fd
// (cache_root.hpp).
int entry_fd = -1;

// What the user can do about a cache folder that this start does without:
// the variable that the cache root's template starts from, where it has one.
const char* cache_remedy() {
    const char* pattern = cache_root_template();
    // Variable names are compared without regard to ASCII letter case.
    auto uses = [pattern](const char* variable) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        for (const char* at = pattern; *at != '\0'; ++at) {
            std::size_t i = 0;
            while (variable[i] != '\0' && lower(at[i]) == lower(variable[i])) ++i;
            if (variable[i] == '\0') return true;
        }
        return false;
    };
    if (uses("{CACHE_DIR}")) return CACHE_REMEDY_CACHE_DIR;
    if (uses("{HOME}")) return CACHE_REMEDY_HOME;
    return "";
}

// This start does without the cache: it runs as a per-run one. A cause
// that the user should fix gets a warning (warn_unusable); one that merely
// makes the cache unavailable here (no home folder, a read-only or full file
// system, no permission) is silent.
bool fall_back() {
    if (entry_fd >= 0) close(entry_fd);
    entry_fd = -1;
    if (cache_root_fd >= 0) close(cache_root_fd);
    cache_root_fd = -1;
    return false;
}

bool warn_unusable(const char* folder, const char* reason) {
    std::fprintf(stderr, MSG_CACHE_UNUSABLE, folder, reason, cache_remedy());
    return fall_back();
}

bool is_key(const char* text) { return starts_with_key(text) && text[CACHE_KEY_LENGTH] == '\0'; }

bool is_cache_name(const char* text) {
    return text[0] != '\0' && std::strchr(text, '/') == nullptr && std::strcmp(text, ".") != 0 &&
           std::strcmp(text, "..") != 0;
}

// Why fd is not a directory that only this user can change (not a link,
// owned by this user, writable by nobody else), or nullptr when it is one.
// What is inside is as safe as it is. *status gets fd's status.
const char* private_directory_problem(int fd, struct stat* status) {
    if (fstat(fd, status) != 0) return error_description(errno);
    return private_folder_problem(*status, geteuid());
}

// Marks the cache root, just made by this run, for backup tools. fd may be
// an O_PATH descriptor.
void tag_cache_root(int fd) {
    int tag =
        openat(fd, CACHE_DIRECTORY_TAG_NAME, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (tag < 0) return;
    // Best effort: a root without its tag works all the same.
    if (write(tag, CACHE_DIRECTORY_TAG, sizeof CACHE_DIRECTORY_TAG - 1) < 0)
        unlinkat(fd, CACHE_DIRECTORY_TAG_NAME, 0);
    close(tag);
}

// Makes the levels of the cache root that do not exist, top down. They are
// kept: the cache outlives the run. They are private (0700) whatever the
// umask: a umask such as 0277 would otherwise leave a level, ~/.cache
// perhaps, that nobody can write into, for every later start and for other
// applications. False when a level cannot be made; *made_root tells
// whether the root itself was made here.
bool make_missing_levels(bool* made_root) {
    char level[PATH_CAPACITY];
    std::size_t length = std::strlen(cache_root);
    *made_root = false;
    int error_number = 0;
    for (std::size_t end = 1; end <= length && error_number == 0; ++end) {
        if ((end != length && cache_root[end] != '/') || cache_root[end - 1] == '/') continue;
        std::memcpy(level, cache_root, end);
        level[end] = '\0';
        if (mkdir(level, UNPACKED_DIRECTORY_MODE) == 0) {
            // What the umask took goes back (the level is this user's).
            if (fchmodat(AT_FDCWD, level, UNPACKED_DIRECTORY_MODE, 0) != 0) error_number = errno;
            *made_root = end == length;
        } else if (errno != EEXIST) {
            error_number = errno;
        }
    }
    return error_number == 0;
}

// Whether the cache root's path can be trusted; if not, the warning that
// this start does without the cache. A level that cannot be examined
// counts as trusted here: opening the root then fails with its reason.
bool path_trusted() {
    PathTrust trust;
    check_trusted_path(cache_root, &trust);
    if (trust.problem == TrustProblem::none || trust.problem == TrustProblem::unusable) return true;
    std::fprintf(stderr, MSG_CACHE_UNTRUSTED, cache_root, describe_trust_problem(trust), cache_remedy());
    return fall_back();
}

// What open_entry returns besides a descriptor.
constexpr int NO_ENTRY = -1;
constexpr int ENTRY_UNUSABLE = -2;

// The entry, opened and checked; NO_ENTRY when there is none,
// ENTRY_UNUSABLE when something else stands at its name (with a warning)
// or it cannot be opened (silently). *opened gets its status.
int open_entry(struct stat* opened) {
    int fd = openat(cache_root_fd, entry_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int error_number = errno;
        if (error_number == ENOENT) return NO_ENTRY;
        struct stat status;
        if (fstatat(cache_root_fd, entry_name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(status.st_mode)) {
                warn_unusable(entry_path, CACHE_REASON_LINK);
                return ENTRY_UNUSABLE;
            }
            if (!S_ISDIR(status.st_mode)) {
                warn_unusable(entry_path, CACHE_REASON_NOT_DIRECTORY);
                return ENTRY_UNUSABLE;
            }
        }
        fall_back();
        return ENTRY_UNUSABLE;
    }
    if (const char* problem = private_directory_problem(fd, opened)) {
        close(fd);
        warn_unusable(entry_path, problem);
        return ENTRY_UNUSABLE;
    }
    return fd;
}

// Whether a step in the cache root that failed with error_number is worth
// another try: the file system is full (space, inodes, quota), and the
// sweep that a start makes for room removed something there.
bool room_for_more(int error_number) {
    return (error_number == ENOSPC || error_number == EDQUOT) && sweep_for_room(cache_root_fd);
}

// Waits for a lock. A termination signal while waiting ends the run as one
// during unpacking does. Where the file system has no locks, the run goes
// on without: the install's rename still never replaces an entry.
void lock_waiting(int fd, int operation) {
    while (flock(fd, operation) != 0 && errno == EINTR) {
        if (termination_requested) abandon_unpacking();
    }
}

// Notes a start of the entry opened as fd (status: its status), for the
// sweep of other builds: its modification time, when that is older than
// CACHE_START_NOTE_SECONDS. Best effort (a read-only file system keeps the
// time it has).
void note_start(int fd, const struct stat& status) {
    // futimens through syscall, which the launcher imports anyway: each
    // function it imports costs a lookup at every start.
    if (now_seconds() - status.st_mtim.tv_sec >= CACHE_START_NOTE_SECONDS) {
        syscall(SYS_utimensat, fd, nullptr, nullptr, 0);
    }
}

// Takes the entry opened as fd (open_entry, which gave its status as
// opened) for this run if, once locked, it is still the one at the entry's
// name and matches the payload; the shared lock stays with it.
bool adopt_if_intact(int fd, const struct stat& opened) {
    lock_waiting(fd, LOCK_SH);
    struct stat named;
    if (fstatat(cache_root_fd, entry_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(opened, named)) {
        return false;
    }
    if (!payload_matches_tree(fd)) return false;
    note_start(fd, opened);
    entry_fd = fd;
    return true;
}

// Whether the cache root takes the payload unpacked. A file system mounted
// noexec is the user's to fix; one that is read-only, full or closed to
// this user merely makes the cache unavailable here. Full, it is swept
// first (sweep_for_room): the folders of killed first runs and the idle
// entries of other builds may be what fills it.
bool room_for_entry() {
    UnpackingRoom room = check_unpacking_room(cache_root_fd);
    if (room.problem == RoomProblem::too_small && sweep_for_room(cache_root_fd)) {
        room = check_unpacking_room(cache_root_fd);
    }
    if (room.problem == RoomProblem::none) return true;
    if (room.problem == RoomProblem::noexec) return warn_unusable(cache_root, CACHE_REASON_NOEXEC);
    return fall_back();
}

// Unpacks into a fresh directory in the cache root, named as extraction
// directories are, which becomes the extraction directory for the time
// being. Returns the length of its path, or 0 when the cache root has no
// room for it or the directory cannot be made there (nothing was made).
std::size_t unpack_into_staging_directory() {
    if (!room_for_entry()) return 0;
    char name[NAME_CAPACITY];
    if (!expand_template(name, EXTRACTION_NAME_TEMPLATE, sizeof name)) {
        std::fprintf(stderr, MSG_TEMPLATE_FAILED, EXTRACTION_NAME_TEMPLATE);
        std::abort();
    }
    join_text(extraction_directory, PATH_CAPACITY, cache_root, "/", name);
    receive_extraction_directory(cache_root_fd);
    // Made here, not with the first entry: a payload without entries
    // still gets its (empty) entry.
    if (create_extraction_directory() < 0 && (!room_for_more(errno) || create_extraction_directory() < 0)) {
        fall_back();
        return 0;
    }
    extract_payload();
    // Private whatever the umask: the entry is checked for this on every start.
    fchmod(extraction_directory_fd, UNPACKED_DIRECTORY_MODE);
    return std::strlen(extraction_directory);
}

// Puts the payload's window back at the payload's start, where
// accept_payload left it, once this run has unpacked the payload but does
// without the cache after all: the per-run start that follows unpacks it
// anew. Its header passed before.
void rewind_payload() { check_payload_header(); }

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
// (Or at the aside name, where the swap was made by plain renames and the
// staging directory's name was taken in between: the removal touches only
// the directory it was given, by device and inode.)
void remove_replaced(int replaced_fd, const char* name, const char* aside) {
    struct stat identity;
    if (fstat(replaced_fd, &identity) == 0 && flock(replaced_fd, LOCK_EX | LOCK_NB) == 0 &&
        remove_tree_at(cache_root_fd, name, &identity) != 0) {
        remove_tree_at(cache_root_fd, aside, &identity);
    }
    close(replaced_fd);
}

// The name through which a kernel without RENAME_EXCHANGE swaps the
// entries: the staging directory's with its last character changed, so
// that it has the form of an extraction directory of this process, which
// the sweep of a later run removes if it is ever left behind.
void aside_name(char* aside, const char* staging_name) {
    std::size_t length = std::strlen(staging_name);
    std::memcpy(aside, staging_name, length + 1);
    aside[length - 1] = aside[length - 1] == 'A' ? 'B' : 'A';
}

// Installs a freshly unpacked entry in place of replaced_fd (the damaged
// entry at the entry's name) or where there is none. Called with the
// install lock held. False when the cache has no room for it.
bool install_entry(int replaced_fd) {
    std::size_t staging_length = unpack_into_staging_directory();
    if (staging_length == 0) {
        if (replaced_fd >= 0) close(replaced_fd);
        return false;
    }
    char staging_name[NAME_CAPACITY];
    std::size_t name_start = std::strlen(cache_root) + 1;
    std::memcpy(staging_name, extraction_directory + name_start, staging_length - name_start + 1);

    // The switch from the staging directory to the entry happens with the
    // handled signals held back: the handler removes the staging directory
    // until the rename, and nothing once the entry is in place.
    sigset_t saved;
    block_handled_signals(&saved);
    if (termination_requested) abandon_unpacking();
    char aside[NAME_CAPACITY];
    aside_name(aside, staging_name);
    int result = replaced_fd >= 0 ? exchange_folders(cache_root_fd, staging_name, entry_name, aside)
                                  : rename_no_replace(cache_root_fd, staging_name, cache_root_fd, entry_name);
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
        struct stat opened;
        int fd = open_entry(&opened);
        if (fd == ENTRY_UNUSABLE) {
            rewind_payload();
            return false;
        }
        if (fd >= 0 && adopt_if_intact(fd, opened)) return true;
    }
    if (result != 0) {
        report_error(LABEL_CACHE_INSTALL_FAILED, error_number);
        end_failed_run();
    }
    if (replaced_fd >= 0) remove_replaced(replaced_fd, staging_name, aside);
    return true;
}

// Opens the entry's lock file, made (and marked) by this run when there is
// none: a file that was there already keeps whatever it holds, so a file
// of the user's never gets the mark. -1 with errno set on failure.
int open_lock_file() {
    constexpr int CREATE_LOCK = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(cache_root_fd, lock_name, CREATE_LOCK, 0600);
    if (fd < 0 && room_for_more(errno)) fd = openat(cache_root_fd, lock_name, CREATE_LOCK, 0600);
    if (fd >= 0) {
        // Best effort: without its mark, the entry is never swept.
        ssize_t written = write(fd, CACHE_LOCK_MARK, sizeof CACHE_LOCK_MARK - 1);
        static_cast<void>(written);
        return fd;
    }
    if (errno != EEXIST) return -1;
    return openat(cache_root_fd, lock_name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

bool open_cache_root() {
    if (!path_trusted()) return false;
    int fd = open(cache_root, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    bool made = false;
    if (fd < 0 && errno == ENOENT) {
        // A level that cannot be made (a home folder that does not exist
        // or is not writable, a read-only file system): no cache here.
        if (!make_missing_levels(&made)) return fall_back();
        // A level that somebody else made first, in a folder shared with a
        // sticky bit, is theirs: the whole path is looked at again.
        if (!path_trusted()) return false;
        fd = open(cache_root, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return fall_back();
    // Writable by others with a sticky bit passes the path's check, but
    // they could still take the entry's name first.
    struct stat status;
    bool known = fstat(fd, &status) == 0;
    if (known && S_ISDIR(status.st_mode) && (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close(fd);
        std::fprintf(stderr, MSG_CACHE_UNTRUSTED, cache_root, CACHE_REASON_WRITABLE, cache_remedy());
        return fall_back();
    }
    if (const char* problem = known ? private_folder_problem(status, geteuid()) : error_description(errno)) {
        close(fd);
        return warn_unusable(cache_root, problem);
    }
    if (made) tag_cache_root(fd);
    cache_root_fd = fd;
    return true;
}

bool name_cache_entry() {
    const char* pattern = cache_root_template();
    const char* name = cache_name();
    const char* key = cache_key();
    if (pattern == nullptr || name == nullptr || key == nullptr || !is_cache_name(name) || !is_key(key)) {
        std::fputs(MSG_SETTINGS_DAMAGED, stderr);
        std::exit(EXIT_LAUNCHER_FAILURE);
    }
    // No home folder to expand {HOME} or {CACHE_DIR} from (neither HOME
    // nor a password entry), or one that is relative: no cache here.
    if (!expand_template(cache_root, pattern, PATH_CAPACITY)) return false;
    std::size_t root_length = std::strlen(cache_root);
    while (root_length > 1 && cache_root[root_length - 1] == '/') cache_root[--root_length] = '\0';
    if (cache_root[0] != '/') return false;
    // The cache name and the key fit a file name (reuse_format.hpp).
    join_text(entry_name, sizeof entry_name, name, "-", key);
    join_text(lock_name, sizeof lock_name, entry_name, "", CACHE_LOCK_SUFFIX);
    join_text(entry_path, PATH_CAPACITY, cache_root, root_length > 1 ? "/" : "", entry_name);
    join_text(extraction_directory, PATH_CAPACITY, entry_path, "", "");
    return true;
}

bool use_cache_entry() {
    receive_extraction_directory(cache_root_fd);
    struct stat seen;
    int seen_fd = open_entry(&seen);
    if (seen_fd == ENTRY_UNUSABLE) return false;
    if (seen_fd >= 0 && adopt_if_intact(seen_fd, seen)) return true;

    // None, or a damaged one: one run unpacks at a time; the others wait
    // here and then find its entry. From here on a termination signal has
    // something to clean up.
    install_signal_handlers();
    // A lock file that cannot be made (a read-only or full file system):
    // the entry cannot be installed either.
    int lock_fd = open_lock_file();
    if (lock_fd < 0) {
        if (seen_fd >= 0) close(seen_fd);
        return fall_back();
    }
    lock_waiting(lock_fd, LOCK_EX);
    struct stat current;
    int current_fd = open_entry(&current);
    bool checked = seen_fd >= 0 && current_fd >= 0 && same_file(current, seen);
    // Only current_fd's lock may stand in the way of removing a replaced entry.
    if (seen_fd >= 0) close(seen_fd);
    bool usable = current_fd != ENTRY_UNUSABLE;
    if (usable && current_fd >= 0 && !checked && adopt_if_intact(current_fd, current)) {
        close(lock_fd);
        return true;
    }
    if (usable) usable = install_entry(current_fd);
    close(lock_fd);
    return usable;
}

void hand_entry_lock_to_main_program() { fcntl(entry_fd, F_SETFD, 0); }
