// molvex-bench limit floor: the fastest this machine can unpack an embedded
// tree, run its main program and remove the tree, on one thread or on a
// pool of them: the limit the launcher is measured against.
//
// It carries the very payload the launcher carries, embedded the same way
// (floor_payload.S), and takes every measure that makes the launcher's
// writing fast, without the launcher's checks:
// - the image's pages are mapped ahead of the writing, PREFAULT_WINDOW at
//   a time (MADV_POPULATE_READ), so that the kernel's copy into the file
//   does not stop at a page fault every few pages;
// - file data goes straight from the image to the file, in writes of at
//   most WRITE_CHUNK bytes (the launcher's size: one large write costs
//   ext4 more than writes of a bounded size);
// - each folder is made once and kept open (O_PATH): files are created and
//   later removed relative to their folder's descriptor, with no path walk;
// - each file is created in its final mode (O_CREAT | O_EXCL), so nothing
//   is changed after its contents;
// - the removal unlinks what was made from the list of it, without reading
//   a directory, then the folders, deepest first.
//
// With a pool of N threads (N > 1), the main thread walks the payload,
// makes the folders and hands each file, once its folder exists, to
// whichever thread is free; once the walk is done it writes files too.
// Whole files go to a thread: one file's writes serialise in the kernel,
// so splitting one does not pay. The removal's unlinks are shared the same
// way. N is the number of CPUs this process may run on (its affinity
// mask), at most FLOOR_MAX_THREADS, and 1 for a payload under
// POOL_MIN_PAYLOAD, where starting threads costs more than they save;
// MOLVEX_FLOOR_THREADS=N sets it whatever the payload (1: no thread is
// started at all, the main thread writes each file as it reaches it, the
// launcher's way).
//
// Then fork, exec the main program with our arguments, wait, remove, and
// end as the program ended. Nothing is reported but failures.
//
// It is compiled when the benchmark runs (bench/run.sh), with the payload
// file named by FLOOR_PAYLOAD_FILE and the pool's cap FLOOR_MAX_THREADS,
// as the launcher's objects are compiled, and linked as the launcher is.

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "entry_placement.hpp"
#include "floor_entries.hpp"
#include "payload_format.hpp"
#include "payload_stream.hpp"

extern "C" {
extern const unsigned char* const floor_payload_address __attribute__((visibility("hidden")));
extern const std::uint64_t floor_payload_size __attribute__((visibility("hidden")));
}

#ifndef FLOOR_MAX_THREADS
#error "FLOOR_MAX_THREADS must give the pool's cap"
#endif

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

namespace {

// A payload smaller than this is written on one thread.
constexpr std::uint64_t POOL_MIN_PAYLOAD = std::uint64_t{1} << 20;

constexpr std::size_t MAX_FILES = std::size_t{1} << 17;
constexpr std::size_t MAX_FOLDERS = 4096;
constexpr const char THREADS_VARIABLE[] = "MOLVEX_FLOOR_THREADS";

// A file of the payload: its data in the image, and its last name
// component, which the payload's own terminator ends, below its folder.
struct File {
    const unsigned char* data;
    std::uint64_t size;
    const char* base;
    int folder_fd;
    mode_t mode;
};
File files[MAX_FILES];

// A folder made: its path relative to the root (a prefix of an entry's
// name in the image), its descriptor and the descriptor it was made in.
struct Folder {
    const char* name;
    std::size_t length;
    int fd;
    int parent_fd;
};
Folder folders[MAX_FOLDERS];
std::size_t folder_count;
// The folder of the last entry: entries of one folder come together.
std::size_t last_folder = SIZE_MAX;

char root[PATH_CAPACITY];
int root_fd = -1;
char main_path[PATH_CAPACITY];

// How many files the main thread's walk has published to the pool, with
// WALK_DONE once it has found them all: a writer that finds nothing to
// take waits on this word (a futex) for either to change it.
constexpr std::uint32_t WALK_DONE = std::uint32_t{1} << 31;
std::atomic<std::uint32_t> published{0};
std::atomic<std::uint32_t> sleepers{0};
// The next file to take: to write, then, at the removal, to unlink.
std::atomic<std::uint32_t> next_file{0};
// A thread takes a run of files that follow one another in one folder, up
// to these bounds, so that the threads work in different folders where
// there are several: creating or removing a file locks its folder.
constexpr std::uint64_t RUN_BYTES = WRITE_CHUNK;
constexpr std::uint32_t RUN_FILES = 128;

long futex(std::atomic<std::uint32_t>* word, int operation, std::uint32_t value) {
    return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), operation | FUTEX_PRIVATE_FLAG, value,
                   nullptr, nullptr, 0);
}

