// molvex-bench floor: the least work that unpacking an embedded tree, running
// its main program and removing the tree can cost, to measure the launcher
// against.
//
// It carries the very payload the launcher carries, embedded the same way
// (floor_payload.S), and walks it in place. Each file is created with
// open(O_CREAT | O_EXCL) in its final mode and written with write(2)
// straight from the mapped image: no copy buffer, no stdio, no fstat or
// fchmod. Each directory is made once. Then fork, exec the main program
// with our arguments, wait, and remove the tree from the list of what was
// made, deepest first, without reading a directory. No environment is
// prepared and nothing is reported but failures.
//
// It is compiled when the benchmark runs, with the payload file named by
// FLOOR_PAYLOAD_FILE, and linked with the launcher's own link options.
//
// Two variants take the launcher's way of writing back in, one step each,
// to show what each step costs (BENCH_DIAGNOSE=1 bench/run.sh times them):
// FLOOR_CHUNK=32768 writes every file in chunks of that size, still
// straight from the image, and FLOOR_THROUGH_BUFFER=1 in addition copies
// each chunk into one buffer first and writes the buffer.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "floor_entries.hpp"
#include "payload_format.hpp"

extern "C" {
extern const unsigned char* const floor_payload_address __attribute__((visibility("hidden")));
}

#ifndef FLOOR_CHUNK
#define FLOOR_CHUNK 0
#endif
#ifndef FLOOR_THROUGH_BUFFER
#define FLOOR_THROUGH_BUFFER 0
#endif

namespace {

constexpr std::size_t MAX_ENTRIES = std::size_t{1} << 17;
constexpr std::size_t MAX_DIRECTORIES = 1024;

char root[PATH_CAPACITY];
std::size_t root_length;
char path[PATH_CAPACITY];
char main_path[PATH_CAPACITY];

// Names point into the payload; directories are prefixes of names.
const char* entries[MAX_ENTRIES];
std::size_t entry_count;
struct Prefix {
    const char* name;
    std::size_t length;
};
Prefix directories[MAX_DIRECTORIES];
std::size_t directory_count;

// path = root + "/" + the first `length` bytes of name.
const char* full_path(const char* name, std::size_t length) {
    if (root_length + 1 + length >= PATH_CAPACITY) die("path too long");
    std::memcpy(path + root_length + 1, name, length);
    path[root_length + 1 + length] = '\0';
    return path;
}

void make_parents(const char* name) {
    for (const char* slash = std::strchr(name, '/'); slash != nullptr; slash = std::strchr(slash + 1, '/')) {
        std::size_t length = static_cast<std::size_t>(slash - name);
        bool known = false;
        for (std::size_t i = directory_count; i > 0 && !known; --i) {
            known = directories[i - 1].length == length &&
                    std::memcmp(directories[i - 1].name, name, length) == 0;
        }
        if (known) continue;
        if (directory_count == MAX_DIRECTORIES) die("too many directories");
        if (mkdir(full_path(name, length), 0700) != 0) die("mkdir");
        directories[directory_count++] = {name, length};
    }
}

#if FLOOR_THROUGH_BUFFER
static_assert(FLOOR_CHUNK > 0, "a copy buffer needs a chunk size");
unsigned char copy_buffer[FLOOR_CHUNK];
#endif

void write_file(int fd, const unsigned char* data, std::uint64_t size) {
#if FLOOR_CHUNK == 0
    write_all(fd, data, size);
#else
    for (std::uint64_t done = 0; done < size;) {
        std::uint64_t chunk = size - done < FLOOR_CHUNK ? size - done : FLOOR_CHUNK;
#if FLOOR_THROUGH_BUFFER
        std::memcpy(copy_buffer, data + done, chunk);
        write_all(fd, copy_buffer, chunk);
#else
        write_all(fd, data + done, chunk);
#endif
        done += chunk;
    }
#endif
}

void unpack() {
    const unsigned char* cursor = first_entry(floor_payload_address);
    FileEntry entry;
    while (next_file_entry(&cursor, &entry)) {
        if (entry_count == MAX_ENTRIES) die("too many entries");
        make_parents(entry.name);
        mode_t mode = (entry.flags & ENTRY_FLAG_EXECUTABLE) ? 0777 : 0666;
        int fd = open(full_path(entry.name, entry.length), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0) die("open");
        write_file(fd, entry.data, entry.size);
        if (close(fd) != 0) die("close");
        if (entry_count == 0) std::memcpy(main_path, path, sizeof path);
        entries[entry_count++] = entry.name;
    }
}

void remove_all() {
    for (std::size_t i = entry_count; i > 0; --i)
        unlink(full_path(entries[i - 1], std::strlen(entries[i - 1])));
    for (std::size_t i = directory_count; i > 0; --i)
        rmdir(full_path(directories[i - 1].name, directories[i - 1].length));
    rmdir(root);
}

}  // namespace

int main(int argc, char** argv) {
    (void)argc;
    const char* temp = std::getenv("TMPDIR");
    if (temp == nullptr || *temp == '\0') temp = "/tmp";
    std::snprintf(root, sizeof root, "%s/floor_XXXXXX", temp);
    if (mkdtemp(root) == nullptr) die("mkdtemp");
    root_length = std::strlen(root);
    std::memcpy(path, root, root_length);
    path[root_length] = '/';

    unpack();

    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        execv(main_path, argv);
        die("execv");
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) die("waitpid");
    }
    remove_all();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
