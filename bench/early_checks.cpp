// Times the launcher's checks of the temporary directory, as a launch makes
// them before anything is written: the header test, then
// prepare_temporary_directory (one open, fstat, fstatvfs and faccessat).
// The payload is a payload file mapped from the page cache, as a packed
// launcher's image is.
//
//   molvex-bench-checks PAYLOAD_FILE   (with $TMPDIR an existing directory)
//
// Prints two CPU times in nanoseconds: the first call in this fresh process
// (which also pays for touching the code and the payload's first page), and
// the median of 200 further calls (the checks' own work). CPU time, as on a
// shared machine the wall clock of so short a span measures mostly the
// scheduler.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "extract.hpp"
#include "extraction_directory.hpp"
#include "launch.hpp"
#include "launcher.hpp"
#include "payload_symbols.h"
#include "temporary_directory.hpp"

namespace {

const unsigned char* mapped_payload = nullptr;
// The record of a launcher packed in per-run mode with the default stop
// settings, without a checksum table (the window holds the whole payload):
// zero but for the payload's size, written once it is mapped, and the
// grace period.
unsigned char record[MOLVEX_RECORD_SIZE];

std::int64_t now_ns() {
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

const unsigned char* payload_begin() { return mapped_payload; }
const unsigned char* record_begin() { return record; }

// Nothing here runs from a packed file of its own.
void check_own_image(int) {}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: molvex-bench-checks PAYLOAD_FILE\n");
        return 2;
    }
    int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0) {
        std::perror(argv[1]);
        if (fd >= 0) close(fd);
        return 2;
    }
    const auto mapped_size = static_cast<std::uint64_t>(status.st_size);
    write_le64(record + MOLVEX_RECORD_PAYLOAD_SIZE_OFFSET, mapped_size);
    write_le32(record + MOLVEX_RECORD_GRACE_OFFSET, MOLVEX_GRACE_DEFAULT);
    void* pages = mmap(nullptr, mapped_size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (pages == MAP_FAILED) {
        std::perror("mmap");
        return 2;
    }
    mapped_payload = static_cast<const unsigned char*>(pages);
    prepare_environment();
    name_extraction_directory();

    constexpr int CALLS = 201;
    std::int64_t took[CALLS];
    for (std::int64_t& t : took) {
        std::int64_t start = now_ns();
        accept_payload();
        prepare_temporary_directory();
        t = now_ns() - start;
        close(temporary_directory_fd);
        temporary_directory_fd = -1;
    }
    std::sort(took + 1, took + CALLS);
    std::printf("%lld %lld\n", static_cast<long long>(took[0]), static_cast<long long>(took[1 + CALLS / 2]));
    return 0;
}
