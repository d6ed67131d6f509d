#include "temporary_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "error_description.hpp"
#include "extraction_directory.hpp"
#include "launcher.hpp"
#include "messages.hpp"
#include "path_template.hpp"
#include "payload_stream.hpp"
#include "run_end.hpp"
#include "signal_mask.hpp"
#include "signals.hpp"
#include "size_text.hpp"
#include "sweep.hpp"
#include "trusted_path.hpp"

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

// What a refused place says, "<place> <reason>" (messages.hpp), for the
// warning or the error that names it. Long enough for two paths and a
// reason's words.
constexpr std::size_t REFUSAL_CAPACITY = 2 * PATH_CAPACITY + 512;

// The places a per-run start may unpack below, in the order it tries them.
enum Place { TEMPORARY_DIRECTORY, RUNTIME_DIRECTORY, FALLBACK_FOLDER, PLACE_COUNT };
char refusals[PLACE_COUNT][REFUSAL_CAPACITY];

// Writes the refusal of a place: its name (place_format, with directory,
// the path that the reason is about) and the reason (a printf format and
// at least one value). A template over snprintf rather than a function
// over vsnprintf: each function the launcher imports costs a lookup at
// every start, the normal ones included.
template <typename... Values>
void refuse_place(char* refusal, const char* place_format, const char* directory, const char* reason_format,
                  Values... values) {
    int length = std::snprintf(refusal, REFUSAL_CAPACITY, place_format, directory);
    if (length < 0 || static_cast<std::size_t>(length) + 1 >= REFUSAL_CAPACITY) return;
    refusal[length++] = ' ';
    std::snprintf(refusal + length, REFUSAL_CAPACITY - static_cast<std::size_t>(length), reason_format,
                  values...);
}

// Other users must not be able to rename or replace anything on the way to
// what this run unpacks (trusted_path.hpp). Checked before anything is
// made; a level that cannot be examined is reported as unusable.
bool trusted(char* receiving, const char* place_format, char* refusal) {
    PathTrust trust;
    check_trusted_path(receiving, &trust);
    if (trust.problem == TrustProblem::none) return true;
    if (trust.problem == TrustProblem::unusable) {
        refuse_place(refusal, place_format, receiving, PLACE_REASON_UNUSABLE,
                     error_description(trust.error_number));
    } else {
        refuse_place(refusal, place_format, receiving, PLACE_REASON_UNTRUSTED, describe_trust_problem(trust));
    }
    return false;
}

// The checks of a file system for unpacking that need nothing but the
// directory's descriptor; directory names the directory in the refusal.
// receiving: it is the directory that receives the extraction directory,
// where runs that were killed leave theirs.
bool file_system_takes_payload(int fd, const char* directory, bool receiving, const char* place_format,
                               char* refusal) {
    UnpackingRoom room = check_unpacking_room(fd);
    // What they left may be all that takes the room: swept, then looked at
    // again.
    if (room.problem == RoomProblem::too_small && receiving && sweep_for_room(fd))
        room = check_unpacking_room(fd);
    switch (room.problem) {
        case RoomProblem::none:
            return true;
        case RoomProblem::unusable:
            refuse_place(refusal, place_format, directory, PLACE_REASON_UNUSABLE,
                         error_description(room.error_number));
            return false;
        case RoomProblem::noexec:
            refuse_place(refusal, place_format, directory, "%s", PLACE_REASON_NOEXEC);
            return false;
        case RoomProblem::read_only:
            refuse_place(refusal, place_format, directory, PLACE_REASON_READ_ONLY,
                         error_description(room.error_number));
            return false;
        case RoomProblem::too_small: {
            char available[SIZE_TEXT_CAPACITY], needed[SIZE_TEXT_CAPACITY];
            size_text(available, room.available);
            size_text(needed, room.needed);
            refuse_place(refusal, place_format, directory, PLACE_REASON_TOO_SMALL, available, needed);
            return false;
        }
    }
    return false;
}

// Makes the missing levels of the receiving directory below the existing
// one, path cut to existing_length, top down, noting each that this run
// made. They are private (0700) whatever the umask: a umask such as 0277
// would otherwise leave a level that nobody, this user included, can write
// into. The handled signals are held back meanwhile, so that a level is
// never made without being noted. False, with the refusal written, when a
// level cannot be made; those made before it stay noted.
bool create_missing_levels(const char* receiving, std::size_t receiving_length, std::size_t existing_length,
                           const char* place_format, char* refusal) {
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
    if (error_number == 0) return true;
    refuse_place(refusal, place_format, receiving, PLACE_REASON_UNUSABLE, error_description(error_number));
    return false;
}

