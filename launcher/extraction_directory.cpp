#include "extraction_directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "directory_entry.hpp"
#include "cache_entry.hpp"
#include "launcher.hpp"
#include "messages.hpp"
#include "random_text.hpp"
#include "supervision.hpp"

volatile std::sig_atomic_t temporary_directory_fd = -1;
volatile std::sig_atomic_t extraction_directory_fd = -1;

namespace {

// Where the extraction directory's last component starts in its path.
std::size_t name_offset = 0;
// Device and inode of the extraction directory, set before
// extraction_directory_created.
struct stat extraction_identity;
// The launcher's own pid, which the child checks against its parent's.
pid_t launcher_pid = 0;
// Device and inode of the folder the main program was written into.
struct stat main_folder_identity;
bool main_folder_noted = false;

// Levels of the temporary directory made by this run: the lengths of their
// paths, prefixes of extraction_directory, in the order they were made.
// created_count is raised only after the length is in place, so the
// handler never reads a length that is not yet written.
std::size_t created_lengths[PATH_CAPACITY / 2];
volatile std::sig_atomic_t created_count = 0;

// Cuts path (of length *length) at its last "/", dropping further trailing
// slashes, so that it names the directory holding what it named. "/" and
// "." are where it ends. False when nothing is left to cut.
bool cut_last_component(char* path, std::size_t* length) {
    std::size_t end = *length;
    while (end > 0 && path[end - 1] != '/') --end;
    if (end == 0) {
        if (std::strcmp(path, ".") == 0) return false;
        std::memcpy(path, ".", 2);
        *length = 1;
        return true;
    }
    if (*length == 1) return false;  // "/"
    while (end > 1 && path[end - 1] == '/') --end;
    path[end] = '\0';
    *length = end;
    return true;
}

// The path of the directory that receives the extraction directory.
std::size_t receiving_directory(char* path) {
    std::size_t length = std::strlen(extraction_directory);
    std::memcpy(path, extraction_directory, length + 1);
    cut_last_component(path, &length);
    return length;
}

[[noreturn]] void refuse(const char* format, const char* directory, const char* detail) {
    std::fprintf(stderr, format, directory, detail);
    end_failed_run();
}

// Other users must not be able to rename or replace what this run puts in
// the directory: it belongs to this user or to root, and nobody else may
// write it, unless the sticky bit keeps them to their own entries.
void check_ownership(const char* directory, const struct stat& status) {
    if (status.st_uid != geteuid() && status.st_uid != 0) {
        std::fprintf(stderr, MSG_TEMP_FOREIGN_OWNER, directory, static_cast<unsigned long>(status.st_uid));
        end_failed_run();
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0) {
        std::fprintf(stderr, MSG_TEMP_SHARED_WRITABLE, directory, static_cast<unsigned>(status.st_mode & 07777));
        end_failed_run();
    }
}

// The checks of a file system for unpacking that need nothing but the
// directory's descriptor; directory names the directory in the message.
void check_file_system(int fd, const char* directory) {
    UnpackingRoom room = check_unpacking_room(fd);
    switch (room.problem) {
        case RoomProblem::none:
            return;
        case RoomProblem::unusable:
            refuse(MSG_TEMP_UNUSABLE, directory, std::strerror(room.error_number));
        case RoomProblem::noexec:
            refuse(MSG_TEMP_NOEXEC, directory, "");
        case RoomProblem::read_only:
            refuse(MSG_TEMP_READ_ONLY, directory, std::strerror(room.error_number));
        case RoomProblem::too_small:
            std::fprintf(stderr, MSG_TEMP_TOO_SMALL, directory, room.available, room.needed);
            end_failed_run();
    }
}

// Makes the missing levels of the receiving directory below the existing
// one, path cut to existing_length, top down, noting each that this run
// made. The handled signals are held back meanwhile, so that a level is
// never made without being noted.
void create_missing_levels(const char* receiving, std::size_t receiving_length, std::size_t existing_length) {
    sigset_t saved;
    block_handled_signals(&saved);
    char level[PATH_CAPACITY];
    std::size_t start = existing_length;
    while (start < receiving_length) {
        std::size_t end = start;
        while (end < receiving_length && receiving[end] == '/') ++end;
        while (end < receiving_length && receiving[end] != '/') ++end;
        std::memcpy(level, receiving, end);
        level[end] = '\0';
        if (mkdir(level, UNPACKED_DIRECTORY_MODE) == 0) {
            created_lengths[created_count] = end;
            created_count = created_count + 1;
        } else if (errno != EEXIST) {
            int error_number = errno;
            restore_signal_mask(&saved);
            refuse(MSG_TEMP_UNUSABLE, receiving, std::strerror(error_number));
        }
        start = end;
    }
    restore_signal_mask(&saved);
}

}  // namespace

