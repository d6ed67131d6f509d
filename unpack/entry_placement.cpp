#include "entry_placement.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "payload_format.hpp"
#include "unpack_rules.hpp"

namespace {

int unpacking_root_fd = -1;
UnpackPolicy unpacking_policy{};

// Each level is entered without following a link, and only for use as the
// folder of *at calls: O_PATH needs no read permission on it.
constexpr int OPEN_FOLDER = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Below a fresh root whatever stands at a file's name is an earlier
// entry's file, rewritten in place; O_NOFOLLOW still refuses a link there.
constexpr int REWRITE_FILE = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;

// Folders known to exist, by their path relative to the root, each with
// its open descriptor (O_PATH), so that each is looked up on disk once per
// unpacking and later entries are created relative to it.
struct RememberedDirectory {
    char* path;
    std::size_t length;
    int fd;
};
RememberedDirectory remembered_dirs[MAX_REMEMBERED_DIRS];
int remembered_count = 0;
int remembered_limit = 0;

int find_remembered(const char* name, std::size_t length) {
    for (int i = 0; i < remembered_count; ++i) {
        if (remembered_dirs[i].length == length && std::memcmp(remembered_dirs[i].path, name, length) == 0) {
            return i;
        }
    }
    return -1;
}

// Keeps fd for the folder name[0, length). False when the list is full or
// the copy cannot be allocated: the folder is then simply looked up on disk
// again next time, which costs a few system calls, nothing more.
bool remember_directory(const char* name, std::size_t length, int fd) {
    if (remembered_count >= remembered_limit) return false;
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) return false;
    std::memcpy(copy, name, length);
    copy[length] = '\0';
    remembered_dirs[remembered_count++] = {copy, length, fd};
    return true;
}

void forget_directories() {
    for (int i = 0; i < remembered_count; ++i) {
        close(remembered_dirs[i].fd);
        std::free(remembered_dirs[i].path);
    }
    remembered_count = 0;
}

// What this unpacking made at entries' names (files and links), by device
// and inode, below a root it did not make: a later entry of the same name
// may replace it, while anything else found there came from elsewhere. An
// open-addressed table in an anonymous mapping, sized once for the
// payload's number of entries so that it is at most half full: each entry
// makes one thing, and the slot of one that a later entry replaced stays
// taken, marked GONE (its inode number may come back for something that
// this unpacking did not make).
struct MadeThing {
    std::uint64_t device_plus_one;  // 0: a free slot
    std::uint64_t inode;
};
constexpr std::uint64_t GONE = ~std::uint64_t{0};
MadeThing* made_things = nullptr;
std::size_t made_capacity = 0;  // a power of two

void release_made_things() {
    if (made_things != nullptr) munmap(made_things, made_capacity * sizeof(MadeThing));
    made_things = nullptr;
    made_capacity = 0;
}

bool reserve_made_things(std::uint64_t entries) {
    std::size_t capacity = 16;
    while (capacity < 2 * entries) capacity *= 2;
    const std::size_t bytes = capacity * sizeof(MadeThing);
    // An anonymous mapping takes no descriptor: -1 is what mmap(2) asks for.
    constexpr int ANONYMOUS = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    // cppcheck-suppress invalidFunctionArg
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return false;
    made_things = static_cast<MadeThing*>(memory);
    made_capacity = capacity;
    return true;
}

// The slot that holds this thing, or the free slot where it would go.
MadeThing* made_slot(const struct stat& status) {
    std::uint64_t device = static_cast<std::uint64_t>(status.st_dev) + 1;
    std::uint64_t inode = status.st_ino;
    std::uint64_t hash = (inode ^ (device << 40) ^ (device >> 24)) * 0x9E3779B97F4A7C15ULL;
    for (std::size_t i = static_cast<std::size_t>(hash >> 20) & (made_capacity - 1);;
         i = (i + 1) & (made_capacity - 1)) {
        MadeThing* slot = &made_things[i];
        if (slot->device_plus_one == 0 || (slot->device_plus_one == device && slot->inode == inode))
            return slot;
    }
}

void note_made(const struct stat& status) {
    MadeThing* slot = made_slot(status);
    slot->device_plus_one = static_cast<std::uint64_t>(status.st_dev) + 1;
    slot->inode = status.st_ino;
}

bool was_made(const struct stat& status) { return made_slot(status)->device_plus_one != 0; }

void forget_made(const struct stat& status) {
    MadeThing* slot = made_slot(status);
    if (slot->device_plus_one != 0) slot->device_plus_one = GONE;
}

// Whether a step that failed with error_number is worth another try.
bool room_made(int error_number) {
    return unpacking_policy.room_made != nullptr && (error_number == ENOSPC || error_number == EDQUOT) &&
           unpacking_policy.room_made(error_number);
}

