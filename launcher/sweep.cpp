#include "sweep.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "cache_root.hpp"
#include "directory_entry.hpp"
#include "extraction_directory.hpp"
#include "launcher.hpp"
#include "random_text.hpp"
#include "remove_tree.hpp"
#include "signal_mask.hpp"
#include "signals.hpp"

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
    if (pid <= 0 || process_alive(pid) || std::strcmp(name, extraction_directory_name()) == 0) return false;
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
        random_state = static_cast<std::uint32_t>(now.tv_nsec) ^
                       (static_cast<std::uint32_t>(getpid()) << 12) ^ static_cast<std::uint32_t>(now.tv_sec);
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
    if (subdirectories > SWEEP_LOOK_FOLDERS && next_random() % subdirectories >= SWEEP_LOOK_FOLDERS)
        return false;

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
    for (unsigned long i = 0; !found && i < sampled; ++i)
        found = abandoned_by_this_user(reader.fd, sampled_names[i], &status);
    close(reader.fd);
    return found;
}

// The sweep itself, of the directory dir_fd, in a process of its own or,
// when a start would be refused for want of room, in the launcher. It
// closes what it opened. Returns how many directories it removed. A
// termination request ends it early: the run is to end at once.
int sweep(int dir_fd) {
    NameReader reader{openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), 0, 0, {}};
    if (reader.fd < 0) return 0;
    // Without it, marked directories stay (sweep_candidate).
    int gate_fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    time_t deadline = monotonic_seconds() + SWEEP_SECONDS;
    int removed = 0;
    while (const char* name = next_name(&reader)) {
        if (sweep_candidate(reader.fd, gate_fd, name) || remove_if_old_version(reader.fd, name)) ++removed;
        if (removed == SWEEP_MAX_DIRECTORIES || monotonic_seconds() >= deadline || termination_requested)
            break;
    }
    if (gate_fd >= 0) close(gate_fd);
    close(reader.fd);
    return removed;
}

// The directories this start has swept for room already (sweep_for_room),
// by device and inode: each place a start tries (the temporary directory,
// the places after it, the cache root) at most once.
constexpr int SWEPT_DIRECTORIES = 4;
struct SweptDirectory {
    dev_t device;
    ino_t inode;
};
SweptDirectory swept_for_room[SWEPT_DIRECTORIES];
int swept_count = 0;

// Notes dir_fd as swept for room; false when it was so already, or when no
// more can be noted or it cannot be told apart.
bool first_sweep_for_room(int dir_fd) {
    struct stat directory;
    if (swept_count == SWEPT_DIRECTORIES || fstat(dir_fd, &directory) != 0) return false;
    for (int i = 0; i < swept_count; ++i) {
        if (swept_for_room[i].device == directory.st_dev && swept_for_room[i].inode == directory.st_ino)
            return false;
    }
    swept_for_room[swept_count++] = {directory.st_dev, directory.st_ino};
    return true;
}

// Closes every descriptor from 3 on but keep, in the sweep's process.
// close_range came with Linux 5.9; before, the descriptors that are open
// are read from /proc/self/fd and closed one by one, and without /proc
// every number below the soft limit is closed (the sweep's process runs on
// its own, so that costs no start anything).
void close_descriptors_except(int keep) {
    bool done = keep <= 3 || close_range(3, static_cast<unsigned>(keep) - 1, 0) == 0;
    if (done && close_range(static_cast<unsigned>(keep) + 1, ~0U, 0) == 0) return;
    int listing_fd = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) {
        rlimit descriptors;
        int limit = getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur < (1U << 20)
                        ? static_cast<int>(descriptors.rlim_cur)
                        : 1 << 20;
        for (int fd = 3; fd < limit; ++fd) {
            if (fd != keep) close(fd);
        }
        return;
    }
    // The directory lists the descriptors in ascending order from where the
    // last read stopped, so closing those already listed loses none.
    alignas(linux_dirent64) char buffer[2048];
    long length;
    while ((length = syscall(SYS_getdents64, listing_fd, buffer, sizeof buffer)) > 0) {
        for (long offset = 0; offset < length;) {
            const auto* entry = reinterpret_cast<const linux_dirent64*>(buffer + offset);
            offset += entry->d_reclen;
            int fd = 0;
            for (const char* digit = entry->d_name; is_digit(*digit); ++digit) fd = fd * 10 + (*digit - '0');
            if (entry->d_name[0] != '.' && fd >= 3 && fd != keep && fd != listing_fd) close(fd);
        }
    }
    close(listing_fd);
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
    close_descriptors_except(temporary_directory_fd);
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
    }
    sweep(temporary_directory_fd);
    _exit(0);
}

bool sweep_for_room(int dir_fd) {
    if (dir_fd < 0) return false;
    int saved_errno = errno;
    bool removed = first_sweep_for_room(dir_fd) && sweep(dir_fd) > 0;
    errno = saved_errno;
    return removed;
}
