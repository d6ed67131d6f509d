// The checks of the launcher's own file and record before anything is
// made: a file cut short (a download or copy that stopped early) would
// otherwise end in SIGBUS once the unpacking reads a page the file does not
// have, and a record whose sizes reach past the payload's segment would
// make the unpacking read, and the release of payload pages discard,
// memory that is not the payload's.
#include <elf.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image_layout.hpp"
#include "launcher.hpp"
#include "messages.hpp"
#include "payload_format.hpp"
#include "size_text.hpp"

// The ELF header of this executable as loaded, defined by the linker under
// this name.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" const Elf64_Ehdr __ehdr_start __attribute__((visibility("hidden")));

namespace {

// The file header and the program header table lie at the file's start;
// this much of it is compared.
constexpr std::size_t HEADERS_COMPARED = 4096;

const unsigned char* image_start() { return reinterpret_cast<const unsigned char*>(&__ehdr_start); }

const Elf64_Phdr* program_headers() {
    return reinterpret_cast<const Elf64_Phdr*>(image_start() + __ehdr_start.e_phoff);
}

// Opens path if its file starts with this image's file and program
// headers, which tells it from another program; -1 otherwise.
int open_if_own_file(const char* path) {
    std::size_t length = __ehdr_start.e_phoff + std::size_t{__ehdr_start.e_phnum} * sizeof(Elf64_Phdr);
    if (length > HEADERS_COMPARED) return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    unsigned char start[HEADERS_COMPARED];
    // pread leaves the offset at the file's start for the caller's reads.
    if (pread(fd, start, length, 0) != static_cast<ssize_t>(length) ||
        std::memcmp(start, image_start(), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Opens the file this process runs from when no loader's base tells that
// the kernel started it: /proc/self/exe once its headers show that it is
// this executable, else the path the launcher was started by, likewise. A
// static launcher has no loader, so AT_BASE is 0 whoever started it: the
// kernel (then /proc/self/exe is it) or the dynamic loader asked to run it
// (ld-linux-x86-64.so.2 app.run; then /proc/self/exe names the loader), as
// for a dynamic launcher started through the loader. Without /proc, the
// path alone.
int open_own_file_by_headers() {
    int fd = open_if_own_file("/proc/self/exe");
    if (fd >= 0 || std::strchr(program_invocation_name, '/') == nullptr) return fd;
    return open_if_own_file(program_invocation_name);
}

// The file's size that running it needs, or, with whole_file, that tools
// that read it need too: its section header table, at the file's end.
std::uint64_t needed_file_size(bool whole_file) {
    std::uint64_t needed = loaded_file_size(program_headers(), __ehdr_start.e_phnum);
    if (whole_file && __ehdr_start.e_shoff != 0) {
        std::uint64_t sections =
            __ehdr_start.e_shoff + std::uint64_t{__ehdr_start.e_shnum} * sizeof(Elf64_Shdr);
        if (sections > needed) needed = sections;
    }
    return needed;
}

// The status of the file this process runs from, or false when it cannot
// be found. A dynamic launcher that the kernel started has the loader's
// base in the auxiliary vector, and /proc/self/exe is it: one stat, nothing
// opened. A static launcher takes /proc/self/exe for its file, again with
// one stat, when that file is exactly as long as this image's whole file
// (the section header table ends it): the one other file it can be, the
// loader's (a static launcher started as ld-linux-x86-64.so.2 app.run),
// is a few hundred kilobytes, less than the C library that the launcher
// carries. Otherwise (a cut file among them) the file is found by its
// headers.
bool own_file_status(struct stat* status) {
    if (fstatat(AT_FDCWD, "/proc/self/exe", status, 0) == 0 &&
        (getauxval(AT_BASE) != 0 || static_cast<std::uint64_t>(status->st_size) == needed_file_size(true))) {
        return true;
    }
    int fd = open_own_file_by_headers();
    if (fd < 0) return false;
    bool known = fstat(fd, status) == 0;
    close(fd);
    return known;
}

void check_file_complete(int failure_exit_code, bool whole_file) {
    struct stat status;
    if (!own_file_status(&status)) return;
    std::uint64_t needed = needed_file_size(whole_file);
    if (static_cast<std::uint64_t>(status.st_size) >= needed) return;
    char has[SIZE_TEXT_CAPACITY], needs[SIZE_TEXT_CAPACITY];
    size_text(has, static_cast<std::uint64_t>(status.st_size));
    size_text(needs, needed);
    std::fprintf(stderr, MSG_FILE_INCOMPLETE, has, needs, INCOMPLETE_FILE_HINT);
    std::exit(failure_exit_code);
}

// The load bias: where the segment that holds the file's start lies,
// against the address its header gives.
std::uintptr_t load_bias() {
    const Elf64_Phdr* headers = program_headers();
    for (std::size_t i = 0; i < __ehdr_start.e_phnum; ++i) {
        if (headers[i].p_type == PT_LOAD && headers[i].p_offset == 0) {
            return reinterpret_cast<std::uintptr_t>(image_start()) - headers[i].p_vaddr;
        }
    }
    return 0;
}

void check_record_fits(int failure_exit_code) {
    // Nothing to place (an empty payload is refused as too short).
    if (payload_size() == 0 && entry_list_size() == 0 && checksum_table_size() == 0) return;
    const Elf64_Phdr* headers = program_headers();
    std::size_t count = __ehdr_start.e_phnum;
    std::uint64_t payload = reinterpret_cast<std::uintptr_t>(payload_begin()) - load_bias();
    const Elf64_Phdr* segment = segment_holding(headers, count, payload);
    if (segment != nullptr && segment_covers(*segment, payload, payload_size()) &&
        segment_covers(*segment, payload + payload_size(), entry_list_size()) &&
        segment_covers(*segment, payload + payload_size() + entry_list_size(), checksum_table_size())) {
        return;
    }
    std::fputs(MSG_RECORD_OUTSIDE_IMAGE, stderr);
    std::exit(failure_exit_code);
}

}  // namespace

// As own_file_status finds the file.
int open_own_file() {
    if (getauxval(AT_BASE) != 0) return open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    return open_own_file_by_headers();
}

void check_own_image(int failure_exit_code) {
    check_file_complete(failure_exit_code, false);
    check_record_fits(failure_exit_code);
}

void check_whole_own_image(int failure_exit_code) {
    check_file_complete(failure_exit_code, true);
    check_record_fits(failure_exit_code);
}

namespace {

std::uint64_t file_offset_of(const void* loaded) {
    std::uint64_t address = reinterpret_cast<std::uintptr_t>(loaded) - load_bias();
    const Elf64_Phdr* segment = segment_holding(program_headers(), __ehdr_start.e_phnum, address);
    return segment == nullptr ? 0 : segment->p_offset + (address - segment->p_vaddr);
}

}  // namespace

std::uint64_t payload_file_offset() { return file_offset_of(payload_begin()); }

std::uint64_t record_file_offset() { return file_offset_of(record_begin()); }

// The note that ld --build-id writes, in a PT_NOTE segment: name "GNU",
// type NT_GNU_BUILD_ID.
bool own_build_id(const unsigned char** bytes, std::size_t* size, std::uint64_t* file_offset) {
    const Elf64_Phdr* headers = program_headers();
    for (std::size_t i = 0; i < __ehdr_start.e_phnum; ++i) {
        if (headers[i].p_type != PT_NOTE) continue;
        // NOLINTNEXTLINE(performance-no-int-to-ptr): the segment's address as loaded
        const auto* notes = reinterpret_cast<const unsigned char*>(load_bias() + headers[i].p_vaddr);
        for (std::uint64_t at = 0; at + 12 <= headers[i].p_filesz;) {
            std::uint32_t name_size = read_le32(notes + at), desc_size = read_le32(notes + at + 4);
            std::uint64_t name_at = at + 12, desc_at = name_at + ((name_size + 3) & ~3u);
            std::uint64_t next = desc_at + ((desc_size + 3) & ~3u);
            if (next > headers[i].p_filesz) break;
            if (read_le32(notes + at + 8) == NT_GNU_BUILD_ID && name_size == 4 &&
                std::memcmp(notes + name_at, "GNU", 4) == 0) {
                *bytes = notes + desc_at;
                *size = desc_size;
                *file_offset = headers[i].p_offset + desc_at;
                return true;
            }
            at = next;
        }
    }
    return false;
}