bool fail(PlacementProblem problem, PlacementStep step, int error_number, std::size_t way_length,
          PlacementResult* result) {
    *result = {problem, step, error_number, way_length, 0};
    return false;
}

// Fills *result for the step at `base` in dir_fd (the entry's name up to
// way_length) that failed with error_number: what stands there is named
// where it is the reason (a link that an earlier entry made, since going
// through it could lead anywhere, or, below a root the unpacking did not
// make, anything it did not make); otherwise the system's error tells why.
bool fail_at(int dir_fd, const char* base, std::size_t way_length, PlacementStep step, int error_number,
             PlacementResult* result) {
    fail(PlacementProblem::system_error, step, error_number, way_length, result);
    struct stat found;
    if (fstatat(dir_fd, base, &found, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(found.st_mode)) return false;
    if (!unpacking_policy.fresh_root && !was_made(found)) {
        result->problem = PlacementProblem::meets_unknown;
        result->found_mode = found.st_mode;
    } else if (S_ISLNK(found.st_mode)) {
        result->problem = PlacementProblem::through_link;
    }
    return false;
}

// Makes the folder name below dir_fd, mode UNPACKED_DIRECTORY_MODE, given
// back where the umask took the owner's bits. Only a process of this user
// could have put a link in its place since (the root is private to it).
// False with errno set.
bool make_folder(int dir_fd, const char* name) {
    int result = mkdirat(dir_fd, name, UNPACKED_DIRECTORY_MODE);
    if (result != 0 && room_made(errno)) result = mkdirat(dir_fd, name, UNPACKED_DIRECTORY_MODE);
    if (result != 0) return false;
    return !unpacking_policy.restore_folder_mode || fchmodat(dir_fd, name, UNPACKED_DIRECTORY_MODE, 0) == 0;
}

// Removes what an earlier entry made at base, for the entry that replaces
// it: a file, or for a link entry also a link (a file written over a link
// would be written through it); *mode tells the mode it had. False when
// something else stands there.
bool remove_made(int dir_fd, const char* base, bool link_too, mode_t* mode) {
    struct stat found;
    if (fstatat(dir_fd, base, &found, AT_SYMLINK_NOFOLLOW) != 0 || !was_made(found)) return false;
    if (!S_ISREG(found.st_mode) && !(link_too && S_ISLNK(found.st_mode))) return false;
    if (unlinkat(dir_fd, base, 0) != 0) return false;
    forget_made(found);
    *mode = found.st_mode & 07777;
    return true;
}

}  // namespace

bool unpack_start(int root_fd, const UnpackPolicy& policy, std::uint64_t entries, int remembered_capacity) {
    unpack_end();
    unpacking_root_fd = root_fd;
    unpacking_policy = policy;
    remembered_limit = remembered_capacity < MAX_REMEMBERED_DIRS ? remembered_capacity : MAX_REMEMBERED_DIRS;
    if (policy.fresh_root) return true;
    if (reserve_made_things(entries)) return true;
    errno = ENOMEM;
    return false;
}

void unpack_end() {
    forget_directories();
    release_made_things();
}

int unpack_folder(const char* name, std::size_t folder_length, bool* owned, PlacementResult* result) {
    const std::size_t length = folder_length;
    *owned = false;
    if (length == 0) return unpacking_root_fd;
    // From the deepest remembered level of the way.
    int fd = unpacking_root_fd;
    std::size_t start = 0;
    for (std::size_t end = length; end > 0 && remembered_count > 0; --end) {
        if (end != length && name[end] != '/') continue;
        int found = find_remembered(name, end);
        if (found < 0) continue;
        if (end == length) return remembered_dirs[found].fd;
        fd = remembered_dirs[found].fd;
        start = end;
        break;
    }
    char component[NAME_CAPACITY];
    while (start < length) {
        while (start < length && name[start] == '/') ++start;
        std::size_t end = start;
        while (end < length && name[end] != '/') ++end;
        std::size_t size = end - start;
        if (size == 0 || (size == 1 && name[start] == '.')) {
            start = end;
            continue;
        }
        std::memcpy(component, name + start, size);
        component[size] = '\0';
        PlacementStep step = PlacementStep::enter_folder;
        int next = openat(fd, component, OPEN_FOLDER);
        if (next < 0 && errno == ENOENT) {
            if (make_folder(fd, component) || errno == EEXIST) {
                next = openat(fd, component, OPEN_FOLDER);
            } else {
                step = PlacementStep::make_folder;
            }
        }
        if (next < 0) {
            fail_at(fd, component, end, step, errno, result);
            if (*owned) close(fd);
            return -1;
        }
        if (*owned) close(fd);
        fd = next;
        *owned = !remember_directory(name, end, fd);
        start = end;
    }
    return fd;
}

