#include "temporary_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "error_description.hpp"
#include "extraction_directory.hpp"
#include "launcher.hpp"
#include "messages.hpp"
#include "payload_stream.hpp"
#include "size_text.hpp"
#include "supervision.hpp"
#include "sweep.hpp"
#include "trusted_path.hpp"

volatile std::sig_atomic_t temporary_directory_fd = -1;

namespace {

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
        refuse(MSG_TEMP_UNUSABLE, receiving, error_description(trust.error_number));
    }
    refuse(MSG_TEMP_UNTRUSTED, receiving, describe_trust_problem(trust));
}

// The checks of a file system for unpacking that need nothing but the
// directory's descriptor; directory names the directory in the message.
// receiving: it is the directory that receives the extraction directory,
// where runs that were killed leave theirs.
void check_file_system(int fd, const char* directory, bool receiving) {
    UnpackingRoom room = check_unpacking_room(fd);
    // What they left may be all that takes the room: swept, then looked at
    // again.
    if (room.problem == RoomProblem::too_small && receiving && sweep_for_room(fd)) room = check_unpacking_room(fd);
    switch (room.problem) {
        case RoomProblem::none:
            return;
        case RoomProblem::unusable:
            refuse(MSG_TEMP_UNUSABLE, directory, error_description(room.error_number));
        case RoomProblem::noexec:
            refuse(MSG_TEMP_NOEXEC, directory, "");
        case RoomProblem::read_only:
            refuse(MSG_TEMP_READ_ONLY, directory, error_description(room.error_number));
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
            note_created_level(end);
            // What the umask took goes back (the level is this user's).
            if (fchmodat(AT_FDCWD, level, UNPACKED_DIRECTORY_MODE, 0) != 0) error_number = errno;
        } else if (errno != EEXIST) {
            error_number = errno;
        }
        start = end;
    }
    restore_signal_mask(&saved);
    if (error_number != 0) refuse(MSG_TEMP_UNUSABLE, receiving, error_description(error_number));
}

// Set once fstatvfs has refused a descriptor opened with O_PATH.
bool path_descriptors_refused = false;

// fstatvfs of a directory opened with O_PATH, as the temporary directory
// and the cache root are (no read permission needed). Kernels before 3.12
// refuse such a descriptor (EBADF); there the directory is reached through
// its /proc/self/fd link, which leads to the same directory, not to
// whatever its path names now.
int path_descriptor_statvfs(int fd, struct statvfs* file_system) {
    if (!path_descriptors_refused) {
        if (fstatvfs(fd, file_system) == 0) return 0;
        // EBADF for a descriptor that is open: one the kernel refuses.
        if (errno != EBADF || fcntl(fd, F_GETFD) < 0) return -1;
        path_descriptors_refused = true;
    }
    char link[32] = "/proc/self/fd/";
    *put_decimal(link + 14, static_cast<unsigned long>(fd)) = '\0';
    return statvfs(link, file_system);
}

}  // namespace

UnpackingRoom check_unpacking_room(int fd) {
    UnpackingRoom room{RoomProblem::none, 0, 0, unpacked_payload_size()};
    struct statvfs file_system;
    if (path_descriptor_statvfs(fd, &file_system) != 0) return {RoomProblem::unusable, errno, 0, room.needed};
    if (file_system.f_flag & ST_NOEXEC) return {RoomProblem::noexec, 0, 0, room.needed};
    if (faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) return {RoomProblem::read_only, errno, 0, room.needed};
    if (file_system.f_blocks == 0) return room;  // a file system that counts no blocks
    // Root may use the blocks reserved for it.
    unsigned long long blocks = geteuid() == 0 ? file_system.f_bfree : file_system.f_bavail;
    room.available = blocks * file_system.f_frsize;
    if (room.needed > room.available) room.problem = RoomProblem::too_small;
    return room;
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
            refuse(MSG_TEMP_UNUSABLE, receiving, error_description(error_number));
        }
    }
    bool receiving_exists = existing_length == receiving_length && std::strcmp(existing, receiving) == 0;
    check_file_system(fd, existing, receiving_exists);
    if (receiving_exists) {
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
    if (fd < 0) refuse(MSG_TEMP_UNUSABLE, receiving, error_description(errno));
    receive_extraction_directory(fd);
}

void explain_exec_failure(int error_number) {
    struct statvfs file_system;
    if (error_number != EACCES || path_descriptor_statvfs(temporary_directory_fd, &file_system) != 0) return;
    if ((file_system.f_flag & ST_NOEXEC) == 0) return;
    char receiving[PATH_CAPACITY];
    receiving_directory(receiving);
    std::fprintf(stderr, MSG_TEMP_NOEXEC, receiving);
}
