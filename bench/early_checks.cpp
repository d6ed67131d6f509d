// Times the launcher's checks of the temporary directory, as one launch
// makes them before anything is written: the header test, then
// prepare_temporary_directory (one open, fstat, fstatvfs and faccessat, and
// the survey of the payload's entry headers for its size and names). The
// payload is a payload file mapped from the page cache, as a packed
// launcher's image is; the process is fresh, so the survey meets the
// payload's pages for the first time, as a launch does.
//
//   molvex-bench-checks PAYLOAD_FILE   (below $TMPDIR, which must exist)
//
// Prints the nanoseconds the checks took.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "extract.hpp"
#include "extraction_directory.hpp"
#include "launch.hpp"
#include "launcher.hpp"

namespace {

const unsigned char* mapped_payload = nullptr;
std::uint64_t mapped_size = 0;

std::int64_t now_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

const unsigned char* payload_begin() { return mapped_payload; }

std::uint64_t payload_size() { return mapped_size; }

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: molvex-bench-checks PAYLOAD_FILE\n");
        return 2;
    }
    int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0) {
        std::perror(argv[1]);
        return 2;
    }
    mapped_size = static_cast<std::uint64_t>(status.st_size);
    void* pages = mmap(nullptr, mapped_size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (pages == MAP_FAILED) {
        std::perror("mmap");
        return 2;
    }
    mapped_payload = static_cast<const unsigned char*>(pages);
    prepare_environment();
    name_extraction_directory();

    std::int64_t start = now_ns();
    accept_payload();
    prepare_temporary_directory();
    std::int64_t end = now_ns();
    std::printf("%lld\n", static_cast<long long>(end - start));
    return 0;
}