UnpackingRoom check_unpacking_room(int fd) {
    UnpackingRoom room{RoomProblem::none, 0, 0, payload_size()};
    struct statvfs file_system;
    if (fstatvfs(fd, &file_system) != 0) return {RoomProblem::unusable, errno, 0, room.needed};
    if (file_system.f_flag & ST_NOEXEC) return {RoomProblem::noexec, 0, 0, room.needed};
    if (faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) return {RoomProblem::read_only, errno, 0, room.needed};
    if (file_system.f_blocks == 0) return room;  // a file system that counts no blocks
    // Root may use the blocks reserved for it.
    unsigned long long blocks = geteuid() == 0 ? file_system.f_bfree : file_system.f_bavail;
    room.available = blocks * file_system.f_frsize;
    if (room.needed > room.available) room.problem = RoomProblem::too_small;
    return room;
}

void receive_extraction_directory(int directory_fd) {
    launcher_pid = getpid();
    name_offset = std::strlen(extraction_directory);
    while (name_offset > 0 && extraction_directory[name_offset - 1] != '/') --name_offset;
    temporary_directory_fd = directory_fd;
}

void prepare_temporary_directory() {
    char receiving[PATH_CAPACITY];
    std::size_t receiving_length = receiving_directory(receiving);

    // The checks go to the directory that exists: the receiving one, or the
    // nearest existing level above it, below which the rest is made.
    char existing[PATH_CAPACITY];
    std::memcpy(existing, receiving, receiving_length + 1);
    std::size_t existing_length = receiving_length;
    int fd = -1;
    for (;;) {
        fd = open(existing, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) break;
        int error_number = errno;
        if (error_number != ENOENT || !cut_last_component(existing, &existing_length)) {
            refuse(MSG_TEMP_UNUSABLE, receiving, std::strerror(error_number));
        }
    }
    struct stat status;
    if (fstat(fd, &status) != 0) refuse(MSG_TEMP_UNUSABLE, existing, std::strerror(errno));
    check_ownership(existing, status);
    check_file_system(fd, existing);
    if (existing_length == receiving_length && std::strcmp(existing, receiving) == 0) {
        receive_extraction_directory(fd);
        return;
    }
    close(fd);
    // "." stands for the working directory of a relative path: the levels
    // below it start at the path's beginning.
    if (std::strcmp(existing, ".") == 0 && receiving[0] != '.') existing_length = 0;
    create_missing_levels(receiving, receiving_length, existing_length);
    fd = open(receiving, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &status) != 0) refuse(MSG_TEMP_UNUSABLE, receiving, std::strerror(errno));
    check_ownership(receiving, status);
    receive_extraction_directory(fd);
}