// Readies the directory that the extraction directory's path names for
// it: checks it, makes its missing levels, and hands it over
// (receive_extraction_directory). False, with the refusal written
// (place_format names the place), when it cannot take the run; a
// descriptor opened on the way is closed again, and levels made on the way
// stay noted (remove_created_levels takes them).
bool ready_receiving_directory(const char* place_format, char* refusal) {
    char receiving[PATH_CAPACITY];
    std::size_t receiving_length = receiving_directory(receiving);
    if (!trusted(receiving, place_format, refusal)) return false;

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
            refuse_place(refusal, place_format, receiving, PLACE_REASON_UNUSABLE,
                         error_description(error_number));
            return false;
        }
    }
    bool receiving_exists = existing_length == receiving_length && std::strcmp(existing, receiving) == 0;
    bool takes_payload = file_system_takes_payload(fd, existing, receiving_exists, place_format, refusal);
    if (takes_payload && receiving_exists) {
        receive_extraction_directory(fd);
        return true;
    }
    close(fd);
    if (!takes_payload) return false;
    // "." stands for the working directory of a relative path: the levels
    // below it start at the path's beginning.
    if (std::strcmp(existing, ".") == 0 && receiving[0] != '.') existing_length = 0;
    if (!create_missing_levels(receiving, receiving_length, existing_length, place_format, refusal))
        return false;
    // A level that somebody else made first, in a folder shared with a
    // sticky bit, is theirs: the whole path is looked at again.
    if (!trusted(receiving, place_format, refusal)) return false;
    fd = open(receiving, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        refuse_place(refusal, place_format, receiving, PLACE_REASON_UNUSABLE, error_description(errno));
        return false;
    }
    receive_extraction_directory(fd);
    return true;
}

// $XDG_RUNTIME_DIR into place (trailing slashes removed), where the base
// directory convention's rules for it hold: set, absolute, a directory of
// this user that nobody else may enter (mode 0700, no group or other
// bits), as the user's session manager makes it. Its trust walk and file
// system are checked as the temporary directory's are
// (ready_receiving_directory). False, with the refusal written, where it
// does not do.
bool runtime_directory(char* place, char* refusal) {
    const char* value = std::getenv(ENV_RUNTIME_DIRECTORY);
    if (value == nullptr || value[0] == '\0') {
        refuse_place(refusal, "%s", PLACE_RUNTIME_DIRECTORY_UNSET, "%s", PLACE_REASON_NOT_SET);
        return false;
    }
    if (value[0] != '/') {
        refuse_place(refusal, PLACE_RUNTIME_DIRECTORY, value, "%s", PLACE_REASON_RELATIVE);
        return false;
    }
    std::size_t length = std::strlen(value);
    if (length >= PATH_CAPACITY) {
        refuse_place(refusal, PLACE_RUNTIME_DIRECTORY, value, PLACE_REASON_UNUSABLE,
                     error_description(ENAMETOOLONG));
        return false;
    }
    std::memcpy(place, value, length + 1);
    while (length > 1 && place[length - 1] == '/') place[--length] = '\0';
    struct stat status;
    int result = stat(place, &status);
    if (result != 0 || !S_ISDIR(status.st_mode)) {
        int error_number = result != 0 ? errno : ENOTDIR;
        refuse_place(refusal, PLACE_RUNTIME_DIRECTORY, place, PLACE_REASON_UNUSABLE,
                     error_description(error_number));
        return false;
    }
    if (status.st_uid != geteuid()) {
        refuse_place(refusal, PLACE_RUNTIME_DIRECTORY, place, PLACE_REASON_FOREIGN_OWNER,
                     static_cast<unsigned long>(status.st_uid));
        return false;
    }
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        refuse_place(refusal, PLACE_RUNTIME_DIRECTORY, place, PLACE_REASON_OPEN_TO_OTHERS,
                     static_cast<unsigned>(status.st_mode & 07777));
        return false;
    }
    return true;
}

// FALLBACK_PLACE_TEMPLATE expanded into place; it must be absolute. Its
// missing levels are made as the temporary directory's are, and go again
// at the run's end where they are empty.
bool fallback_folder(char* place, char* refusal) {
    if (!expand_template(place, FALLBACK_PLACE_TEMPLATE, PATH_CAPACITY)) {
        refuse_place(refusal, PLACE_FALLBACK_FOLDER, FALLBACK_PLACE_TEMPLATE, "%s", PLACE_REASON_NO_HOME);
        return false;
    }
    if (place[0] != '/') {
        refuse_place(refusal, PLACE_FALLBACK_FOLDER, place, "%s", PLACE_REASON_RELATIVE);
        return false;
    }
    return true;
}

