#include "self_service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char** environ;

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compressed_format.hpp"
#include "launcher.hpp"
#include "listing_format.hpp"
#include "messages.hpp"
#include "payload_format.hpp"
#include "payload_stream.hpp"
#include "payload_symbols.h"
#include "sha256_blocks.hpp"
#include "size_text.hpp"
#include "unpack_rules.hpp"

namespace {

constexpr int EXIT_SERVED = 0;
constexpr int EXIT_REFUSED = 1;

// One entry of the payload as it lies in the image.
struct EntryView {
    const char* name;
    std::size_t name_length;
    unsigned char flags;
    const char* target;  // links
    std::size_t target_length;
    std::uint64_t size;  // files
    // Where the entry's bytes start and end in the payload (its data
    // excluded for the comparison with the entry list: up to data).
    const unsigned char* start;
    const unsigned char* data;
    const unsigned char* end;
};

// Walks the payload front to back without ever reading past its end.
struct PayloadWalk {
    const unsigned char* begin;
    const unsigned char* cursor;
    const unsigned char* limit;
    // Why the walk stopped early, or nullptr.
    const char* damage = nullptr;
    // Whether `damage` is a whole message (a compressed payload that does
    // not decode) rather than a reason at damage_offset.
    bool damage_is_message = false;
    std::uint64_t damage_offset = 0;

    bool fail(const unsigned char* at, const char* why) {
        damage = why;
        damage_offset = static_cast<std::uint64_t>(at - begin);
        return false;
    }

    // A NUL-terminated text of fewer than NAME_CAPACITY bytes at cursor.
    bool text(const char** value, std::size_t* length) {
        const unsigned char* start = cursor;
        std::size_t left = static_cast<std::size_t>(limit - cursor);
        const void* nul = std::memchr(cursor, 0, left < NAME_CAPACITY ? left : NAME_CAPACITY);
        if (nul == nullptr) return fail(start, left < NAME_CAPACITY ? DAMAGE_RUNS_PAST : DAMAGE_NAME_TOO_LONG);
        *value = reinterpret_cast<const char*>(cursor);
        *length = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - cursor);
        cursor += *length + 1;
        return true;
    }

    // The next entry; false at the terminator (damage == nullptr) or at
    // damage.
    bool next(EntryView* entry) {
        if (damage != nullptr) return false;
        entry->start = cursor;
        if (!text(&entry->name, &entry->name_length)) return false;
        if (entry->name_length == 0) return false;  // the terminator
        if (cursor == limit) return fail(entry->start, DAMAGE_RUNS_PAST);
        entry->flags = *cursor++;
        entry->size = 0;
        entry->target = nullptr;
        entry->target_length = 0;
        if ((entry->flags & ENTRY_FLAG_LINK) != 0) {
            if (!text(&entry->target, &entry->target_length)) return false;
            entry->data = entry->end = cursor;
            return true;
        }
        if (static_cast<std::size_t>(limit - cursor) < PAYLOAD_SIZE_FIELD) return fail(entry->start, DAMAGE_RUNS_PAST);
        entry->size = read_le64(cursor);
        cursor += PAYLOAD_SIZE_FIELD;
        entry->data = cursor;
        if (entry->size > static_cast<std::uint64_t>(limit - cursor)) return fail(entry->start, DAMAGE_RUNS_PAST);
        cursor += entry->size;
        entry->end = cursor;
        return true;
    }
};

// A compressed payload is decoded whole, once, and walked in memory; its
// damage offsets are then offsets in the decoded bytes.
PayloadWalk walk_payload() {
    static const unsigned char* begin = nullptr;
    static std::uint64_t size = 0;
    static char problem[256];
    static const unsigned char nothing[1] = {0};
    if (begin == nullptr && problem[0] == '\0') begin = whole_payload(&size, problem, sizeof problem);
    if (begin == nullptr) {
        PayloadWalk walk{nothing, nothing, nothing};
        walk.damage = problem;
        walk.damage_is_message = true;
        return walk;
    }
    PayloadWalk walk{begin, begin, begin + size};
    if (size < PAYLOAD_HEADER_SIZE || std::memcmp(begin, PAYLOAD_HEADER, PAYLOAD_HEADER_SIZE) != 0) {
        walk.fail(begin, DAMAGE_NO_HEADER);
        walk.cursor = walk.limit;
        return walk;
    }
    walk.cursor += PAYLOAD_HEADER_SIZE;
    return walk;
}

