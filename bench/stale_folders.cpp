// molvex-bench-stale: fills a directory with another user's stale
// extraction folders, for timing a start in a shared temporary directory
// that holds thousands of them.
//
//   molvex-bench-stale DIR COUNT UID
//
// Makes COUNT empty folders in DIR (which must exist), each named exactly as
// a launcher names its extraction folder (onefile_<pid>_<6 digits>_<11
// base64url characters>), with the process id of no process alive now, and
// owned by UID (user and group): what launchers of another user leave
// behind when they are killed. The names come from a fixed seed, so every
// run makes the same ones. Needs the right to give files away (root).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "launcher.hpp"
#include "random_text.hpp"

namespace {

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "molvex-bench-stale: %s\n", message.c_str());
    std::exit(1);
}

// splitmix64, as in molvex-bench-tree.
std::uint64_t next(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

long number(const char* text, long most) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || value < 0 || value > most)
        fail(std::string("bad number: ") + text);
    return value;
}

long pid_max() {
    std::ifstream in("/proc/sys/kernel/pid_max");
    long value = 0;
    if (!(in >> value) || value < 300) value = 32768;
    return value;
}

bool process_alive(long pid) { return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: molvex-bench-stale DIR COUNT UID\n");
        return 2;
    }
    long count = number(argv[2], 10000000);
    auto owner = static_cast<uid_t>(number(argv[3], 0x7fffffff));
    int dir_fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) fail(std::string("cannot open ") + argv[1] + ": " + std::strerror(errno));

    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // Process ids from the top of the range down, where the kernel hands
    // out new ones last; those of living processes are skipped.
    long highest = pid_max() - 1;
    long pid = highest;
    std::uint64_t state = 20240601;
    for (long made = 0; made < count;) {
        if (--pid < 300) pid = highest;
        if (process_alive(pid)) continue;
        std::uint64_t bits = next(state);
        char name[64];
        int length = std::snprintf(name, sizeof name, "%s%ld_%06llu_", EXTRACTION_NAME_PREFIX, pid,
                                   static_cast<unsigned long long>(bits % 1000000));
        for (std::size_t i = 0; i < RANDOM_TEXT_LENGTH; ++i) name[length++] = alphabet[next(state) & 63];
        name[length] = '\0';
        if (mkdirat(dir_fd, name, 0700) != 0) {
            // Another round of the range gives the same process id with
            // another name; the same name twice is only skipped.
            if (errno == EEXIST) continue;
            fail(std::string("cannot make ") + name + ": " + std::strerror(errno));
        }
        if (fchownat(dir_fd, name, owner, static_cast<gid_t>(owner), AT_SYMLINK_NOFOLLOW) != 0) {
            fail(std::string("cannot give ") + name + " to uid " + argv[3] + ": " + std::strerror(errno));
        }
        ++made;
    }
    close(dir_fd);
    return 0;
}