bool unpack_link(int folder_fd, const char* base, std::size_t name_length, const char* target,
                 PlacementResult* result) {
    if (unpacking_policy.fresh_root) {
        unlinkat(folder_fd, base, 0);
        if (symlinkat(target, folder_fd, base) != 0 &&
            (!room_made(errno) || symlinkat(target, folder_fd, base) != 0)) {
            return fail_at(folder_fd, base, name_length, PlacementStep::make_link, errno, result);
        }
        return true;
    }
    int made = symlinkat(target, folder_fd, base);
    mode_t replaced_mode = 0;
    if (made != 0 && errno == EEXIST && remove_made(folder_fd, base, true, &replaced_mode)) {
        made = symlinkat(target, folder_fd, base);
    }
    if (made != 0) return fail_at(folder_fd, base, name_length, PlacementStep::make_link, errno, result);
    struct stat status;
    if (fstatat(folder_fd, base, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(PlacementProblem::system_error, PlacementStep::examine, errno, name_length, result);
    }
    note_made(status);
    return true;
}

int unpack_create_file(int folder_fd, const char* base, std::size_t name_length, PlacementResult* result) {
    if (unpacking_policy.fresh_root) {
        int fd = openat(folder_fd, base, REWRITE_FILE, UNPACKED_FILE_MODE);
        if (fd < 0 && room_made(errno)) fd = openat(folder_fd, base, REWRITE_FILE, UNPACKED_FILE_MODE);
        if (fd < 0) fail_at(folder_fd, base, name_length, PlacementStep::create_file, errno, result);
        return fd;
    }
    int fd = openat(folder_fd, base, UNPACKED_FILE_OPEN_FLAGS, UNPACKED_FILE_MODE);
    mode_t replaced_mode = 0;
    if (fd < 0 && errno == EEXIST && remove_made(folder_fd, base, false, &replaced_mode)) {
        fd = openat(folder_fd, base, UNPACKED_FILE_OPEN_FLAGS, UNPACKED_FILE_MODE);
        // The file rewritten keeps the mode that the earlier entry left, as
        // a truncating open below a fresh root keeps it.
        if (fd >= 0 && fchmod(fd, replaced_mode) != 0) {
            int error_number = errno;
            close(fd);
            fail(PlacementProblem::system_error, PlacementStep::set_mode, error_number, name_length, result);
            return -1;
        }
    }
    if (fd < 0) {
        // A folder at the name: the file cannot go there, as opening it for
        // writing says.
        int error_number = errno;
        struct stat found;
        if (error_number == EEXIST && fstatat(folder_fd, base, &found, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(found.st_mode)) {
            error_number = EISDIR;
        }
        fail_at(folder_fd, base, name_length, PlacementStep::create_file, error_number, result);
        return -1;
    }
    struct stat status;
    if (fstat(fd, &status) != 0) {
        int error_number = errno;
        close(fd);
        fail(PlacementProblem::system_error, PlacementStep::examine, error_number, name_length, result);
        return -1;
    }
    note_made(status);
    return fd;
}

bool unpack_write(int fd, const unsigned char* bytes, std::size_t size, PlacementResult* result) {
    while (size > 0) {
        if (unpacking_policy.stop_requested != nullptr && unpacking_policy.stop_requested()) {
            return fail(PlacementProblem::stopped, PlacementStep::write_data, EINTR, 0, result);
        }
        std::size_t want = size < WRITE_CHUNK ? size : WRITE_CHUNK;
        ssize_t written = write(fd, bytes, want);
        if (written < 0 && errno == EINTR) continue;
        // Where room was made, the write goes on from where it stopped.
        if (written < 0 && room_made(errno)) continue;
        if (written <= 0) {
            return fail(PlacementProblem::system_error, PlacementStep::write_data,
                        written < 0 ? errno : ENOSPC, 0, result);
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool unpack_make_executable(int fd, PlacementResult* result) {
    struct stat status;
    if (fstat(fd, &status) != 0)
        return fail(PlacementProblem::system_error, PlacementStep::examine, errno, 0, result);
    if (fchmod(fd, executable_mode(status.st_mode)) != 0) {
        return fail(PlacementProblem::system_error, PlacementStep::set_mode, errno, 0, result);
    }
    return true;
}

bool umask_takes_owner_bits() {
    mode_t mask = umask(0);
    umask(mask);
    return (mask & UNPACKED_DIRECTORY_MODE) != 0;
}