// After the terminator: the length field, which counts the bytes up to
// and including the terminator, and nothing else.
bool check_payload_end(PayloadWalk* walk) {
    std::uint64_t counted = static_cast<std::uint64_t>(walk->cursor - walk->begin);
    if (static_cast<std::size_t>(walk->limit - walk->cursor) != PAYLOAD_LENGTH_FIELD ||
        read_le64(walk->cursor) != counted) {
        return walk->fail(walk->cursor, DAMAGE_LENGTH_FIELD);
    }
    return true;
}

[[noreturn]] void refuse_damaged(const PayloadWalk& walk) {
    if (walk.damage_is_message) {
        std::fputs(walk.damage, stderr);
        std::exit(EXIT_REFUSED);
    }
    std::fprintf(stderr, MSG_PAYLOAD_DAMAGED_AT, static_cast<unsigned long long>(walk.damage_offset), walk.damage);
    std::exit(EXIT_REFUSED);
}

// The escaped form of text (listing_format.hpp) in one of two buffers, so
// that a line can hold two such texts.
const char* escaped(const char* text, std::size_t length, int slot) {
    static char buffers[2][ESCAPED_BYTE_MAX * PATH_CAPACITY + 1];
    char* out = buffers[slot];
    std::size_t used = 0;
    for (std::size_t i = 0; i < length && used + ESCAPED_BYTE_MAX < sizeof buffers[slot]; ++i) {
        used += escape_byte(static_cast<unsigned char>(text[i]), out + used);
    }
    out[used] = '\0';
    return out;
}

const char* escaped(const char* text, int slot) { return escaped(text, std::strlen(text), slot); }

void digest_text(const unsigned char* digest, char* text) {
    static constexpr char HEX[] = "0123456789abcdef";
    for (std::size_t i = 0; i < SHA256_DIGEST_SIZE; ++i) {
        text[2 * i] = HEX[digest[i] >> 4];
        text[2 * i + 1] = HEX[digest[i] & 0xf];
    }
    text[2 * SHA256_DIGEST_SIZE] = '\0';
}

// The record: its version, a mode and a stop signal it knows, and texts
// with their terminators.
void require_settings() {
    if (record_version() != MOLVEX_RECORD_VERSION || !known_record_values() || packer_version() == nullptr ||
        (reuse_mode() && (cache_root_template() == nullptr || cache_name() == nullptr || cache_key() == nullptr))) {
        std::fputs(MSG_SETTINGS_DAMAGED, stderr);
        std::exit(EXIT_REFUSED);
    }
}

// The header that molvex-pack --info and --list print for this file. The
// payload's line needs its number of entries: a damaged payload has none.
void print_header(std::uint64_t entries, bool payload_intact) {
    if (reuse_mode()) {
        // The name and the key are short: the template's buffer is the
        // second, and the key goes in at once.
        char key[ESCAPED_BYTE_MAX * MOLVEX_RECORD_KEY_FIELD + 1];
        const char* escaped_key = escaped(cache_key(), 0);
        std::memcpy(key, escaped_key, std::strlen(escaped_key) + 1);
        std::fprintf(stdout, LISTING_MODE_REUSE, escaped(cache_root_template(), 1), escaped(cache_name(), 0), key);
    } else {
        std::fprintf(stdout, LISTING_MODE_PER_RUN, EXTRACTION_TEMPLATE);
    }
    char seconds[32];
    const char* grace = LISTING_GRACE_UNLIMITED;
    if (grace_period_seconds() != MOLVEX_GRACE_UNLIMITED) {
        std::snprintf(seconds, sizeof seconds, LISTING_GRACE_SECONDS, grace_period_seconds());
        grace = seconds;
    }
    std::fprintf(stdout, LISTING_STOP, stop_signal_as_received() ? LISTING_STOP_RECEIVED : LISTING_STOP_SIGINT, grace);
    std::fprintf(stdout, LISTING_PACKER, packer_version(), record_version());
    if (payload_intact) {
        char size[SIZE_TEXT_CAPACITY];
        size_text(size, payload_size());
        std::fprintf(stdout, LISTING_PAYLOAD, size, static_cast<unsigned long long>(payload_file_offset()),
                     static_cast<unsigned long long>(entries));
        if (payload_encoding() == MOLVEX_ENCODING_ZSTD) {
            // The payload decoded, so its header is sound.
            const unsigned char* header = payload_begin();
            std::uint64_t stream = read_le64(header + COMPRESSED_STREAM_SIZE_OFFSET);
            size_text(size, stream);
            std::fprintf(stdout, LISTING_COMPRESSED,
                         static_cast<unsigned long long>(
                             compressed_block_count(stream, read_le32(header + COMPRESSED_BLOCK_SIZE_OFFSET))),
                         size);
        }
    }
    char digest[2 * SHA256_DIGEST_SIZE + 1];
    digest_text(payload_digest(), digest);
    std::fprintf(stdout, LISTING_DIGEST, digest);
}

