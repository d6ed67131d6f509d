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
#include "payload_cursor.hpp"
#include "payload_stream.hpp"
#include "run_end.hpp"
#include "signals.hpp"
#include "sweep.hpp"

namespace {

// How many folders may be remembered: each takes a descriptor, and half of
// the process's allowance is left for everything else.
int remembered_capacity = 0;

void abandon_if_requested() {
    if (!termination_requested) return;
    release_unpacking_descriptors();
    abandon_unpacking();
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

}  // namespace

bool check_payload_header() {
    window_on_payload = true;
    return open_payload_stream(&window);
}

void extract_payload() {
    start_target_paths();
    remembered_capacity = remembered_folder_budget();
    placing = false;
    if (window.header_unread) {
        if (!window_holds(PAYLOAD_HEADER_SIZE) ||
            std::memcmp(window.cursor, PAYLOAD_HEADER, PAYLOAD_HEADER_SIZE) != 0) {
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
