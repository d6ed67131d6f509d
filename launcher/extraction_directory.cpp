#include "extraction_directory.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "launcher.hpp"
#include "messages.hpp"
#include "remove_tree.hpp"
#include "run_end.hpp"

volatile std::sig_atomic_t extraction_directory_fd = -1;
volatile std::sig_atomic_t temporary_directory_fd = -1;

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

// Whether mkdir gave the extraction directory less than
// UNPACKED_DIRECTORY_MODE.
bool folders_lack_owner_bits = false;

}  // namespace

void receive_extraction_directory(int directory_fd) {
    launcher_pid = getpid();
    name_offset = std::strlen(extraction_directory);
    while (name_offset > 0 && extraction_directory[name_offset - 1] != '/') --name_offset;
    temporary_directory_fd = directory_fd;
}

const char* extraction_directory_name() { return extraction_directory + name_offset; }

bool new_folders_lack_owner_bits() { return folders_lack_owner_bits; }

void note_created_level(std::size_t length) {
    created_lengths[created_count] = length;
    created_count = created_count + 1;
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
    // (sweep_candidate, sweep.cpp), so it never meets one that is still
    // being made, whatever PID namespace made it. Never waited for: whoever
    // holds the temporary directory exclusively keeps the sweep from marked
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
    // (a set-group-ID bit inherited from the parent stays), with the
    // owner's bits that a umask such as 0277 or 0200 took given back:
    // without them nothing could be made inside. The folders below lose
    // the same bits to mkdir (new_folders_lack_owner_bits).
    mode_t made_mode = (lent ? made.st_mode : extraction_identity.st_mode) & 07777 & ~BEING_MADE_MARK;
    folders_lack_owner_bits = (made_mode & UNPACKED_DIRECTORY_MODE) != UNPACKED_DIRECTORY_MODE;
    fchmod(fd, made_mode | UNPACKED_DIRECTORY_MODE);
    if (gate >= 0) close(gate);
    extraction_directory_fd = fd;
    extraction_directory_created = 1;
    return fd;
}

namespace {

// Async-signal-safe: rmdir on a fixed buffer.
void remove_levels() {
    char level[PATH_CAPACITY];
    for (int i = created_count; i > 0; --i) {
        std::size_t length = created_lengths[i - 1];
        std::memcpy(level, extraction_directory, length);
        level[length] = '\0';
        rmdir(level);
    }
}

}  // namespace

void remove_created_levels() {
    remove_levels();
    created_count = 0;
}

void remove_extraction_directory() {
    if (extraction_directory_created) {
        remove_tree_at(temporary_directory_fd, extraction_directory + name_offset, &extraction_identity);
    }
    remove_levels();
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