int create_extraction_directory() {
    const char* name = extraction_directory + name_offset;
    // The extraction directory carries a shared lock from right after its
    // mkdir until it is gone: a live run's directory is never swept, and
    // cleaners that honour such locks leave it alone. Between the mkdir and
    // the lock, a shared lock on the temporary directory itself marks the
    // creation as under way; the sweep only removes a directory while it
    // holds that lock exclusively (sweep_candidate), so it never meets one
    // that is still being made, whatever PID namespace made it.
    // Never waited for: when another process holds the temporary directory
    // exclusively (a cleaner at work), no sweep can take it either.
    int gate = openat(temporary_directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (gate >= 0) flock(gate, LOCK_SH | LOCK_NB);
    int fd = -1;
    int error_number = 0;
    if (mkdirat(temporary_directory_fd, name, UNPACKED_DIRECTORY_MODE) != 0) {
        error_number = errno;
        if (gate >= 0) close(gate);
        // Whatever stands at its path already (a directory, a file, a link)
        // belongs to somebody else, and nothing is written into it.
        if (error_number == EEXIST) {
            std::fprintf(stderr, MSG_DIRECTORY_EXISTS, extraction_directory);
            end_failed_run();
        }
        errno = error_number;
        return -1;
    }
    fd = openat(temporary_directory_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat made;
    if (fd < 0 && errno == EACCES && fstatat(temporary_directory_fd, name, &made, AT_SYMLINK_NOFOLLOW) == 0) {
        // A umask took the owner's read bit, which the lock needs an open
        // descriptor for: lent for the open, then taken back.
        if (fchmodat(temporary_directory_fd, name, (made.st_mode & 07777) | S_IRUSR, 0) == 0) {
            fd = openat(temporary_directory_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) fchmod(fd, made.st_mode & 07777);
        }
    }
    if (fd < 0 || fstat(fd, &extraction_identity) != 0) {
        error_number = errno;
        if (fd >= 0) close(fd);
        unlinkat(temporary_directory_fd, name, AT_REMOVEDIR);
        if (gate >= 0) close(gate);
        errno = error_number;
        return -1;
    }
    flock(fd, LOCK_SH);
    if (gate >= 0) close(gate);
    extraction_directory_fd = fd;
    extraction_directory_created = 1;
    return fd;
}

void remove_extraction_directory() {
    if (extraction_directory_created) {
        remove_tree_at(temporary_directory_fd, extraction_directory + name_offset, &extraction_identity);
    }
    char level[PATH_CAPACITY];
    for (int i = created_count; i > 0; --i) {
        std::size_t length = created_lengths[i - 1];
        std::memcpy(level, extraction_directory, length);
        level[length] = '\0';
        rmdir(level);
    }
}

void note_main_program_folder(const struct stat& folder) {
    main_folder_identity = folder;
    main_folder_noted = true;
}

void prepare_main_program_start() {
    // The main program never outlives the launcher: SIGKILL when the
    // launcher dies, however it dies. A launcher that died before this
    // line has already handed the child to another parent.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != launcher_pid) _exit(EXIT_LAUNCHER_FAILURE);
    check_main_program_folder();
}

void check_main_program_folder() {
    // Without an entry there is no main program, and the exec says so.
    if (main_program_path[0] == '\0') return;
    char folder[PATH_CAPACITY];
    std::size_t length = std::strlen(main_program_path);
    std::memcpy(folder, main_program_path, length + 1);
    while (length > 0 && folder[length - 1] != '/') --length;
    folder[length] = '\0';
    struct stat status;
    if (main_folder_noted && stat(folder, &status) == 0 && status.st_dev == main_folder_identity.st_dev &&
        status.st_ino == main_folder_identity.st_ino) {
        return;
    }
    std::fprintf(stderr, MSG_DIRECTORY_REPLACED, extraction_directory);
    _exit(EXIT_LAUNCHER_FAILURE);
}

void explain_exec_failure(int error_number) {
    struct statvfs file_system;
    if (error_number != EACCES || fstatvfs(temporary_directory_fd, &file_system) != 0) return;
    if ((file_system.f_flag & ST_NOEXEC) == 0) return;
    char receiving[PATH_CAPACITY];
    receiving_directory(receiving);
    std::fprintf(stderr, MSG_TEMP_NOEXEC, receiving);
}

namespace {

// Directories removed, and seconds spent, by one sweep at most.
constexpr int SWEEP_MAX_DIRECTORIES = 256;
constexpr time_t SWEEP_SECONDS = 5;
// Names that the launcher reads to decide whether a sweep is needed at all.
constexpr int SWEEP_SCAN_ENTRIES = 16384;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_base64url(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '_';
}

// The process id in a name of the exact form EXTRACTION_TEMPLATE makes:
// EXTRACTION_NAME_PREFIX, a process id, "_", six digits, "_", and
// RANDOM_TEXT_LENGTH base64url characters. 0 for any other name.
long extraction_name_pid(const char* name) {
    std::size_t prefix = std::strlen(EXTRACTION_NAME_PREFIX);
    if (std::strncmp(name, EXTRACTION_NAME_PREFIX, prefix) != 0) return 0;
    const char* p = name + prefix;
    long pid = 0;
    int digits = 0;
    for (; is_digit(*p); ++p, ++digits) {
        if (digits == 10) return 0;
        pid = pid * 10 + (*p - '0');
    }
    if (digits == 0 || name[prefix] == '0' || *p++ != '_') return 0;
    for (int i = 0; i < 6; ++i) {
        if (!is_digit(*p++)) return 0;
    }
    if (*p++ != '_') return 0;
    for (std::size_t i = 0; i < RANDOM_TEXT_LENGTH; ++i) {
        if (!is_base64url(*p++)) return 0;
    }
    return *p == '\0' ? pid : 0;
}

bool process_alive(long pid) { return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// Removes the directory name below dir_fd if it was left by a run that is
// gone: a directory of this user (not a link), its process id not alive,
// its lock free, and no directory being made below dir_fd at the moment
// (the exclusive lock on gate_fd, see create_extraction_directory).
bool sweep_candidate(int dir_fd, int gate_fd, const char* name) {
    long pid = extraction_name_pid(name);
    if (pid <= 0 || process_alive(pid)) return false;
    // Never this run's own directory, even once the launcher is gone: that
    // is for a later run to find.
    if (std::strcmp(name, extraction_directory + name_offset) == 0) return false;
    struct stat status;
    if (fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid()) return false;
    int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat opened;
    bool removed = false;
    if (fstat(fd, &opened) == 0 && opened.st_dev == status.st_dev && opened.st_ino == status.st_ino &&
        flock(fd, LOCK_EX | LOCK_NB) == 0 && flock(gate_fd, LOCK_EX | LOCK_NB) == 0) {
        flock(gate_fd, LOCK_UN);
        removed = remove_tree_at(dir_fd, name, &opened) == 0;
    }
    close(fd);
    return removed;
}

time_t monotonic_seconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

// The names of a directory, read with getdents64 into a fixed buffer.
struct NameReader {
    int fd;
    long count;
    long offset;
    alignas(linux_dirent64) char buffer[4096];
};

// The next name, or nullptr at the end (or on a failed read).
const char* next_name(NameReader* reader) {
    if (reader->offset >= reader->count) {
        reader->count = syscall(SYS_getdents64, reader->fd, reader->buffer, sizeof reader->buffer);
        reader->offset = 0;
        if (reader->count <= 0) return nullptr;
    }
    const auto* entry = reinterpret_cast<const linux_dirent64*>(reader->buffer + reader->offset);
    reader->offset += entry->d_reclen;
    return entry->d_name;
}

// True when the temporary directory holds a name of the extraction form
// whose process is gone, or (in reuse mode) another build's cache entry:
// only then is a sweep worth its process. Read in
// the launcher itself, at most SWEEP_SCAN_ENTRIES names, so that a run
// that finds nothing to sweep (nearly every run) costs one short read of
// the directory and no fork.
bool abandoned_name_present() {
    NameReader reader{openat(temporary_directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), 0, 0, {}};
    if (reader.fd < 0) return false;
    bool found = false;
    for (int seen = 0; !found && seen < SWEEP_SCAN_ENTRIES; ++seen) {
        const char* name = next_name(&reader);
        if (name == nullptr) break;
        long pid = extraction_name_pid(name);
        bool lock_file = false;
        found = (pid > 0 && !process_alive(pid)) || old_version_name(name, &lock_file);
    }
    close(reader.fd);
    return found;
}

// The sweep itself, in a process of its own.
void sweep() {
    NameReader reader{openat(temporary_directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), 0, 0, {}};
    int gate_fd = openat(temporary_directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (reader.fd < 0 || gate_fd < 0) return;
    time_t deadline = monotonic_seconds() + SWEEP_SECONDS;
    int removed = 0;
    while (const char* name = next_name(&reader)) {
        if (sweep_candidate(reader.fd, gate_fd, name) || remove_if_old_version(reader.fd, name)) ++removed;
        if (removed == SWEEP_MAX_DIRECTORIES || monotonic_seconds() >= deadline) return;
    }
}

}  // namespace

void start_sweep() {
    if (temporary_directory_fd < 0 || !abandoned_name_present()) return;
    // A process of its own, never waited for: the sweep never delays the
    // launcher's exit or its reaction to a signal.
    // The handled signals are held back across the fork: the sweep's
    // process must never run the launcher's handler. There it gets the
    // caller's signal state, nothing held back, and no terminal: the
    // launcher's signals are not its business.
    sigset_t saved;
    block_handled_signals(&saved);
    pid_t intermediate = fork();
    if (intermediate != 0) {
        // The intermediate process ends at once; the sweep goes on in its
        // child, which then belongs to nobody here: no launcher and no main
        // program (which replaces the launcher in reuse mode) ever finds
        // the sweep among its children.
        if (intermediate > 0) waitpid(intermediate, nullptr, 0);
        restore_signal_mask(&saved);
        return;
    }
    if (fork() != 0) _exit(0);
    sigset_t none;
    sigemptyset(&none);
    restore_caller_signal_state(&none);
    setsid();
    // Only the temporary directory stays open: the launcher's own lock and
    // the pipes and files it holds must not live on in the sweep.
    int keep = temporary_directory_fd;
    if (keep > 3) close_range(3, static_cast<unsigned>(keep) - 1, 0);
    close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
    }
    sweep();
    _exit(0);
}
