#include "extract.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher.hpp"
#include "messages.hpp"
#include "supervision.hpp"

namespace {

// The payload is read in place, front to back, once. payload_limit is the
// end the link gave it: no read ever passes it, so a damaged payload ends
// the run instead of reading outside the image.
const unsigned char* payload_cursor = nullptr;
const unsigned char* payload_limit = nullptr;

char entry_name[NAME_CAPACITY];
// The extraction directory and its "/" stay at the front of target_path for
// the whole extraction; each entry writes only its name behind them.
char target_path[PATH_CAPACITY];
std::size_t directory_length = 0;
unsigned char copy_buffer[COPY_CHUNK];

// Directories known to exist, so that each is tested on disk once per run.
char* remembered_dirs[MAX_REMEMBERED_DIRS];
int remembered_count = 0;

std::uint64_t bytes_left() { return static_cast<std::uint64_t>(payload_limit - payload_cursor); }

[[noreturn]] void fail_damaged(const char* message) {
    std::fputs(message, stderr);
    end_failed_run();
}

[[noreturn]] void fail_open() {
    if (termination_requested) abandon_unpacking();
    std::fprintf(stderr, MSG_OPEN_FAILED, target_path);
    end_failed_run();
}

[[noreturn]] void fail_unpack(int error_number) {
    if (termination_requested) abandon_unpacking();
    report_error(LABEL_UNPACK_FAILED, error_number);
    end_failed_run();
}

// Copies the NUL-terminated string at the cursor into entry_name and moves
// the cursor past it. Returns its length.
std::size_t read_string() {
    std::uint64_t available = bytes_left();
    std::size_t scan = available < NAME_CAPACITY ? static_cast<std::size_t>(available) : NAME_CAPACITY;
    const void* terminator = std::memchr(payload_cursor, 0, scan);
    if (terminator == nullptr) fail_damaged(scan == NAME_CAPACITY ? MSG_NAME_TOO_LONG : MSG_PAYLOAD_TRUNCATED);
    std::size_t length = static_cast<std::size_t>(static_cast<const unsigned char*>(terminator) - payload_cursor);
    std::memcpy(entry_name, payload_cursor, length + 1);
    payload_cursor += length + 1;
    return length;
}

unsigned char read_flags() {
    if (bytes_left() < 1) fail_damaged(MSG_PAYLOAD_TRUNCATED);
    return *payload_cursor++;
}

std::uint64_t read_size() {
    if (bytes_left() < PAYLOAD_SIZE_FIELD) fail_damaged(MSG_PAYLOAD_TRUNCATED);
    std::uint64_t size = read_le64(payload_cursor);
    payload_cursor += PAYLOAD_SIZE_FIELD;
    if (size > bytes_left()) fail_damaged(MSG_PAYLOAD_TRUNCATED);
    return size;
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
        remove_extraction_directory();
        std::abort();
    }
    std::memcpy(target_path + directory_length + 1, entry_name, name_length + 1);
}

// True for the extraction directory's path, also with trailing slashes: a
// first name such as "/x" reaches it as "<directory>/", and mkdir of that
// form creates the directory just the same.
bool names_extraction_directory(const char* path) {
    if (std::strncmp(path, extraction_directory, directory_length) != 0) return false;
    for (const char* rest = path + directory_length; *rest != '\0'; ++rest) {
        if (*rest != '/') return false;
    }
    return true;
}

void remember_directory(const char* path) {
    if (remembered_count >= MAX_REMEMBERED_DIRS) return;
    // Without memory the directory is simply not remembered: it is tested
    // on disk again next time, which costs a system call, nothing more.
    char* copy = strdup(path);
    if (copy == nullptr) return;
    remembered_dirs[remembered_count++] = copy;
}

// The executable mode of payload_format.hpp. If the mode cannot be read,
// the owner gets read, write and execute so that the program can still run.
void make_executable(FILE* file) {
    int fd = fileno(file);
    struct stat status;
    mode_t mode = S_IRUSR | S_IWUSR | S_IXUSR;
    if (fstat(fd, &status) != 0) {
        report_error(LABEL_FSTAT, errno);
    } else {
        mode = executable_mode(status.st_mode);
    }
    if (fchmod(fd, mode) != 0) report_error(LABEL_FCHMOD, errno);
}

[[noreturn]] void fail_directory_exists() {
    std::fprintf(stderr, MSG_DIRECTORY_EXISTS, extraction_directory);
    end_failed_run();
}

