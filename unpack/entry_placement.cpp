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

// Folders known to exist, by their path relative to the root (as the
// entry's name spells it), each with its open descriptor (O_PATH), so that
// each is looked up on disk about once per unpacking and later entries are
// created relative to it. They are found through an open-addressed table
// of their paths' hashes, so that a lookup costs the same whatever the
// count. Once as many are open as the budget allows, the folder used least
// recently makes room, closing its descriptor: molvex-pack writes the
// entries sorted by name, so a folder is seldom needed again once later
// ones have come, and a tree with more folders than descriptors still
// looks up each folder about once (one that is needed again is entered
// anew from its deepest remembered level, without following a link).
struct RememberedDirectory {
    char* path;
    std::size_t length;
    std::uint64_t hash;
    int fd;
    // Neighbours in the order of use, by index: -1 past either end.
    int newer;
    int older;
};
RememberedDirectory remembered_dirs[MAX_REMEMBERED_DIRS];
int remembered_count = 0;
int remembered_limit = 0;
int newest_remembered = -1;
int oldest_remembered = -1;

// The table: an index of remembered_dirs plus one in each taken slot, 0 in
// a free one. Twice as many slots as folders keep the probe sequences short.
constexpr std::size_t REMEMBERED_SLOTS = std::size_t{2} * MAX_REMEMBERED_DIRS;
static_assert((REMEMBERED_SLOTS & (REMEMBERED_SLOTS - 1)) == 0, "the slot count is a power of two");
static_assert(MAX_REMEMBERED_DIRS < 0xFFFF, "a slot holds an index plus one in 16 bits");
std::uint16_t remembered_slots[REMEMBERED_SLOTS];

std::uint64_t path_hash(const char* name, std::size_t length) {
    std::uint64_t hash = 0xCBF29CE484222325ULL;  // FNV-1a
    for (std::size_t i = 0; i < length; ++i)
        hash = (hash ^ static_cast<unsigned char>(name[i])) * 0x100000001B3ULL;
    return hash;
}

std::size_t home_slot(std::uint64_t hash) {
    return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ULL) >> 40) & (REMEMBERED_SLOTS - 1);
}

// The slot that holds the folder name[0, length), or the free slot where
// it would go.
std::size_t remembered_slot(const char* name, std::size_t length, std::uint64_t hash) {
    for (std::size_t slot = home_slot(hash);; slot = (slot + 1) & (REMEMBERED_SLOTS - 1)) {
        int taken = remembered_slots[slot];
        if (taken == 0) return slot;
        const RememberedDirectory& dir = remembered_dirs[taken - 1];
        if (dir.hash == hash && dir.length == length && std::memcmp(dir.path, name, length) == 0) return slot;
    }
}

// Empties `slot`, moving later slots of the same probe sequences into it,
// so that every remembered folder stays reachable from its home slot.
void clear_slot(std::size_t slot) {
    std::size_t hole = slot;
    for (std::size_t next = (hole + 1) & (REMEMBERED_SLOTS - 1); remembered_slots[next] != 0;
         next = (next + 1) & (REMEMBERED_SLOTS - 1)) {
        std::size_t home = home_slot(remembered_dirs[remembered_slots[next] - 1].hash);
        // The folder at `next` may move back to the hole unless its home lies
        // after the hole (going round the table): it would then be missed.
        if (((next - home) & (REMEMBERED_SLOTS - 1)) >= ((next - hole) & (REMEMBERED_SLOTS - 1))) {
            remembered_slots[hole] = remembered_slots[next];
            hole = next;
        }
    }
    remembered_slots[hole] = 0;
}

void unlink_from_use_order(int index) {
    RememberedDirectory& dir = remembered_dirs[index];
    if (dir.newer >= 0) {
        remembered_dirs[dir.newer].older = dir.older;
    } else {
        newest_remembered = dir.older;
    }
    if (dir.older >= 0) {
        remembered_dirs[dir.older].newer = dir.newer;
    } else {
        oldest_remembered = dir.newer;
    }
}

void make_newest(int index) {
    RememberedDirectory& dir = remembered_dirs[index];
    dir.newer = -1;
    dir.older = newest_remembered;
    if (newest_remembered >= 0) remembered_dirs[newest_remembered].newer = index;
    newest_remembered = index;
    if (oldest_remembered < 0) oldest_remembered = index;
}

// The descriptor of the remembered folder name[0, length), now the most
// recently used; -1 where it is not remembered.
int find_remembered(const char* name, std::size_t length) {
    // Entries come sorted by name, so most share the folder of the entry
    // before: that one is compared first, without hashing the path.
    if (newest_remembered >= 0) {
        const RememberedDirectory& newest = remembered_dirs[newest_remembered];
        if (newest.length == length && std::memcmp(newest.path, name, length) == 0) return newest.fd;
    }
    int taken = remembered_slots[remembered_slot(name, length, path_hash(name, length))];
    if (taken == 0) return -1;
    int index = taken - 1;
    if (index != newest_remembered) {
        unlink_from_use_order(index);
        make_newest(index);
    }
    return remembered_dirs[index].fd;
}

// Keeps fd for the folder name[0, length), closing the least recently used
// folder's descriptor where the budget is used up: never one still needed,
// since unpack_folder has moved on from every level before fd, and the
// descriptor it returned for the last entry is done with. False when
// nothing may be remembered or the copy cannot be allocated: the folder is
// then simply looked up on disk again next time, which costs a few system
// calls, nothing more.
bool remember_directory(const char* name, std::size_t length, int fd) {
    if (remembered_limit <= 0) return false;
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) return false;
    std::memcpy(copy, name, length);
    copy[length] = '\0';
    int index = remembered_count;
    if (remembered_count < remembered_limit) {
        ++remembered_count;
    } else {
        index = oldest_remembered;
        RememberedDirectory& evicted = remembered_dirs[index];
        clear_slot(remembered_slot(evicted.path, evicted.length, evicted.hash));
        unlink_from_use_order(index);
        close(evicted.fd);
        std::free(evicted.path);
    }
    std::uint64_t hash = path_hash(name, length);
    remembered_dirs[index] = {copy, length, hash, fd, -1, -1};
    remembered_slots[remembered_slot(name, length, hash)] = static_cast<std::uint16_t>(index + 1);
    make_newest(index);
    return true;
}

void forget_directories() {
    if (remembered_count == 0) return;
    for (int i = 0; i < remembered_count; ++i) {
        close(remembered_dirs[i].fd);
        std::free(remembered_dirs[i].path);
    }
    std::memset(remembered_slots, 0, sizeof remembered_slots);
    remembered_count = 0;
    newest_remembered = -1;
    oldest_remembered = -1;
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
    // From the deepest remembered level of the way: a level is remembered
    // by its name up to its last byte, never up to a slash.
    int fd = unpacking_root_fd;
    std::size_t start = 0;
    for (std::size_t end = length; end > 0 && remembered_count > 0; --end) {
        if ((end != length && name[end] != '/') || name[end - 1] == '/') continue;
        int found = find_remembered(name, end);
        if (found < 0) continue;
        fd = found;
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
