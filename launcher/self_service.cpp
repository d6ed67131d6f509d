#include "self_service.hpp"

#include <dirent.h>
#include <fcntl.h>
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
    if (!checksum_table_matches(walk.begin, static_cast<std::uint64_t>(walk.limit - walk.begin))) {
        std::fputs(MSG_CHECKSUM_TABLE_MISMATCH, stderr);
        std::exit(EXIT_REFUSED);
    }
    const char* own_path = program_path();
    std::fprintf(stdout, VERIFY_INTACT, escaped(own_path != nullptr ? own_path : program_invocation_name, 0), found,
                escaped(packer_version(), 1));
    std::exit(EXIT_SERVED);
}

// Unpacking into a folder of the user's choice, as molvex-pack --extract
// does: the folder must be empty or new (made 0700); every name is checked
// before anything is written; a name whose way leads through a link that an
// earlier entry made is refused there, leaving what was unpacked before.

[[noreturn]] void refuse_extract(const char* format, const char* first, const char* second) {
    std::fprintf(stderr, format, first, second);
    std::exit(EXIT_REFUSED);
}

// The folder to unpack into, opened; made when it does not exist.
int open_extract_folder(const char* folder) {
    if (mkdir(folder, UNPACKED_DIRECTORY_MODE) != 0 && errno != EEXIST) {
        refuse_extract(MSG_EXTRACT_FOLDER_UNUSABLE, folder, std::strerror(errno));
    }
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) refuse_extract(MSG_EXTRACT_FOLDER_UNUSABLE, folder, std::strerror(errno));
    // Empty: every link below it then comes from the payload.
    char listing[4096];
    int listing_fd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    long length = listing_fd < 0 ? -1 : syscall(SYS_getdents64, listing_fd, listing, sizeof listing);
    if (listing_fd >= 0) close(listing_fd);
    if (length < 0) refuse_extract(MSG_EXTRACT_FOLDER_UNUSABLE, folder, std::strerror(errno));
    for (long at = 0; at < length;) {
        const auto* entry = reinterpret_cast<const dirent64*>(listing + at);
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            refuse_extract(MSG_EXTRACT_FOLDER_NOT_EMPTY, folder, "");
        }
        at += entry->d_reclen;
    }
    return fd;
}

bool is_link_at(int dir_fd, const char* name) {
    struct stat status;
    return fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
}

[[noreturn]] void refuse_unpacking(const char* name, const char* why) {
    std::fprintf(stderr, MSG_EXTRACT_FAILED, name, why);
    std::exit(EXIT_REFUSED);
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
            if (next < 0) {
                int error_number = errno;
                bool link = is_link_at(dir_fd, part);
                *slash = '/';
                if (link) {
                    *slash = '\0';
                    std::fprintf(stderr, MSG_ENTRY_THROUGH_LINK, escaped(entry.name, entry.name_length, 0),
                                 escaped(name, std::strlen(name), 1));
                    std::exit(EXIT_REFUSED);
                }
                refuse_unpacking(escaped(entry.name, entry.name_length, 0), std::strerror(error_number));
            }
            close(dir_fd);
            dir_fd = next;
        }
        *slash = '/';
    }
    if ((entry.flags & ENTRY_FLAG_LINK) != 0) {
        char target[NAME_CAPACITY];
        std::memcpy(target, entry.target, entry.target_length);
        target[entry.target_length] = '\0';
        // As the launcher does: whatever an earlier entry left goes first.
        unlinkat(dir_fd, part, 0);
        if (symlinkat(target, dir_fd, part) != 0) {
            refuse_unpacking(escaped(entry.name, entry.name_length, 0), std::strerror(errno));
        }
        close(dir_fd);
        return;
    }
    int fd = openat(dir_fd, part, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, UNPACKED_FILE_MODE);
    if (fd < 0) {
        int error_number = errno;
        if (is_link_at(dir_fd, part)) {
            std::fprintf(stderr, MSG_ENTRY_THROUGH_LINK, escaped(entry.name, entry.name_length, 0),
                         escaped(entry.name, entry.name_length, 1));
            std::exit(EXIT_REFUSED);
        }
        refuse_unpacking(escaped(entry.name, entry.name_length, 0), std::strerror(error_number));
    }
    write_file_data(fd, entry, escaped(entry.name, entry.name_length, 0));
    if (close(fd) != 0) refuse_unpacking(escaped(entry.name, entry.name_length, 0), std::strerror(errno));
    close(dir_fd);
}

[[noreturn]] void serve_extract(const char* folder) {
    // Every name, and the payload's shape, before anything is written.
    PayloadWalk walk = walk_payload();
    EntryView entry;
    while (walk.next(&entry)) {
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
