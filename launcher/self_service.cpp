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

#include "build_id.hpp"
#include "compressed_format.hpp"
#include "entry_placement.hpp"
#include "error_description.hpp"
#include "launcher.hpp"
#include "listing_format.hpp"
#include "messages.hpp"
#include "path_template.hpp"
#include "payload_format.hpp"
#include "payload_stream.hpp"
#include "payload_symbols.h"
#include "reuse_format.hpp"
#include "sha256_blocks.hpp"
#include "size_text.hpp"
#include "unpack_rules.hpp"

namespace {

constexpr int EXIT_SERVED = 0;
constexpr int EXIT_REFUSED = 1;

// One entry of the payload, its texts copied out of the window, which
// moves on as the entry is read.
struct EntryView {
    char name[NAME_CAPACITY];
    std::size_t name_length;
    unsigned char flags;
    char target[NAME_CAPACITY];  // links
    std::size_t target_length;
    std::uint64_t size;  // files
};

// The whole message of a compressed payload that does not decode.
char stream_problem[256];

// Walks the payload front to back through the window of payload_stream.hpp
// (a compressed payload a block at a time, so that a walk keeps one block
// whatever the payload's size), without ever reading past its end. Offsets
// are offsets in the payload's stream.
struct PayloadWalk {
    PayloadWindow window{};
    // Why the walk stopped early, or nullptr.
    const char* damage = nullptr;
    // Whether `damage` is a whole message (a compressed payload that does
    // not decode) rather than a reason at damage_offset.
    bool damage_is_message = false;
    std::uint64_t damage_offset = 0;
    // The data of the last entry that is still to be read.
    std::uint64_t data_left = 0;

    std::uint64_t in_window() const { return static_cast<std::uint64_t>(window.limit - window.cursor); }
    std::uint64_t remaining() const { return in_window() + payload_bytes_behind_window(); }
    std::uint64_t offset() const { return unpacked_payload_size() - remaining(); }

    bool stream_failed() {
        damage = stream_problem;
        damage_is_message = true;
        return false;
    }

    // A compressed payload that does not decode is refused for that,
    // wherever the block lies: the rest is decoded to find out.
    bool fail(std::uint64_t at, const char* why) {
        damage = why;
        damage_offset = at;
        for (;;) {
            window.cursor = window.limit;
            int moved = advance_inspected_window(&window, stream_problem, sizeof stream_problem);
            if (moved == 0) return false;
            if (moved < 0) return stream_failed();
        }
    }

    // Makes the window hold `needed` bytes (at most NAME_CAPACITY, which
    // the window carries over), or all that are left.
    bool hold(std::size_t needed) {
        while (in_window() < needed) {
            int moved = advance_inspected_window(&window, stream_problem, sizeof stream_problem);
            if (moved == 0) return true;
            if (moved < 0) return stream_failed();
        }
        return true;
    }

    // A NUL-terminated text of fewer than NAME_CAPACITY bytes at cursor.
    bool text(char* value, std::size_t* length) {
        *length = 0;
        std::uint64_t start = offset();
        if (!hold(NAME_CAPACITY)) return false;
        std::size_t left =
            static_cast<std::size_t>(in_window() < NAME_CAPACITY ? in_window() : NAME_CAPACITY);
        const void* nul = std::memchr(window.cursor, 0, left);
        if (nul == nullptr)
            return fail(start, left < NAME_CAPACITY ? DAMAGE_RUNS_PAST : DAMAGE_NAME_TOO_LONG);
        *length = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - window.cursor);
        std::memcpy(value, window.cursor, *length + 1);
        window.cursor += *length + 1;
        return true;
    }

    // The next `count` bytes, handed to `take` window by window unless it
    // is nullptr.
    bool pass(std::uint64_t count, void (*take)(const unsigned char*, std::size_t, void*), void* context) {
        while (count > 0) {
            if (in_window() == 0 && !hold(1)) return false;
            std::uint64_t chunk = in_window() < count ? in_window() : count;
            if (chunk == 0) return fail(offset(), DAMAGE_RUNS_PAST);
            if (take != nullptr) take(window.cursor, static_cast<std::size_t>(chunk), context);
            window.cursor += chunk;
            count -= chunk;
        }
        return true;
    }

