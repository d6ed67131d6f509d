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
#include <cstdint>
#include <cstring>
#include <ctime>

#include "directory_entry.hpp"
#include "cache_entry.hpp"
#include "launcher.hpp"
#include "messages.hpp"
#include "payload_stream.hpp"
#include "size_text.hpp"
#include "random_text.hpp"
#include "supervision.hpp"
#include "trusted_path.hpp"

volatile std::sig_atomic_t temporary_directory_fd = -1;
volatile std::sig_atomic_t extraction_directory_fd = -1;

namespace {

// The mode bit that marks an extraction directory as being made: set by
// its mkdir, cleared once its lock is held.
constexpr mode_t BEING_MADE_MARK = S_ISVTX;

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

// Other users must not be able to rename or replace anything on the way to
// what this run unpacks (trusted_path.hpp). Checked before anything is
// made; a level that cannot be examined is reported as unusable.
void refuse_untrusted(char* receiving) {
    PathTrust trust;
    check_trusted_path(receiving, &trust);
    if (trust.problem == TrustProblem::none) return;
    if (trust.problem == TrustProblem::unusable) {
        refuse(MSG_TEMP_UNUSABLE, receiving, std::strerror(trust.error_number));
    }
    refuse(MSG_TEMP_UNTRUSTED, receiving, describe_trust_problem(trust));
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
        case RoomProblem::too_small: {
            char available[SIZE_TEXT_CAPACITY], needed[SIZE_TEXT_CAPACITY];
            size_text(available, room.available);
            size_text(needed, room.needed);
            std::fprintf(stderr, MSG_TEMP_TOO_SMALL, directory, available, needed);
            end_failed_run();
        }
    }
}

// Makes the missing levels of the receiving directory below the existing
// one, path cut to existing_length, top down, noting each that this run
// made. They are private (0700) whatever the umask: a umask such as 0277
// would otherwise leave a level that nobody, this user included, can write
// into. The handled signals are held back meanwhile, so that a level is
// never made without being noted.
void create_missing_levels(const char* receiving, std::size_t receiving_length, std::size_t existing_length) {
    sigset_t saved;
    block_handled_signals(&saved);
    char level[PATH_CAPACITY];
    std::size_t start = existing_length;
    int error_number = 0;
    while (start < receiving_length && error_number == 0) {
        std::size_t end = start;
        while (end < receiving_length && receiving[end] == '/') ++end;
        while (end < receiving_length && receiving[end] != '/') ++end;
        std::memcpy(level, receiving, end);
        level[end] = '\0';
        if (mkdir(level, UNPACKED_DIRECTORY_MODE) == 0) {
            created_lengths[created_count] = end;
            created_count = created_count + 1;
            // What the umask took goes back (the level is this user's).
            if (fchmodat(AT_FDCWD, level, UNPACKED_DIRECTORY_MODE, 0) != 0) error_number = errno;
        } else if (errno != EEXIST) {
            error_number = errno;
        }
        start = end;
    }
    restore_signal_mask(&saved);
    if (error_number != 0) refuse(MSG_TEMP_UNUSABLE, receiving, std::strerror(error_number));
}

}  // namespace

UnpackingRoom check_unpacking_room(int fd) {
    UnpackingRoom room{RoomProblem::none, 0, 0, unpacked_payload_size()};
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
    refuse_untrusted(receiving);

    // The remaining checks go to the directory that exists: the receiving
    // one, or the nearest existing level above it, below which the rest is
    // made.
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
    // A level that somebody else made first, in a folder shared with a
    // sticky bit, is theirs: the whole path is looked at again.
    refuse_untrusted(receiving);
    fd = open(receiving, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) refuse(MSG_TEMP_UNUSABLE, receiving, std::strerror(errno));
    receive_extraction_directory(fd);
}