// Maps the image's pages ahead of `cursor`, as the launcher does.
std::uintptr_t prefaulted_until;
std::uintptr_t payload_end;
void prefault(const unsigned char* cursor, std::size_t length) {
    auto at = reinterpret_cast<std::uintptr_t>(cursor);
    if (at + length <= prefaulted_until) return;
    std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    std::uintptr_t from = (at > prefaulted_until ? at : prefaulted_until) & ~(page - 1);
    std::uintptr_t ahead = length > PREFAULT_WINDOW ? length : PREFAULT_WINDOW;
    std::uintptr_t to = payload_end - from > ahead ? from + ahead : payload_end;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): madvise takes the page boundary as an address
    if (madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_READ) != 0) die("madvise");
    prefaulted_until = to;
}

// The descriptor of the folder name[0, length), made with every level
// above it that does not exist yet.
int folder_fd(const char* name, std::size_t length) {
    if (length == 0) return root_fd;
    if (last_folder != SIZE_MAX && folders[last_folder].length == length &&
        std::memcmp(folders[last_folder].name, name, length) == 0) {
        return folders[last_folder].fd;
    }
    for (std::size_t i = folder_count; i > 0; --i) {
        if (folders[i - 1].length == length && std::memcmp(folders[i - 1].name, name, length) == 0) {
            last_folder = i - 1;
            return folders[i - 1].fd;
        }
    }
    std::size_t parent_length = length;
    while (parent_length > 0 && name[parent_length - 1] != '/') --parent_length;
    int parent = folder_fd(name, parent_length > 0 ? parent_length - 1 : 0);
    char component[NAME_CAPACITY];
    std::memcpy(component, name + parent_length, length - parent_length);
    component[length - parent_length] = '\0';
    if (mkdirat(parent, component, UNPACKED_DIRECTORY_MODE) != 0) die("mkdirat");
    int fd = openat(parent, component, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) die("openat folder");
    if (folder_count == MAX_FOLDERS) die("too many folders");
    folders[folder_count] = {name, length, fd, parent};
    last_folder = folder_count++;
    return fd;
}

// Writes one file; `ahead` maps the image's pages ahead of the writing
// (the single thread's way: the pool's walk maps them for everyone).
void write_file(const File& file, bool ahead) {
    int fd =
        openat(file.folder_fd, file.base, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file.mode);
    if (fd < 0) die("openat file");
    for (std::uint64_t done = 0; done < file.size;) {
        std::uint64_t left = file.size - done;
        auto chunk = static_cast<std::size_t>(left < WRITE_CHUNK ? left : WRITE_CHUNK);
        if (ahead) prefault(file.data + done, chunk);
        write_all(fd, file.data + done, chunk);
        done += chunk;
    }
    if (close(fd) != 0) die("close");
}

// Walks the payload; writes each file at once on one thread, publishes it
// to the pool otherwise.
std::uint32_t walk(bool single) {
    const unsigned char* cursor = first_entry(floor_payload_address);
    std::uint32_t count = 0;
    FileEntry entry;
    for (;;) {
        prefault(cursor, 1);
        if (!next_file_entry(&cursor, &entry)) break;
        const char* name = entry.name;
        std::size_t length = entry.length;
        unsigned char flags = entry.flags;
        std::uint64_t size = entry.size;
        if (count == MAX_FILES) die("too many files");
        std::size_t base = length;
        while (base > 0 && name[base - 1] != '/') --base;
        mode_t mode =
            (flags & ENTRY_FLAG_EXECUTABLE) ? executable_mode(UNPACKED_FILE_MODE) : UNPACKED_FILE_MODE;
        files[count] = {entry.data, size, name + base, folder_fd(name, base > 0 ? base - 1 : 0), mode};
        if (count == 0 && static_cast<std::size_t>(std::snprintf(main_path, sizeof main_path, "%s/%s", root,
                                                                 name)) >= sizeof main_path) {
            die("path too long");
        }
        if (single) {
            write_file(files[count], true);
        } else {
            published.store(count + 1);
            if (sleepers.load() != 0) futex(&published, FUTEX_WAKE, INT_MAX);
            // The walk maps the image's pages for the writers, ahead of them.
            prefault(entry.data, static_cast<std::size_t>(size));
        }
        ++count;
    }
    if (!single) {
        published.store(count | WALK_DONE);
        futex(&published, FUTEX_WAKE, INT_MAX);
    }
    return count;
}

std::uint32_t file_count;

// The end of the run of files that starts at `first`, among the first
// `available`.
std::uint32_t run_end(std::uint32_t first, std::uint32_t available) {
    std::uint32_t end = first + 1;
    std::uint64_t bytes = files[first].size;
    while (end < available && end - first < RUN_FILES && files[end].folder_fd == files[first].folder_fd &&
           bytes + files[end].size <= RUN_BYTES) {
        bytes += files[end].size;
        ++end;
    }
    return end;
}