    // The data of the file entry that next() gave last.
    bool read_data(void (*take)(const unsigned char*, std::size_t, void*), void* context) {
        std::uint64_t count = data_left;
        data_left = 0;
        return pass(count, take, context);
    }

    // The next entry; false at the terminator (damage == nullptr) or at
    // damage. Data that was not read is passed over.
    bool next(EntryView* entry) {
        if (damage != nullptr || !read_data(nullptr, nullptr)) return false;
        std::uint64_t start = offset();
        if (!text(entry->name, &entry->name_length)) return false;
        if (entry->name_length == 0) return false;  // the terminator
        if (!hold(1)) return false;
        if (in_window() == 0) return fail(start, DAMAGE_RUNS_PAST);
        entry->flags = *window.cursor++;
        entry->size = 0;
        entry->target_length = 0;
        entry->target[0] = '\0';
        if ((entry->flags & ENTRY_FLAG_LINK) != 0) return text(entry->target, &entry->target_length);
        if (!hold(PAYLOAD_SIZE_FIELD)) return false;
        if (in_window() < PAYLOAD_SIZE_FIELD) return fail(start, DAMAGE_RUNS_PAST);
        entry->size = read_le64(window.cursor);
        window.cursor += PAYLOAD_SIZE_FIELD;
        if (entry->size > remaining()) return fail(start, DAMAGE_RUNS_PAST);
        data_left = entry->size;
        return true;
    }
};

// A walk from the payload's start, past its header.
PayloadWalk walk_payload() {
    PayloadWalk walk;
    if (!open_inspected_payload(&walk.window, stream_problem, sizeof stream_problem)) {
        walk.stream_failed();
        return walk;
    }
    if (!walk.hold(PAYLOAD_HEADER_SIZE)) return walk;
    if (walk.in_window() < PAYLOAD_HEADER_SIZE ||
        std::memcmp(walk.window.cursor, PAYLOAD_HEADER, PAYLOAD_HEADER_SIZE) != 0) {
        walk.fail(0, DAMAGE_NO_HEADER);
        return walk;
    }
    walk.window.cursor += PAYLOAD_HEADER_SIZE;
    return walk;
}

// After the terminator: the length field, which counts the bytes up to
// and including the terminator, and nothing else.
bool check_payload_end(PayloadWalk* walk) {
    std::uint64_t counted = walk->offset();
    if (!walk->hold(PAYLOAD_LENGTH_FIELD)) return false;
    if (walk->remaining() != PAYLOAD_LENGTH_FIELD || read_le64(walk->window.cursor) != counted) {
        return walk->fail(counted, DAMAGE_LENGTH_FIELD);
    }
    return true;
}