// Walks the whole payload: its entries are counted, and walk->damage tells
// whether it is damaged.
std::uint64_t walk_whole_payload(PayloadWalk* walk) {
    *walk = walk_payload();
    EntryView entry;
    std::uint64_t count = 0;
    while (walk->next(&entry)) ++count;
    if (walk->damage == nullptr) check_payload_end(walk);
    return count;
}

// The header, for --info and --list; returns the walk that found the
// payload's damage, if any.
PayloadWalk print_checked_header() {
    PayloadWalk walk = walk_payload();
    std::uint64_t entries = walk_whole_payload(&walk);
    print_header(entries, walk.damage == nullptr);
    return walk;
}

[[noreturn]] void serve_info() {
    PayloadWalk walk = print_checked_header();
    std::fflush(stdout);
    if (walk.damage != nullptr) refuse_damaged(walk);
    std::exit(EXIT_SERVED);
}

[[noreturn]] void serve_list() {
    print_checked_header();
    PayloadWalk walk = walk_payload();
    EntryView entry;
    while (walk.next(&entry)) {
        const char* name = escaped(entry.name, entry.name_length, 0);
        if ((entry.flags & ENTRY_FLAG_LINK) != 0) {
            std::fprintf(stdout, LISTING_LINK, entry.flags, name, escaped(entry.target, entry.target_length, 1));
        } else {
            std::fprintf(stdout, LISTING_FILE, entry.flags, static_cast<unsigned long long>(entry.size), name);
        }
    }
    if (walk.damage == nullptr) check_payload_end(&walk);
    std::fflush(stdout);
    if (walk.damage != nullptr) refuse_damaged(walk);
    std::exit(EXIT_SERVED);
}

// Reuse mode: the entry list behind the payload holds each entry without
// its data, then the terminator, and nothing else.
bool entry_list_matches() {
    const unsigned char* list = payload_begin() + payload_size();
    const unsigned char* list_end = list + entry_list_size();
    PayloadWalk walk = walk_payload();
    EntryView entry;
    while (walk.next(&entry)) {
        std::size_t length = static_cast<std::size_t>(entry.data - entry.start);
        if (static_cast<std::size_t>(list_end - list) < length || std::memcmp(list, entry.start, length) != 0) {
            return false;
        }
        list += length;
    }
    return list_end - list == 1 && *list == 0;
}

[[noreturn]] void serve_verify() {
    PayloadWalk walk = walk_payload();
    walk_whole_payload(&walk);
    if (walk.damage != nullptr) refuse_damaged(walk);
    if (reuse_mode() && !entry_list_matches()) {
        std::fputs(MSG_ENTRY_LIST_MISMATCH, stderr);
        std::exit(EXIT_REFUSED);
    }
    unsigned char digest[SHA256_DIGEST_SIZE];
    sha256_digest(payload_begin(), payload_size(), digest);
    char found[2 * SHA256_DIGEST_SIZE + 1], recorded[2 * SHA256_DIGEST_SIZE + 1];
    digest_text(digest, found);
    digest_text(payload_digest(), recorded);
    if (std::memcmp(digest, payload_digest(), SHA256_DIGEST_SIZE) != 0) {
        std::fprintf(stderr, MSG_DIGEST_MISMATCH, found, recorded);
        std::exit(EXIT_REFUSED);
    }
    const char* own_path = program_path();
    std::fprintf(stdout, VERIFY_INTACT, escaped(own_path != nullptr ? own_path : program_invocation_name, 0), found,
                escaped(packer_version(), 1));
    std::exit(EXIT_SERVED);
}

// Unpacking into a folder of the user's choice, as molvex-pack --extract
// does (unpack_rules.hpp): the folder must be new (made 0700) or an empty
// folder that only this user can change; every name is checked before
// anything is written; each file is created, never opened over something
// else. Whatever stands at an entry's name or on its way that this
// unpacking did not make, and a link on the way that an earlier entry made,
// are refused there, leaving what was unpacked before.

