#include "extract.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "directory_entry.hpp"
#include "entry_placement.hpp"
#include "error_description.hpp"
#include "extraction_directory.hpp"
#include "launcher.hpp"
#include "messages.hpp"
#include "payload_stream.hpp"
#include "run_end.hpp"
#include "signals.hpp"
#include "sweep.hpp"

namespace {

// The payload is read front to back, once, through a window
// (payload_stream.hpp): a stored payload in place, its limit the end the
// link gave it, a compressed one block by block. No read ever passes the
// window's limit, so a damaged payload ends the run instead of reading
// outside the image.
PayloadWindow window{nullptr, nullptr, false};
// Whether the window holds the payload (which may move on), or the entry
// list behind it (which is read whole).
bool window_on_payload = true;

char entry_name[NAME_CAPACITY];
// The extraction directory and its "/" stay at the front of target_path for
// the whole extraction; each entry writes only its name behind them. The
// path is used for messages and to start the main program; every entry is
// created through descriptors.
char target_path[PATH_CAPACITY];
std::size_t directory_length = 0;

// The descriptor of the folder that the entry being placed goes into, when
// it is not among the remembered ones (entry_placement.hpp); -1 otherwise.
int unremembered_folder_fd = -1;
// How many folders may be remembered: each takes a descriptor, and half of
// the process's allowance is left for everything else.
int remembered_capacity = 0;

// Closes the remembered folders' descriptors: once everything is unpacked,
// and before a failed run's removal, which must not depend on descriptors
// the unpacking holds.
void forget_directories() { unpack_end(); }

// Closes every descriptor the unpacking holds, before a failed or
// interrupted run's removal: at the descriptor limit, the removal needs
// them (it opens the extraction directory anew).
void release_unpacking_descriptors() {
    forget_directories();
    if (unremembered_folder_fd >= 0) close(unremembered_folder_fd);
    unremembered_folder_fd = -1;
    int fd = extraction_directory_fd;
    if (fd >= 0) {
        extraction_directory_fd = -1;
        close(fd);
    }
}

// Ends a failed run: what this run unpacked is removed.
[[noreturn]] void end_failed_extraction() {
    release_unpacking_descriptors();
    end_failed_run();
}

void abandon_if_requested() {
    if (!termination_requested) return;
    release_unpacking_descriptors();
    abandon_unpacking();
}

std::uint64_t bytes_left() { return static_cast<std::uint64_t>(window.limit - window.cursor); }

// Moves the window on to the payload's next bytes; false at its end.
bool advance_window() { return window_on_payload && advance_payload_window(&window, release_unpacking_descriptors); }

// Makes `needed` bytes readable at the cursor; false where the payload
// ends first.
bool window_holds(std::size_t needed) {
    while (bytes_left() < needed) {
        if (!advance_window()) return false;
    }
    return true;
}

[[noreturn]] void fail_damaged(const char* message) {
    std::fputs(message, stderr);
    end_failed_extraction();
}

[[noreturn]] void fail_open(int error_number) {
    abandon_if_requested();
    std::fprintf(stderr, MSG_OPEN_FAILED, target_path, error_description(error_number));
    end_failed_extraction();
}

[[noreturn]] void fail_unpack(int error_number) {
    abandon_if_requested();
    report_error(LABEL_UNPACK_FAILED, error_number);
    end_failed_extraction();
}

// The entry's name leads through the link at its first name_end bytes.
[[noreturn]] void fail_through_link(std::size_t name_end) {
    abandon_if_requested();
    target_path[directory_length + 1 + name_end] = '\0';
    std::fprintf(stderr, MSG_ENTRY_THROUGH_LINK, entry_name, target_path);
    end_failed_extraction();
}

// Copies the NUL-terminated string at the cursor into entry_name and moves
// the cursor past it. Returns its length.
std::size_t read_string() {
    const void* terminator = nullptr;
    for (;;) {
        std::uint64_t available = bytes_left();
        std::size_t scan = available < NAME_CAPACITY ? static_cast<std::size_t>(available) : NAME_CAPACITY;
        terminator = std::memchr(window.cursor, 0, scan);
        if (terminator != nullptr) break;
        if (scan == NAME_CAPACITY) fail_damaged(MSG_NAME_TOO_LONG);
        if (!advance_window()) fail_damaged(MSG_PAYLOAD_TRUNCATED);
    }
    std::size_t length = static_cast<std::size_t>(static_cast<const unsigned char*>(terminator) - window.cursor);
    std::memcpy(entry_name, window.cursor, length + 1);
    window.cursor += length + 1;
    return length;
}

unsigned char read_flags() {
    if (!window_holds(1)) fail_damaged(MSG_PAYLOAD_TRUNCATED);
    return *window.cursor++;
}

std::uint64_t read_size() {
    if (!window_holds(PAYLOAD_SIZE_FIELD)) fail_damaged(MSG_PAYLOAD_TRUNCATED);
    std::uint64_t size = read_le64(window.cursor);
    window.cursor += PAYLOAD_SIZE_FIELD;
    std::uint64_t left = bytes_left();
    if (size > left && size - left > payload_bytes_behind_window()) fail_damaged(MSG_PAYLOAD_TRUNCATED);
    return size;
}

// The descriptors open in this process, counted in /proc/self/fd; -1 where
// that cannot be read.
int open_descriptor_count() {
    int fd = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    alignas(linux_dirent64) char buffer[2048];
    int count = 0;
    for (;;) {
        long length = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (length <= 0) break;
        for (long offset = 0; offset < length;) {
            const auto* entry = reinterpret_cast<const linux_dirent64*>(buffer + offset);
            offset += entry->d_reclen;
            if (entry->d_name[0] != '.') ++count;
        }
    }
    close(fd);
    return count - 1;  // the listing's own descriptor
}

// How many folders may be remembered: each takes a descriptor, and half of
// what the process's allowance leaves beside the descriptors already open
// (inherited ones among them) is kept for everything else: the file being
// written, the removal, the launcher's own. Counting costs a read of
// /proc/self/fd, made only where the limit is low enough to matter.
int remembered_folder_budget() {
    rlimit descriptors;
    if (getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY ||
        descriptors.rlim_cur > 4 * static_cast<rlim_t>(MAX_REMEMBERED_DIRS)) {
        return MAX_REMEMBERED_DIRS;
    }
    int open_now = open_descriptor_count();
    // Without /proc: as though only the standard descriptors were open.
    if (open_now < 0) open_now = 3;
    rlim_t limit = descriptors.rlim_cur;
    rlim_t budget = limit > static_cast<rlim_t>(open_now) ? (limit - static_cast<rlim_t>(open_now)) / 2 : 0;
    return budget < static_cast<rlim_t>(MAX_REMEMBERED_DIRS) ? static_cast<int>(budget) : MAX_REMEMBERED_DIRS;
}

// Puts the extraction directory and "/" at the front of target_path.
void start_target_paths() {
    directory_length = std::strlen(extraction_directory);
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the terminator comes with each name
    std::memcpy(target_path, extraction_directory, directory_length);
    target_path[directory_length] = '/';
}

// target_path = extraction directory + "/" + name. A path over 4095 bytes
// cannot be placed: the run ends through abort, as for every path that
// would exceed its capacity, after removing what was extracted.
void form_target_path(std::size_t name_length) {
    if (directory_length + 1 + name_length > PATH_CAPACITY - 1) {
        release_unpacking_descriptors();
        remove_extraction_directory();
        std::abort();
    }
    std::memcpy(target_path + directory_length + 1, entry_name, name_length + 1);
}

// Whether a step that failed with error_number is worth another try: the
// file system is full (space, inodes, quota), and the sweep that a start
// makes for room (sweep_for_room) removed what runs that are gone left
// where this run unpacks. errno is kept.
bool room_made_by_sweep(int error_number) {
    return (error_number == ENOSPC || error_number == EDQUOT) && sweep_for_room(temporary_directory_fd);
}

// An entry that could not be placed (entry_placement.hpp): a link on its
// way ends the run as such; a failed write as an unpacking failure; every
// other failure names the entry's target path, whichever level of it could
// not be opened, and the system's text tells why.
[[noreturn]] void fail_placement(const PlacementResult& result) {
    if (result.problem == PlacementProblem::through_link) fail_through_link(result.way_length);
    if (result.step == PlacementStep::write_data) fail_unpack(result.error_number);
    fail_open(result.error_number);
}

// The executable mode of payload_format.hpp. If the mode cannot be read,
// the owner gets read, write and execute so that the program can still run.
void make_executable(int fd) {
    PlacementResult result;
    if (unpack_make_executable(fd, &result)) return;
    if (result.step == PlacementStep::examine) {
        report_error(LABEL_FSTAT, result.error_number);
        if (fchmod(fd, S_IRUSR | S_IWUSR | S_IXUSR) != 0) report_error(LABEL_FCHMOD, errno);
        return;
    }
    report_error(LABEL_FCHMOD, result.error_number);
}

// Names that reach outside the extraction directory or name nothing are
// refused, as molvex-pack --extract refuses them (entry_refusal); the
// packer never writes them.
[[noreturn]] void fail_refused(const char* why) {
    std::fprintf(stderr, MSG_ENTRY_REFUSED, target_path + directory_length + 1, why);
    end_failed_extraction();
}

void extract_link(int folder_fd, const char* base, std::size_t name_length) {
    if (read_string() == 0) fail_refused(REFUSAL_EMPTY_LINK);
    PlacementResult result;
    if (!unpack_link(folder_fd, base, name_length, entry_name, &result)) fail_placement(result);
}

void extract_file(int folder_fd, const char* base, std::size_t name_length, unsigned char flags) {
    std::uint64_t remaining = read_size();
    PlacementResult result;
    int fd = unpack_create_file(folder_fd, base, name_length, &result);
    if (fd < 0) fail_placement(result);
    // Straight from the window to the file: the image's pages for a stored
    // payload, the decoded block for a compressed one.
    while (remaining > 0) {
        if (bytes_left() == 0 && !advance_window()) fail_damaged(MSG_PAYLOAD_TRUNCATED);
        std::uint64_t available = bytes_left() < remaining ? bytes_left() : remaining;
        std::size_t chunk = available < WRITE_CHUNK ? static_cast<std::size_t>(available) : WRITE_CHUNK;
        prefault_payload(window.cursor, chunk);
        if (!unpack_write(fd, window.cursor, chunk, &result)) fail_placement(result);
        window.cursor += chunk;
        remaining -= chunk;
        abandon_if_requested();
    }
    if (flags & ENTRY_FLAG_EXECUTABLE) make_executable(fd);
    if (close(fd) != 0) fail_unpack(errno);
}

// Whether entries are being placed below the extraction directory yet.
bool placing = false;

// Starts placing entries below the extraction directory, made here with the
// first entry unless reuse mode made it already: a folder this run has just
// made, private to it, where a step short of room is tried again once the
// sweep made some. Its termination checks are this run's own, between the
// chunks of extract_file.
void start_placing() {
    if (extraction_directory_fd < 0 && create_extraction_directory() < 0 &&
        (!room_made_by_sweep(errno) || create_extraction_directory() < 0)) {
        fail_open(errno);
    }
    const UnpackPolicy policy{true, new_folders_lack_owner_bits(), room_made_by_sweep, nullptr};
    unpack_start(extraction_directory_fd, policy, 0, remembered_capacity);
    placing = true;
}

// Places the entry whose name is in entry_name below the extraction
// directory, made with the first entry.
void extract_entry(std::size_t name_length, bool first) {
    unsigned char flags = read_flags();
    if (const char* why = entry_refusal(entry_name, name_length, false, 1)) fail_refused(why);
    if (!placing) start_placing();
    std::size_t base_start = name_length;
    while (base_start > 0 && entry_name[base_start - 1] != '/') --base_start;
    bool owned = false;
    PlacementResult result;
    int folder_fd = unpack_folder(entry_name, base_start, &owned, &result);
    if (folder_fd < 0) fail_placement(result);
    if (owned) unremembered_folder_fd = folder_fd;
    struct stat folder;
    if (first && fstat(folder_fd, &folder) == 0) note_main_program_folder(folder);
    // The name's last component, after the folder's path.
    const char* base = target_path + directory_length + 1 + base_start;
    if (flags & ENTRY_FLAG_LINK) {
        extract_link(folder_fd, base, name_length);
    } else {
        extract_file(folder_fd, base, name_length, flags);
    }
    if (owned) {
        unremembered_folder_fd = -1;
        close(folder_fd);
    }
}

// The deepest folder checked by entry_matches since the last folder off
// its path: every level of it is known to be a directory of this user,
// not a link, and so is every folder it lies in.
char checked_folder[NAME_CAPACITY];
std::size_t checked_folder_length = 0;

// This user, asked once per check rather than once per entry.
uid_t checking_uid = 0;
// A size field of the entry list, which no data follows.
std::uint64_t read_list_size() {
    if (bytes_left() < PAYLOAD_SIZE_FIELD) fail_damaged(MSG_PAYLOAD_TRUNCATED);
    std::uint64_t size = read_le64(window.cursor);
    window.cursor += PAYLOAD_SIZE_FIELD;
    return size;
}

bool owned_as(const struct stat& status, mode_t type) {
    return (status.st_mode & S_IFMT) == type && status.st_uid == checking_uid;
}

// The length of the longest run of whole levels that the folder
// entry_name[0, length) shares with checked_folder.
std::size_t checked_levels(std::size_t length) {
    std::size_t common = 0;
    for (std::size_t at = 0; at <= length && at <= checked_folder_length; ++at) {
        bool level_end = at == length || entry_name[at] == '/';
        if (level_end != (at == checked_folder_length || checked_folder[at] == '/')) break;
        if (level_end) {
            common = at;
            if (at == length || at == checked_folder_length) break;
        } else if (entry_name[at] != checked_folder[at]) {
            break;
        }
    }
    return common;
}

// True when every level of the folder entry_name[0, length) below dir_fd
// is a directory of this user, not a link. Levels checked before are not
// looked at again: the entry list goes back and forth between a folder and
// the folders it holds ("lib/a.so", "lib/python3/x.py", "lib/b.so").
bool folders_match(int dir_fd, std::size_t length) {
    std::size_t known = checked_levels(length);
    if (known == length) return true;
    char level[NAME_CAPACITY];
    struct stat status;
    for (std::size_t end = known + 1; end <= length; ++end) {
        if (end != length && entry_name[end] != '/') continue;
        std::memcpy(level, entry_name, end);
        level[end] = '\0';
        if (fstatat(dir_fd, level, &status, AT_SYMLINK_NOFOLLOW) != 0 || !owned_as(status, S_IFDIR)) return false;
    }
    std::memcpy(checked_folder, entry_name, length);
    checked_folder_length = length;
    return true;
}

// Whether the entry whose name is in entry_name (name_length bytes, its
// flags read) stands below dir_fd as unpacking leaves it: the right kind,
// this user's, a file of the right size and execute bit, a link with the
// right target. Moves the cursor past the entry either way.
bool entry_matches(int dir_fd, std::size_t name_length, unsigned char flags, bool first) {
    bool link = (flags & ENTRY_FLAG_LINK) != 0;
    std::size_t folder_length = name_length;
    while (folder_length > 0 && entry_name[folder_length - 1] != '/') --folder_length;
    bool matches = entry_refusal(entry_name, name_length, false, 1) == nullptr &&
                   folders_match(dir_fd, folder_length > 0 ? folder_length - 1 : 0);
    struct stat status;
    matches = matches && fstatat(dir_fd, entry_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
              owned_as(status, link ? S_IFLNK : S_IFREG);
    if (matches && first) {
        struct stat folder;
        if (folder_length == 0) {
            matches = fstat(dir_fd, &folder) == 0;
        } else {
            entry_name[folder_length - 1] = '\0';
            matches = fstatat(dir_fd, entry_name, &folder, AT_SYMLINK_NOFOLLOW) == 0;
            entry_name[folder_length - 1] = '/';
        }
        if (matches) note_main_program_folder(folder);
    }
    // The name stays in target_path; entry_name takes the link's target.
    const char* name = target_path + directory_length + 1;
    if (link) {
        std::size_t target_length = read_string();
        if (!matches || static_cast<std::uint64_t>(status.st_size) != target_length) return false;
        char target[NAME_CAPACITY];
        return readlinkat(dir_fd, name, target, sizeof target) == static_cast<ssize_t>(target_length) &&
               std::memcmp(target, entry_name, target_length) == 0;
    }
    std::uint64_t size = read_list_size();
    bool executable = (flags & ENTRY_FLAG_EXECUTABLE) != 0;
    return matches && static_cast<std::uint64_t>(status.st_size) == size &&
           ((status.st_mode & S_IXUSR) != 0) == executable;
}

// Whether every entry of the entry list, which the window holds, stands
// below dir_fd as unpacking leaves it (entry_matches).
bool entry_list_matches(int dir_fd) {
    for (bool first = true;; first = false) {
        if (termination_requested) abandon_unpacking();
        std::size_t name_length = read_string();
        if (name_length == 0) return true;
        form_target_path(name_length);
        if (first) std::memcpy(main_program_path, target_path, sizeof target_path);
        if (!entry_matches(dir_fd, name_length, read_flags(), first)) return false;
    }
}

}  // namespace

bool payload_matches_tree(int dir_fd) {
    start_target_paths();
    checked_folder_length = 0;
    checking_uid = geteuid();
    // The entry list behind the payload holds what the check needs on a
    // few pages, where the payload's own entries lie a page or more apart.
    // molvex-pack leaves it out only for a payload it cannot read whole,
    // which cannot be unpacked either.
    if (entry_list_size() == 0) return false;
    // The list is read through the payload's window, which goes back to
    // where it was afterwards: an unpacking may follow.
    const PayloadWindow payload_window = window;
    const bool was_on_payload = window_on_payload;
    window_on_payload = false;
    window.cursor = payload_begin() + payload_size();
    window.limit = window.cursor + entry_list_size();
    bool matches = entry_list_matches(dir_fd);
    window = payload_window;
    window_on_payload = was_on_payload;
    return matches;
}

bool check_payload_header() {
    window_on_payload = true;
    return open_payload_stream(&window);
}

void extract_payload() {
    start_target_paths();
    remembered_capacity = remembered_folder_budget();
    placing = false;
    if (window.header_unread) {
        if (!window_holds(PAYLOAD_HEADER_SIZE) || std::memcmp(window.cursor, PAYLOAD_HEADER, PAYLOAD_HEADER_SIZE) != 0) {
            std::fprintf(stderr, MSG_COMPRESSED_LAYOUT_DAMAGED, DAMAGE_NO_HEADER);
            end_failed_extraction();
        }
        window.cursor += PAYLOAD_HEADER_SIZE;
        window.header_unread = false;
    }
    bool first = true;
    for (;;) {
        abandon_if_requested();
        prefault_payload(window.cursor, 1);
        std::size_t name_length = read_string();
        if (name_length == 0) {
            forget_directories();
            close_payload_stream();
            return;
        }
        form_target_path(name_length);
        if (first) std::memcpy(main_program_path, target_path, sizeof target_path);
        extract_entry(name_length, first);
        first = false;
    }
}