void extract_link() {
    read_string();
    create_parent_directories(target_path);
    unlink(target_path);
    if (symlink(entry_name, target_path) != 0) fail_open();
}

void extract_file(unsigned char flags) {
    std::uint64_t remaining = read_size();
    create_parent_directories(target_path);
    FILE* file = std::fopen(target_path, "wb");
    if (file == nullptr) fail_open();
    // Unbuffered: every chunk goes to write(2) as it is. A stream buffer
    // would only cost an fstat, an allocation and a free per file and, from
    // the second chunk on, a copy of 4 KB into it and a second write.
    std::setvbuf(file, nullptr, _IONBF, 0);
    while (remaining > 0) {
        std::size_t chunk = remaining < COPY_CHUNK ? static_cast<std::size_t>(remaining) : COPY_CHUNK;
        std::memcpy(copy_buffer, payload_cursor, chunk);
        payload_cursor += chunk;
        if (std::fwrite(copy_buffer, 1, chunk, file) != chunk) fail_unpack(errno);
        remaining -= chunk;
        if (termination_requested) abandon_unpacking();
    }
    if (flags & ENTRY_FLAG_EXECUTABLE) make_executable(file);
    if (std::fclose(file) != 0) fail_unpack(errno);
}

// Unmaps the payload pages from this process once they have all been read,
// so that the launcher keeps nothing of them resident while the main program
// runs. Only pages that lie wholly inside the payload are released; they are
// read-only and never written, so the kernel drops the mappings and the
// page cache keeps the bytes (a later read would simply fault them in
// again). The whole range is released at once, after the terminator: a
// fault on a large page-cache folio may map pages behind the cursor again.
void release_payload_pages() {
    auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    auto begin = reinterpret_cast<std::uintptr_t>(payload_begin());
    auto end = reinterpret_cast<std::uintptr_t>(payload_limit);
    std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    std::uintptr_t last = end & ~(page - 1);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): madvise takes the page boundary as an address
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace

bool check_payload_header() {
    const unsigned char* begin = payload_begin();
    payload_limit = begin + payload_size();
    payload_cursor = begin + PAYLOAD_HEADER_SIZE;
    return std::memcmp(begin, PAYLOAD_HEADER, PAYLOAD_HEADER_SIZE) == 0;
}

void extract_payload() {
    start_target_paths();
    for (;;) {
        if (termination_requested) abandon_unpacking();
        std::size_t name_length = read_string();
        if (name_length == 0) {
            release_payload_pages();
            return;
        }
        form_target_path(name_length);
        if (main_program_path[0] == '\0') std::memcpy(main_program_path, target_path, sizeof target_path);
        unsigned char flags = read_flags();
        if (flags & ENTRY_FLAG_LINK) {
            extract_link();
        } else {
            extract_file(flags);
        }
    }
}

bool ensure_directory(const char* path) {
    for (int i = 0; i < remembered_count; ++i) {
        if (std::strcmp(remembered_dirs[i], path) == 0) return true;
    }
    // The extraction directory must be made by this run: whatever stands at
    // its path already (a directory, a file, a link) belongs to somebody
    // else, and nothing is written into it. Once made, it is one directory
    // among others: a later name such as "/x" reaches it again as
    // "<directory>/", and finds it there.
    bool is_extraction_directory = !extraction_directory_created && names_extraction_directory(path);
    bool missing = access(path, F_OK) != 0;
    if (is_extraction_directory && !missing) fail_directory_exists();
    if (missing) {
        if (mkdir(path, UNPACKED_DIRECTORY_MODE) != 0) {
            // Something appeared between the test and the mkdir.
            if (is_extraction_directory && errno == EEXIST) fail_directory_exists();
            return false;
        }
        if (is_extraction_directory) extraction_directory_created = 1;
    }
    remember_directory(path);
    return true;
}

void create_parent_directories(const char* path) {
    char directory[PATH_CAPACITY];
    std::size_t length = std::strlen(path);
    std::memcpy(directory, path, length + 1);
    // A "/" at index 0 is never used: the root directory is never tested.
    std::size_t slash = length;
    while (slash > 1 && directory[slash - 1] != '/') --slash;
    if (slash <= 1) return;
    directory[slash - 1] = '\0';
    if (ensure_directory(directory)) return;
    create_parent_directories(directory);
    ensure_directory(directory);
}