int create_extraction_directory() {
    const char* name = extraction_directory + name_offset;
    // The extraction directory carries a shared lock from right after its
    // mkdir until it is gone: a live run's directory is never swept, and
    // cleaners that honour such locks leave it alone. Between the mkdir and
    // the lock, the sticky bit marks it as being made (the umask never takes
    // that bit); the mark goes once the lock is held, so an unmarked
    // directory whose lock is free has no live creator. Meanwhile a shared
    // lock on the temporary directory itself says that a creation is under
    // way: the sweep removes a marked directory (one whose creator was
    // killed before its lock) only while it can hold that one exclusively
    // (sweep_candidate), so it never meets one that is still being made,
    // whatever PID namespace made it. Never waited for: whoever holds the
    // temporary directory exclusively keeps the sweep from marked
    // directories too. Any user may take that lock, so it decides only
    // about marked directories: nobody else can switch the sweep off.
    int gate = openat(temporary_directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (gate >= 0) flock(gate, LOCK_SH | LOCK_NB);
    if (mkdirat(temporary_directory_fd, name, BEING_MADE_MARK | UNPACKED_DIRECTORY_MODE) != 0) {
        int error_number = errno;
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
    int fd = openat(temporary_directory_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat made;
    bool lent = false;
    if (fd < 0 && errno == EACCES && fstatat(temporary_directory_fd, name, &made, AT_SYMLINK_NOFOLLOW) == 0) {
        // A umask took the owner's read bit, which the lock needs an open
        // descriptor for: lent for the open (and taken back below).
        if (fchmodat(temporary_directory_fd, name, (made.st_mode & 07777) | S_IRUSR, 0) == 0) {
            lent = true;
            fd = openat(temporary_directory_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
    }
    if (fd < 0 || fstat(fd, &extraction_identity) != 0) {
        int error_number = errno;
        if (fd >= 0) close(fd);
        unlinkat(temporary_directory_fd, name, AT_REMOVEDIR);
        if (gate >= 0) close(gate);
        errno = error_number;
        return -1;
    }
    flock(fd, LOCK_SH);
    // Locked: the mark goes, and the mode is what mkdir gave less the mark
    // (a set-group-ID bit inherited from the parent stays).
    fchmod(fd, (lent ? made.st_mode : extraction_identity.st_mode) & 07777 & ~BEING_MADE_MARK);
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

// A directory still marked as being made is left alone, unless its mark is
// older than this: the creation takes a few system calls, so its creator
// was killed in between (or has been stopped there for an hour).
constexpr time_t UNFINISHED_SECONDS = 3600;

bool being_made(const struct stat& status) { return (status.st_mode & BEING_MADE_MARK) != 0; }

bool unfinished_long_ago(const struct stat& status) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return status.st_ctim.tv_sec < now.tv_sec - UNFINISHED_SECONDS;
}

// Whether the directory name below dir_fd was left by a run of this user
// that is gone: of the extraction form, its process not alive, a directory
// (not a link) of this user, and never this run's own, even once the
// launcher is gone (that is for a later run to find). Its lock and mark
// are for the sweep to judge. *status gets its status. Another user's
// stale directories never make a start fork a sweep that could not remove
// them.
bool abandoned_by_this_user(int dir_fd, const char* name, struct stat* status) {
    long pid = extraction_name_pid(name);
    if (pid <= 0 || process_alive(pid) || std::strcmp(name, extraction_directory + name_offset) == 0) return false;
    return fstatat(dir_fd, name, status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status->st_mode) &&
           status->st_uid == geteuid();
}

// Removes the directory name below dir_fd if it was left by a run that is
// gone: a directory of this user (not a link), its process id not alive,
// its lock free, and, if it is still marked as being made
// (create_extraction_directory), no directory being made below dir_fd at
// the moment (the exclusive lock on gate_fd) or a mark older than any
// creation takes.
bool sweep_candidate(int dir_fd, int gate_fd, const char* name) {
    struct stat status;
    if (!abandoned_by_this_user(dir_fd, name, &status)) return false;
    int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // The mark is read from the open directory, after its lock is taken: a
    // creator clears it only once it holds its own.
    struct stat opened;
    bool removed = false;
    if (fstat(fd, &opened) == 0 && opened.st_dev == status.st_dev && opened.st_ino == status.st_ino &&
        flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &opened) == 0) {
        bool creation_over = !being_made(opened) || unfinished_long_ago(opened);
        if (!creation_over && gate_fd >= 0 && flock(gate_fd, LOCK_EX | LOCK_NB) == 0) {
            creation_over = true;
            flock(gate_fd, LOCK_UN);
        }
        if (creation_over) removed = remove_tree_at(dir_fd, name, &opened) == 0;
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

// A look for abandoned directories reads every name of the directory: in
// one that holds thousands of folders (another user's stale ones, say) that
// would cost every start milliseconds. Beyond SWEEP_LOOK_FOLDERS
// subdirectories a start looks only with the probability
// SWEEP_LOOK_FOLDERS / subdirectories, so the expected cost per start stays
// that of a directory of SWEEP_LOOK_FOLDERS folders; an abandoned directory
// there waits a few starts longer. Within a look, at most
// SWEEP_LOOK_CANDIDATES names of the extraction form, picked at random
// among all of them, are asked about (process, owner): the answer costs a
// system call or two each.
constexpr unsigned long SWEEP_LOOK_FOLDERS = 512;
constexpr int SWEEP_LOOK_CANDIDATES = 32;
// Longer than any name of the extraction form.
constexpr std::size_t CANDIDATE_NAME_CAPACITY = 64;
char sampled_names[SWEEP_LOOK_CANDIDATES][CANDIDATE_NAME_CAPACITY];

// xorshift32, seeded from the clock and the process id: the choices above
// need to differ between starts, not to be unpredictable.
std::uint32_t random_state = 0;

std::uint32_t next_random() {
    if (random_state == 0) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        random_state = static_cast<std::uint32_t>(now.tv_nsec) ^ (static_cast<std::uint32_t>(getpid()) << 12) ^
                       static_cast<std::uint32_t>(now.tv_sec);
        if (random_state == 0) random_state = 1;
    }
    random_state ^= random_state << 13;
    random_state ^= random_state >> 17;
    random_state ^= random_state << 5;
    return random_state;
}

// Keeps name among the sampled ones, the count-th name of the extraction
// form seen (reservoir sampling: each of them stays with equal chance).
void sample_candidate(const char* name, unsigned long count) {
    unsigned long slot = count <= SWEEP_LOOK_CANDIDATES ? count - 1 : next_random() % count;
    if (slot >= SWEEP_LOOK_CANDIDATES || std::strlen(name) >= CANDIDATE_NAME_CAPACITY) return;
    std::memcpy(sampled_names[slot], name, std::strlen(name) + 1);
}

// True when the temporary directory holds a directory that this user's
// run left behind, or (in reuse mode) another build's cache entry: only
// then is a sweep worth its process. Read in the launcher itself, at most
// SWEEP_SCAN_ENTRIES names, so that a run that finds nothing to sweep
// (nearly every run) costs one short read of the directory and no fork.
bool abandoned_name_present() {
    struct stat directory;
    if (fstat(temporary_directory_fd, &directory) != 0) return false;
    // A directory's link count is 2 plus its subdirectories where the file
    // system counts them (not btrfs, nor ext4 beyond 65,000).
    unsigned long subdirectories = directory.st_nlink > 2 ? directory.st_nlink - 2 : 0;
    if (subdirectories > SWEEP_LOOK_FOLDERS && next_random() % subdirectories >= SWEEP_LOOK_FOLDERS) return false;

    NameReader reader{openat(temporary_directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), 0, 0, {}};
    if (reader.fd < 0) return false;
    bool found = false;
    unsigned long candidates = 0;
    for (int seen = 0; !found && seen < SWEEP_SCAN_ENTRIES; ++seen) {
        const char* name = next_name(&reader);
        if (name == nullptr) break;
        if (extraction_name_pid(name) > 0) {
            sample_candidate(name, ++candidates);
        } else {
            found = old_version_present(reader.fd, name);
        }
    }
    unsigned long sampled = candidates < SWEEP_LOOK_CANDIDATES ? candidates : SWEEP_LOOK_CANDIDATES;
    struct stat status;
    for (unsigned long i = 0; !found && i < sampled; ++i) found = abandoned_by_this_user(reader.fd, sampled_names[i], &status);
    close(reader.fd);
    return found;
}

// The sweep itself, in a process of its own. The process ends right
// after it, which closes what it opened.
void sweep() {
    NameReader reader{openat(temporary_directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), 0, 0, {}};
    if (reader.fd < 0) return;
    // Without it, marked directories stay (sweep_candidate).
    int gate_fd = openat(temporary_directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    time_t deadline = monotonic_seconds() + SWEEP_SECONDS;
    int removed = 0;
    while (const char* name = next_name(&reader)) {
        if (sweep_candidate(reader.fd, gate_fd, name) || remove_if_old_version(reader.fd, name)) ++removed;
        if (removed == SWEEP_MAX_DIRECTORIES || monotonic_seconds() >= deadline) break;
    }
    if (gate_fd >= 0) close(gate_fd);
    close(reader.fd);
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