[[noreturn]] void refuse_extract(const char* format, const char* first, const char* second) {
    std::fprintf(stderr, format, first, second);
    std::exit(EXIT_REFUSED);
}

// The folder to unpack into, opened and checked; made when it does not
// exist. Trailing slashes go first: they would make the open follow a link
// in the last component.
int open_extract_folder(const char* folder) {
    char path[PATH_CAPACITY];
    std::size_t length = std::strlen(folder);
    if (length >= sizeof path) refuse_extract(MSG_EXTRACT_FOLDER_UNUSABLE, folder, std::strerror(ENAMETOOLONG));
    std::memcpy(path, folder, length + 1);
    while (length > 1 && path[length - 1] == '/') path[--length] = '\0';
    if (mkdir(path, UNPACKED_DIRECTORY_MODE) != 0 && errno != EEXIST) {
        refuse_extract(MSG_EXTRACT_FOLDER_UNUSABLE, folder, std::strerror(errno));
    }
    int fd = open(path, UNPACK_FOLDER_OPEN_FLAGS);
    if (fd < 0) {
        int error_number = errno;
        struct stat found;
        if (lstat(path, &found) == 0 && S_ISLNK(found.st_mode)) {
            refuse_extract(MSG_EXTRACT_FOLDER_UNUSABLE, folder, CACHE_REASON_LINK);
        }
        refuse_extract(MSG_EXTRACT_FOLDER_UNUSABLE, folder, std::strerror(error_number));
    }
    // Checked through the descriptor that the unpacking goes on with, so
    // that nobody can exchange the folder between the check and the use.
    struct stat status;
    if (fstat(fd, &status) != 0) refuse_extract(MSG_EXTRACT_FOLDER_UNUSABLE, folder, std::strerror(errno));
    if (const char* problem = private_folder_problem(status, geteuid())) {
        refuse_extract(MSG_EXTRACT_FOLDER_UNUSABLE, folder, problem);
    }
    // Empty: whatever stands below it later was made by this unpacking, or
    // by the user's own processes meanwhile.
    char listing[4096];
    int listing_fd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    long listed = listing_fd < 0 ? -1 : syscall(SYS_getdents64, listing_fd, listing, sizeof listing);
    if (listing_fd >= 0) close(listing_fd);
    if (listed < 0) refuse_extract(MSG_EXTRACT_FOLDER_UNUSABLE, folder, std::strerror(errno));
    for (long at = 0; at < listed;) {
        const auto* entry = reinterpret_cast<const dirent64*>(listing + at);
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            refuse_extract(MSG_EXTRACT_FOLDER_NOT_EMPTY, folder, "");
        }
        at += entry->d_reclen;
    }
    return fd;
}

// What this unpacking made at entries' names (files and links), by device
// and inode: a later entry of the same name may replace it, while anything
// else found there came from elsewhere. An open-addressed table in an
// anonymous mapping, sized once for the payload's number of entries so that
// it is at most half full: each entry makes one thing, and the slot of one
// that a later entry replaced stays taken, marked GONE (its inode number
// may come back for something that this unpacking did not make).
struct MadeThing {
    std::uint64_t device_plus_one;  // 0: a free slot
    std::uint64_t inode;
};
constexpr std::uint64_t GONE = ~std::uint64_t{0};
MadeThing* made_things = nullptr;
std::size_t made_capacity = 0;  // a power of two

void reserve_made_things(std::uint64_t entries) {
    std::size_t capacity = 16;
    while (capacity < 2 * entries) capacity *= 2;
    std::size_t bytes = capacity * sizeof(MadeThing);
    // An anonymous mapping takes no descriptor: -1 is what mmap(2) asks for.
    // cppcheck-suppress invalidFunctionArg
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) {
        std::fprintf(stderr, "%s\n", MSG_OUT_OF_MEMORY);
        std::exit(EXIT_REFUSED);
    }
    made_things = static_cast<MadeThing*>(memory);
    made_capacity = capacity;
}