// Takes the next run of published files, [*first, *end); false once the
// walk is done and every file taken. Waits while the walk has published
// nothing that is not taken.
bool take_run(std::uint32_t* first, std::uint32_t* end) {
    for (;;) {
        std::uint32_t state = published.load();
        std::uint32_t available = state & ~WALK_DONE;
        std::uint32_t next = next_file.load();
        if (next < available) {
            std::uint32_t stop = run_end(next, available);
            if (next_file.compare_exchange_weak(next, stop)) {
                *first = next;
                *end = stop;
                return true;
            }
            continue;
        }
        if (state & WALK_DONE) return false;
        sleepers.fetch_add(1);
        futex(&published, FUTEX_WAIT, state);
        sleepers.fetch_sub(1);
    }
}

void write_published() {
    std::uint32_t first = 0;
    std::uint32_t end = 0;
    while (take_run(&first, &end)) {
        for (std::uint32_t i = first; i < end; ++i) write_file(files[i], false);
    }
}

void* writer(void*) {
    write_published();
    return nullptr;
}

// The removal's share of each thread: unlink runs of files until none is
// left.
void unlink_files() {
    std::uint32_t first = 0;
    std::uint32_t end = 0;
    while (take_run(&first, &end)) {
        for (std::uint32_t i = first; i < end; ++i) {
            if (unlinkat(files[i].folder_fd, files[i].base, 0) != 0) die("unlinkat");
        }
    }
}

void* unlinker(void*) {
    unlink_files();
    return nullptr;
}

// Starts body on threads 1 to threads - 1 (the calling thread is the
// first of the pool), with stacks as small as their work needs.
pthread_t started[FLOOR_MAX_THREADS];
void start_threads(unsigned threads, void* (*body)(void*)) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, std::size_t{64} << 10);
    for (unsigned i = 1; i < threads; ++i) {
        if (pthread_create(&started[i], &attributes, body, nullptr) != 0) die("pthread_create");
    }
    pthread_attr_destroy(&attributes);
}

void join_threads(unsigned threads) {
    for (unsigned i = 1; i < threads; ++i) pthread_join(started[i], nullptr);
}

// The pool's size: the CPUs this process may run on, at most
// FLOOR_MAX_THREADS, one for a small payload, unless MOLVEX_FLOOR_THREADS
// sets it.
unsigned pool_size() {
    const char* asked = std::getenv(THREADS_VARIABLE);
    if (asked != nullptr && *asked != '\0') {
        long threads = std::strtol(asked, nullptr, 10);
        if (threads < 1 || threads > FLOOR_MAX_THREADS) die(THREADS_VARIABLE);
        return static_cast<unsigned>(threads);
    }
    if (floor_payload_size < POOL_MIN_PAYLOAD) return 1;
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
    int count = CPU_COUNT(&cpus);
    return count < 1 ? 1 : (count > FLOOR_MAX_THREADS ? FLOOR_MAX_THREADS : static_cast<unsigned>(count));
}

void unpack(unsigned threads) {
    if (threads == 1) {
        file_count = walk(true);
        return;
    }
    // The pool is started before the walk, so that the first file is
    // written as soon as the walk has found it; once the walk is done, the
    // main thread writes too.
    start_threads(threads, writer);
    file_count = walk(false);
    write_published();
    join_threads(threads);
}

void remove_all(unsigned threads) {
    // Every file is there to be taken.
    published.store(file_count | WALK_DONE);
    next_file.store(0);
    if (threads > file_count) threads = file_count > 0 ? file_count : 1;
    start_threads(threads, unlinker);
    unlink_files();
    join_threads(threads);
    for (std::size_t i = folder_count; i > 0; --i) {
        const Folder& folder = folders[i - 1];
        std::size_t base = folder.length;
        while (base > 0 && folder.name[base - 1] != '/') --base;
        char component[NAME_CAPACITY];
        std::memcpy(component, folder.name + base, folder.length - base);
        component[folder.length - base] = '\0';
        close(folder.fd);
        if (unlinkat(folder.parent_fd, component, AT_REMOVEDIR) != 0) die("rmdir");
    }
    close(root_fd);
    if (rmdir(root) != 0) die("rmdir root");
}

}  // namespace

int main(int argc, char** argv) {
    (void)argc;
    const char* temp = std::getenv("TMPDIR");
    if (temp == nullptr || *temp == '\0') temp = "/tmp";
    std::snprintf(root, sizeof root, "%s/floor_XXXXXX", temp);
    if (mkdtemp(root) == nullptr) die("mkdtemp");
    root_fd = open(root, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root_fd < 0) die("open root");
    payload_end = reinterpret_cast<std::uintptr_t>(floor_payload_address) + floor_payload_size;

    unsigned threads = pool_size();
    unpack(threads);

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
    remove_all(threads);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