[[noreturn]] void refuse_damaged(const PayloadWalk& walk) {
    if (walk.damage_is_message) {
        std::fputs(walk.damage, stderr);
        std::exit(EXIT_REFUSED);
    }
    std::fprintf(stderr, MSG_PAYLOAD_DAMAGED_AT, static_cast<unsigned long long>(walk.damage_offset),
                 walk.damage);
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

void hex_text(const unsigned char* bytes, std::size_t size, char* text) {
    static constexpr char HEX[] = "0123456789abcdef";
    for (std::size_t i = 0; i < size; ++i) {
        text[2 * i] = HEX[bytes[i] >> 4];
        text[2 * i + 1] = HEX[bytes[i] & 0xf];
    }
    text[2 * size] = '\0';
}

void digest_text(const unsigned char* digest, char* text) { hex_text(digest, SHA256_DIGEST_SIZE, text); }

// The record: its version, a mode and a stop signal it knows, and texts
// with their terminators.
void require_settings() {
    if (record_version() != MOLVEX_RECORD_VERSION || !known_record_values() || packer_version() == nullptr ||
        (reuse_mode() &&
         (cache_root_template() == nullptr || cache_name() == nullptr || cache_key() == nullptr))) {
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
        std::fprintf(stdout, LISTING_MODE_REUSE, escaped(cache_root_template(), 1), escaped(cache_name(), 0),
                     key);
    } else {
        std::fprintf(stdout, LISTING_MODE_PER_RUN, EXTRACTION_TEMPLATE);
    }
    char seconds[32];
    const char* grace = LISTING_GRACE_UNLIMITED;
    if (grace_period_seconds() != MOLVEX_GRACE_UNLIMITED) {
        std::snprintf(seconds, sizeof seconds, LISTING_GRACE_SECONDS, grace_period_seconds());
        grace = seconds;
    }
    std::fprintf(stdout, LISTING_STOP,
                 stop_signal_as_received() ? LISTING_STOP_RECEIVED : LISTING_STOP_SIGINT, grace);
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
                         static_cast<unsigned long long>(compressed_block_count(
                             stream, read_le32(header + COMPRESSED_BLOCK_SIZE_OFFSET))),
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
    PayloadWalk walk = print_checked_header();
    // A payload that does not decode lists no entries.
    if (walk.damage_is_message) refuse_damaged(walk);
    walk = walk_payload();
    EntryView entry;
    while (walk.next(&entry)) {
        const char* name = escaped(entry.name, entry.name_length, 0);
        if ((entry.flags & ENTRY_FLAG_LINK) != 0) {
            std::fprintf(stdout, LISTING_LINK, entry.flags, name,
                         escaped(entry.target, entry.target_length, 1));
        } else {
            std::fprintf(stdout, LISTING_FILE, entry.flags, static_cast<unsigned long long>(entry.size),
                         name);
        }
    }
    if (walk.damage == nullptr) check_payload_end(&walk);
    std::fflush(stdout);
    if (walk.damage != nullptr) refuse_damaged(walk);
    std::exit(EXIT_SERVED);
}

// Reuse mode: the entry list behind the payload holds each entry without
// its data, then the terminator, and nothing else. Compared entry by entry
// as the payload is walked.
struct EntryList {
    const unsigned char* at;
    const unsigned char* end;
    bool matches;

    void expect(const void* bytes, std::size_t length) {
        matches =
            matches && static_cast<std::size_t>(end - at) >= length && std::memcmp(at, bytes, length) == 0;
        if (matches) at += length;
    }

    void expect(const EntryView& entry) {
        expect(entry.name, entry.name_length + 1);
        expect(&entry.flags, 1);
        if ((entry.flags & ENTRY_FLAG_LINK) != 0) {
            expect(entry.target, entry.target_length + 1);
            return;
        }
        unsigned char size[PAYLOAD_SIZE_FIELD];
        write_le64(size, entry.size);
        expect(size, sizeof size);
    }
};

// Reuse mode: the record's content key, which names the cache entry and
// which the build id leaves out (it is written last), is the payload's.
void check_content_key() {
    HashStream hash;
    sha256_start(&hash);
    hash_stream_update(&hash, reinterpret_cast<const unsigned char*>(CACHE_KEY_DOMAIN),
                       sizeof CACHE_KEY_DOMAIN - 1);
    hash_stream_update(&hash, payload_begin(), payload_size());
    unsigned char digest[SHA256_DIGEST_SIZE];
    hash_stream_finish(&hash, digest);
    char key[CACHE_KEY_LENGTH + 1];
    hex_text(digest, CACHE_KEY_BYTES, key);
    if (std::strcmp(key, cache_key()) == 0) return;
    char reason[256];
    std::snprintf(reason, sizeof reason, VERIFY_KEY_MISMATCH, escaped(cache_key(), 0), key);
    std::fprintf(stderr, MSG_FILE_DAMAGED, reason);
    std::exit(EXIT_REFUSED);
}

// What the file's own reading of itself goes through: a few pages at a
// time, whatever its size.
unsigned char file_buffer[1 << 16];

[[noreturn]] void refuse_unreadable(int error_number) {
    std::fprintf(stderr, MSG_OWN_FILE_UNREADABLE, error_description(error_number));
    std::exit(EXIT_REFUSED);
}

// The file outside its payload, as its build id (build_id.hpp) says it
// was packed. Read from the file rather than from the loaded image, which
// holds neither the section headers nor what follows them.
void check_outside_payload() {
    const unsigned char* written = nullptr;
    BuildIdPlaces places{payload_file_offset(), payload_size(), record_file_offset(), 0, 0};
    if (!own_build_id(&written, &places.build_id_size, &places.build_id_offset) ||
        places.build_id_size > SHA1_DIGEST_SIZE) {
        refuse_unreadable(ENOEXEC);
    }
    int fd = open_own_file();
    if (fd < 0) refuse_unreadable(errno != 0 ? errno : ENOENT);
    BuildIdHash hash;
    build_id_start(&hash, places);
    for (;;) {
        ssize_t got = read(fd, file_buffer, sizeof file_buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) refuse_unreadable(errno);
        if (got == 0) break;
        build_id_update(&hash, file_buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    unsigned char found[SHA1_DIGEST_SIZE];
    build_id_finish(&hash, payload_digest(), found);
    if (std::memcmp(found, written, places.build_id_size) == 0) return;
    char found_text[2 * SHA1_DIGEST_SIZE + 1], written_text[2 * SHA1_DIGEST_SIZE + 1];
    hex_text(found, places.build_id_size, found_text);
    hex_text(written, places.build_id_size, written_text);
    char reason[256];
    std::snprintf(reason, sizeof reason, VERIFY_BUILD_ID_MISMATCH, found_text, written_text);
    std::fprintf(stderr, MSG_FILE_DAMAGED, reason);
    std::exit(EXIT_REFUSED);
}

[[noreturn]] void serve_verify() {
    const unsigned char* list = payload_begin() + payload_size();
    EntryList expected{list, list + entry_list_size(), true};
    PayloadWalk walk = walk_payload();
    EntryView entry;
    while (walk.next(&entry)) expected.expect(entry);
    if (walk.damage == nullptr) check_payload_end(&walk);
    if (walk.damage != nullptr) refuse_damaged(walk);
    if (reuse_mode() && !(expected.matches && expected.end - expected.at == 1 && *expected.at == 0)) {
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
    if (!checksum_table_matches()) {
        std::fputs(MSG_CHECKSUM_TABLE_MISMATCH, stderr);
        std::exit(EXIT_REFUSED);
    }
    if (reuse_mode()) check_content_key();
    check_outside_payload();
    const char* own_path = program_path();
    std::fprintf(stdout, VERIFY_INTACT, escaped(own_path != nullptr ? own_path : program_invocation_name, 0),
                 found, escaped(packer_version(), 1));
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
    if (length >= sizeof path)
        refuse_extract(MSG_EXTRACT_FOLDER_UNUSABLE, folder, error_description(ENAMETOOLONG));
    std::memcpy(path, folder, length + 1);
    while (length > 1 && path[length - 1] == '/') path[--length] = '\0';
    if (mkdir(path, UNPACKED_DIRECTORY_MODE) != 0 && errno != EEXIST) {
        refuse_extract(MSG_EXTRACT_FOLDER_UNUSABLE, folder, error_description(errno));
    }
    int fd = open(path, UNPACK_FOLDER_OPEN_FLAGS);
    if (fd < 0) {
        int error_number = errno;
        struct stat found;
        if (lstat(path, &found) == 0 && S_ISLNK(found.st_mode)) {
            refuse_extract(MSG_EXTRACT_FOLDER_UNUSABLE, folder, CACHE_REASON_LINK);
        }
        refuse_extract(MSG_EXTRACT_FOLDER_UNUSABLE, folder, error_description(error_number));
    }
    // Checked through the descriptor that the unpacking goes on with, so
    // that nobody can exchange the folder between the check and the use.
    struct stat status;
    if (fstat(fd, &status) != 0)
        refuse_extract(MSG_EXTRACT_FOLDER_UNUSABLE, folder, error_description(errno));
    if (const char* problem = private_folder_problem(status, geteuid())) {
        refuse_extract(MSG_EXTRACT_FOLDER_UNUSABLE, folder, problem);
    }
    // Empty: whatever stands below it later was made by this unpacking, or
    // by the user's own processes meanwhile.
    char listing[4096];
    int listing_fd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    long listed = listing_fd < 0 ? -1 : syscall(SYS_getdents64, listing_fd, listing, sizeof listing);
    if (listing_fd >= 0) close(listing_fd);
    if (listed < 0) refuse_extract(MSG_EXTRACT_FOLDER_UNUSABLE, folder, error_description(errno));
    for (long at = 0; at < listed;) {
        const auto* entry = reinterpret_cast<const dirent64*>(listing + at);
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            refuse_extract(MSG_EXTRACT_FOLDER_NOT_EMPTY, folder, "");
        }
        at += entry->d_reclen;
    }
    return fd;
}

[[noreturn]] void refuse_unpacking(const char* name, const char* why) {
    std::fprintf(stderr, MSG_EXTRACT_FAILED, name, why);
    std::exit(EXIT_REFUSED);
}

// Ends the unpacking of an entry that could not be placed
// (entry_placement.hpp): what stands at its name or on its way and was not
// made by this unpacking is named, as is a link that an earlier entry made;
// otherwise the system's text tells why.
[[noreturn]] void refuse_placement(const EntryView& entry, const PlacementResult& result) {
    const char* name = escaped(entry.name, entry.name_length, 0);
    if (result.problem == PlacementProblem::meets_unknown ||
        result.problem == PlacementProblem::through_link) {
        char way[NAME_CAPACITY];
        std::memcpy(way, entry.name, result.way_length);
        way[result.way_length] = '\0';
        if (result.problem == PlacementProblem::meets_unknown) {
            std::fprintf(stderr, MSG_ENTRY_MEETS_UNKNOWN, name, escaped(way, 1),
                         found_kind(result.found_mode), FOUND_NOT_MADE_HERE);
        } else {
            std::fprintf(stderr, MSG_ENTRY_THROUGH_LINK, name, escaped(way, 1));
        }
        std::exit(EXIT_REFUSED);
    }
    refuse_unpacking(name, error_description(result.error_number));
}

struct DataTarget {
    int fd;
    const EntryView* entry;
};

void write_data_piece(const unsigned char* data, std::size_t size, void* context) {
    const auto* target = static_cast<const DataTarget*>(context);
    PlacementResult result;
    if (!unpack_write(target->fd, data, size, &result)) refuse_placement(*target->entry, result);
}

void unpack_file(int dir_fd, const char* base, PayloadWalk* walk, const EntryView& entry) {
    PlacementResult result;
    int fd = unpack_create_file(dir_fd, base, entry.name_length, &result);
    if (fd < 0) refuse_placement(entry, result);
    DataTarget target{fd, &entry};
    // The payload was walked whole before: a block that does not decode
    // now is a file changed since.
    if (!walk->read_data(write_data_piece, &target)) refuse_damaged(*walk);
    if ((entry.flags & ENTRY_FLAG_EXECUTABLE) != 0 && !unpack_make_executable(fd, &result)) {
        refuse_placement(entry, result);
    }
    if (close(fd) != 0) refuse_unpacking(escaped(entry.name, entry.name_length, 0), error_description(errno));
}

void unpack_entry(PayloadWalk* walk, const EntryView& entry) {
    std::size_t base_start = entry.name_length;
    while (base_start > 0 && entry.name[base_start - 1] != '/') --base_start;
    bool owned = false;
    PlacementResult result;
    int dir_fd = unpack_folder(entry.name, base_start, &owned, &result);
    if (dir_fd < 0) refuse_placement(entry, result);
    const char* base = entry.name + base_start;
    if ((entry.flags & ENTRY_FLAG_LINK) != 0) {
        if (!unpack_link(dir_fd, base, entry.name_length, entry.target, &result))
            refuse_placement(entry, result);
    } else {
        unpack_file(dir_fd, base, walk, entry);
    }
    if (owned) close(dir_fd);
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
    // A folder of the user's: every file and link is created exclusively,
    // and only what this unpacking made may be replaced or passed. Folders
    // come out 0700 whatever the umask, as in a run.
    const UnpackPolicy policy{false, umask_takes_owner_bits(), nullptr, nullptr};
    if (!unpack_start(root_fd, policy, entries, 0)) {
        std::fprintf(stderr, "%s\n", MSG_OUT_OF_MEMORY);
        std::exit(EXIT_REFUSED);
    }
    walk = walk_payload();
    while (walk.next(&entry)) unpack_entry(&walk, entry);
    unpack_end();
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