// Gives up the place the extraction directory's path names so far: the
// levels this run made there go, and the path names the same folder below
// place instead. With the handled signals held back, so that the handler
// never removes levels by a path that does not name them; a termination
// request that came meanwhile ends the run here. False, with the refusal
// written, when the path would be too long.
bool move_to_place(const char* place, const char* place_format, char* refusal) {
    sigset_t saved;
    block_handled_signals(&saved);
    remove_created_levels();
    if (termination_requested) abandon_unpacking();
    char name[PATH_CAPACITY];
    std::size_t name_offset = std::strlen(extraction_directory);
    while (name_offset > 0 && extraction_directory[name_offset - 1] != '/') --name_offset;
    std::memcpy(name, extraction_directory + name_offset,
                std::strlen(extraction_directory + name_offset) + 1);
    bool fits = std::strlen(place) + 1 + std::strlen(name) < PATH_CAPACITY;
    if (fits) join_text(extraction_directory, PATH_CAPACITY, place, place[1] == '\0' ? "" : "/", name);
    restore_signal_mask(&saved);
    if (!fits)
        refuse_place(refusal, place_format, place, PLACE_REASON_UNUSABLE, error_description(ENAMETOOLONG));
    return fits;
}

// The temporary directory has been refused (refusals[TEMPORARY_DIRECTORY]):
// the run goes to the first of the other places that takes it, under the
// same checks, with a warning when TMPDIR named the temporary directory
// (a choice of the user's that did not work out), silently when it was
// /tmp by default. When none does, one message names every place and why,
// and the run ends with nothing left behind.
void unpack_elsewhere() {
    char place[PATH_CAPACITY];
    bool received = runtime_directory(place, refusals[RUNTIME_DIRECTORY]) &&
                    move_to_place(place, PLACE_RUNTIME_DIRECTORY, refusals[RUNTIME_DIRECTORY]) &&
                    ready_receiving_directory(PLACE_RUNTIME_DIRECTORY, refusals[RUNTIME_DIRECTORY]);
    if (!received) {
        received = fallback_folder(place, refusals[FALLBACK_FOLDER]) &&
                   move_to_place(place, PLACE_FALLBACK_FOLDER, refusals[FALLBACK_FOLDER]) &&
                   ready_receiving_directory(PLACE_FALLBACK_FOLDER, refusals[FALLBACK_FOLDER]);
    }
    if (!received) {
        std::fprintf(stderr, MSG_NO_PLACE_TO_UNPACK, refusals[TEMPORARY_DIRECTORY],
                     refusals[RUNTIME_DIRECTORY], refusals[FALLBACK_FOLDER]);
        end_failed_run();
    }
    if (termination_requested) abandon_unpacking();
    const char* chosen = std::getenv("TMPDIR");
    if (chosen != nullptr && chosen[0] != '\0') {
        std::fprintf(stderr, MSG_UNPACKING_ELSEWHERE, refusals[TEMPORARY_DIRECTORY], place);
    }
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
    if (faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0)
        return {RoomProblem::read_only, errno, 0, room.needed};
    if (file_system.f_blocks == 0) return room;  // a file system that counts no blocks
    // Root may use the blocks reserved for it.
    unsigned long long blocks = geteuid() == 0 ? file_system.f_bfree : file_system.f_bavail;
    room.available = blocks * file_system.f_frsize;
    if (room.needed > room.available) room.problem = RoomProblem::too_small;
    return room;
}

void prepare_temporary_directory() {
    // The normal case costs what the temporary directory's checks cost: the
    // other places are looked at only once it has been refused.
    if (ready_receiving_directory(PLACE_TEMPORARY_DIRECTORY, refusals[TEMPORARY_DIRECTORY])) return;
    unpack_elsewhere();
}

void explain_exec_failure(int error_number) {
    struct statvfs file_system;
    if (error_number != EACCES || path_descriptor_statvfs(temporary_directory_fd, &file_system) != 0) return;
    if ((file_system.f_flag & ST_NOEXEC) == 0) return;
    char receiving[PATH_CAPACITY];
    receiving_directory(receiving);
    std::fprintf(stderr, MSG_TEMP_NOEXEC, receiving);
}