// The slot that holds this thing, or the free slot where it would go.
MadeThing* made_slot(const struct stat& status) {
    std::uint64_t device = static_cast<std::uint64_t>(status.st_dev) + 1;
    std::uint64_t inode = status.st_ino;
    std::uint64_t hash = (inode ^ (device << 40) ^ (device >> 24)) * 0x9E3779B97F4A7C15ULL;
    for (std::size_t i = static_cast<std::size_t>(hash >> 20) & (made_capacity - 1);; i = (i + 1) & (made_capacity - 1)) {
        MadeThing* slot = &made_things[i];
        if (slot->device_plus_one == 0 || (slot->device_plus_one == device && slot->inode == inode)) return slot;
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

[[noreturn]] void refuse_unpacking(const char* name, const char* why) {
    std::fprintf(stderr, MSG_EXTRACT_FAILED, name, why);
    std::exit(EXIT_REFUSED);
}

// Ends the unpacking of entry where `base` in dir_fd, at `way` (its name up
// to there), could not be made or entered (error_number): what stands there
// and was not made by this unpacking is named, as is a link that an earlier
// entry made; otherwise the system's text tells why.
[[noreturn]] void refuse_found(const EntryView& entry, int dir_fd, const char* base, const char* way,
                               int error_number) {
    struct stat found;
    if (fstatat(dir_fd, base, &found, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(found.st_mode)) {
        if (!was_made(found)) {
            std::fprintf(stderr, MSG_ENTRY_MEETS_UNKNOWN, escaped(entry.name, entry.name_length, 0),
                         escaped(way, 1), found_kind(found.st_mode), FOUND_NOT_MADE_HERE);
            std::exit(EXIT_REFUSED);
        }
        if (S_ISLNK(found.st_mode)) {
            std::fprintf(stderr, MSG_ENTRY_THROUGH_LINK, escaped(entry.name, entry.name_length, 0), escaped(way, 1));
            std::exit(EXIT_REFUSED);
        }
    }
    refuse_unpacking(escaped(entry.name, entry.name_length, 0), std::strerror(error_number));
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

void write_file_data(int fd, const EntryView& entry, const char* name) {
    const unsigned char* data = entry.data;
    std::uint64_t left = entry.size;
    while (left > 0) {
        std::size_t want = left < WRITE_CHUNK ? static_cast<std::size_t>(left) : WRITE_CHUNK;
        ssize_t written = write(fd, data, want);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) refuse_unpacking(name, std::strerror(written < 0 ? errno : ENOSPC));
        data += written;
        left -= static_cast<std::uint64_t>(written);
    }
    if ((entry.flags & ENTRY_FLAG_EXECUTABLE) != 0) {
        struct stat status;
        if (fstat(fd, &status) != 0 || fchmod(fd, executable_mode(status.st_mode)) != 0) {
            refuse_unpacking(name, std::strerror(errno));
        }
    }
}

void unpack_link(int dir_fd, const char* base, const EntryView& entry, const char* name) {
    char target[NAME_CAPACITY];
    std::memcpy(target, entry.target, entry.target_length);
    target[entry.target_length] = '\0';
    int made = symlinkat(target, dir_fd, base);
    mode_t replaced_mode = 0;
    if (made != 0 && errno == EEXIST && remove_made(dir_fd, base, true, &replaced_mode)) {
        made = symlinkat(target, dir_fd, base);
    }
    if (made != 0) refuse_found(entry, dir_fd, base, name, errno);
    struct stat status;
    if (fstatat(dir_fd, base, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        refuse_unpacking(escaped(entry.name, entry.name_length, 0), std::strerror(errno));
    }
    note_made(status);
}

void unpack_file(int dir_fd, const char* base, const EntryView& entry, const char* name) {
    int fd = openat(dir_fd, base, UNPACKED_FILE_OPEN_FLAGS, UNPACKED_FILE_MODE);
    mode_t replaced_mode = 0;
    if (fd < 0 && errno == EEXIST && remove_made(dir_fd, base, false, &replaced_mode)) {
        fd = openat(dir_fd, base, UNPACKED_FILE_OPEN_FLAGS, UNPACKED_FILE_MODE);
        // The file rewritten keeps the mode that the earlier entry left, as
        // a run's truncating open keeps it.
        if (fd >= 0 && fchmod(fd, replaced_mode) != 0) {
            refuse_unpacking(escaped(entry.name, entry.name_length, 0), std::strerror(errno));
        }
    }
    if (fd < 0) {
        // A folder at the name: the file cannot go there, as opening it
        // for writing says.
        struct stat found;
        int error_number = errno;
        if (error_number == EEXIST && fstatat(dir_fd, base, &found, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(found.st_mode)) {
            error_number = EISDIR;
        }
        refuse_found(entry, dir_fd, base, name, error_number);
    }
    struct stat status;
    if (fstat(fd, &status) != 0) refuse_unpacking(escaped(entry.name, entry.name_length, 0), std::strerror(errno));
    note_made(status);
    write_file_data(fd, entry, escaped(entry.name, entry.name_length, 0));
    if (close(fd) != 0) refuse_unpacking(escaped(entry.name, entry.name_length, 0), std::strerror(errno));
}

void unpack_entry(int root_fd, const EntryView& entry) {
    char name[NAME_CAPACITY];
    std::memcpy(name, entry.name, entry.name_length);
    name[entry.name_length] = '\0';
    int dir_fd = fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
    if (dir_fd < 0) refuse_unpacking(name, std::strerror(errno));
    // Every component but the last is a folder, made as the entry needs it.
    char* part = name;
    for (char* slash; (slash = std::strchr(part, '/')) != nullptr; part = slash + 1) {
        if (slash == part) continue;  // "//"
        *slash = '\0';
        if (std::strcmp(part, ".") != 0) {
            int next = openat(dir_fd, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0 && errno == ENOENT && mkdirat(dir_fd, part, UNPACKED_DIRECTORY_MODE) == 0) {
                next = openat(dir_fd, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            // name holds the way up to here.
            if (next < 0) refuse_found(entry, dir_fd, part, name, errno);
            close(dir_fd);
            dir_fd = next;
        }
        *slash = '/';
    }
    if ((entry.flags & ENTRY_FLAG_LINK) != 0) {
        unpack_link(dir_fd, part, entry, name);
    } else {
        unpack_file(dir_fd, part, entry, name);
    }
    close(dir_fd);
}

[[noreturn]] void serve_extract(const char* folder) {
    // Every name, and the payload's shape, before anything is written.
    PayloadWalk walk = walk_payload();
    EntryView entry;
    std::uint64_t entries = 0;
    while (walk.next(&entry)) {
        ++entries;
        const char* why = entry_refusal(entry.name, entry.name_length, (entry.flags & ENTRY_FLAG_LINK) != 0,
                                        entry.target_length);
        if (why != nullptr) {
            std::fprintf(stderr, MSG_ENTRY_REFUSED, escaped(entry.name, entry.name_length, 0), why);
            std::exit(EXIT_REFUSED);
        }
    }
    if (walk.damage == nullptr) check_payload_end(&walk);
    if (walk.damage != nullptr) refuse_damaged(walk);

    int root_fd = open_extract_folder(folder);
    reserve_made_things(entries);
    walk = walk_payload();
    while (walk.next(&entry)) unpack_entry(root_fd, entry);
    close(root_fd);
    std::exit(EXIT_SERVED);
}

// The variable's value when it asks for something (set, not empty), else
// nullptr.
const char* asked(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}


// Whether the environment names any of the variables: one pass that looks
// at little more than each entry's first byte, where looking each variable
// up and removing it would pass over the environment eight times on every
// start.
bool self_service_variables_present() {
    static constexpr char PREFIX[] = "MOLVEX_ONEFILE_";
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if ((*entry)[0] != 'M' || std::strncmp(*entry, PREFIX, sizeof PREFIX - 1) != 0) continue;
        static constexpr const char* VARIABLES[] = {ENV_INFO, ENV_LIST, ENV_VERIFY, ENV_EXTRACT};
        for (const char* variable : VARIABLES) {
            std::size_t length = std::strlen(variable);
            if (std::strncmp(*entry, variable, length) == 0 && (*entry)[length] == '=') return true;
        }
    }
    return false;
}

}  // namespace

void serve_self_service_request() {
    if (!self_service_variables_present()) return;
    const char* folder = asked(ENV_EXTRACT);
    const bool info = asked(ENV_INFO) != nullptr, list = asked(ENV_LIST) != nullptr,
               verify = asked(ENV_VERIFY) != nullptr, extract = folder != nullptr;
    if (!info && !list && !verify && !extract) {
        unsetenv(ENV_INFO);
        unsetenv(ENV_LIST);
        unsetenv(ENV_VERIFY);
        unsetenv(ENV_EXTRACT);
        return;
    }
    if (info + list + verify + extract > 1) {
        std::fputs(MSG_SELF_SERVICE_ONE_ONLY, stderr);
        std::exit(EXIT_REFUSED);
    }
    // A file cut short, or a record whose sizes reach outside the image,
    // is named before anything of the payload is read.
    check_whole_own_image(EXIT_REFUSED);
    require_settings();
    if (info) serve_info();
    if (list) serve_list();
    if (folder != nullptr) serve_extract(folder);
    serve_verify();
}
