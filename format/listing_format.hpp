// What a packed file says about itself, defined once for molvex-pack
// (--list, --info, --verify) and for the launcher's own self-service
// (MOLVEX_ONEFILE_LIST, _INFO, _VERIFY): the lines, their formats and how
// names are written. Kept free of anything but constants and byte helpers
// so that the launcher can include it.
#pragma once

#include <cstddef>

// The header of --list, and the whole of --info: "#" lines.
// The mode and where the file unpacks (texts escaped as below).
inline constexpr const char LISTING_MODE_PER_RUN[] = "# mode per-run, extraction directory %s\n";
inline constexpr const char LISTING_MODE_REUSE[] = "# mode reuse, cache entry %s/%s-%s\n";
// The stop settings: the signal's name (LISTING_STOP_SIGINT or
// LISTING_STOP_RECEIVED) and the grace period ("5 s", or
// LISTING_GRACE_UNLIMITED).
inline constexpr const char LISTING_STOP[] = "# stop signal %s, grace period %s\n";
inline constexpr const char LISTING_STOP_SIGINT[] = "SIGINT";
inline constexpr const char LISTING_STOP_RECEIVED[] = "received";
inline constexpr const char LISTING_GRACE_SECONDS[] = "%u s";
inline constexpr const char LISTING_GRACE_UNLIMITED[] = "none";
// Who made it: the packer's version and the record's version; records
// before version 4 do not say which molvex-pack made them.
inline constexpr const char LISTING_PACKER[] = "# packed by molvex-pack %s, record version %u\n";
inline constexpr const char LISTING_PACKER_UNKNOWN[] =
    "# packed by an earlier molvex-pack, record version %u\n";
// Where the payload lies: its size (size_text.hpp), its offset in the
// file and its number of entries, and its digest, 64 lower-case hex digits.
inline constexpr const char LISTING_PAYLOAD[] = "# payload %s at offset %llu in the file, %llu entries\n";
// A compressed payload: its number of blocks and its size unpacked.
inline constexpr const char LISTING_COMPRESSED[] = "# compressed with zstd in %llu blocks, %s unpacked\n";
inline constexpr const char LISTING_DIGEST[] = "# payload sha256 %s\n";
inline constexpr const char LISTING_NO_DIGEST[] = "# payload sha256 not recorded\n";

// One line per entry: kind, flags, size and path separated by tabs, and for
// a link " -> " and its target; the path and target escaped as below.
inline constexpr const char LISTING_FILE[] = "file\t0x%02x\t%llu\t%s\n";
inline constexpr const char LISTING_LINK[] = "link\t0x%02x\t-\t%s -> %s\n";

// The verdict of a check of the whole file: the file's path, the digest and
// the packer's version.
inline constexpr const char VERIFY_INTACT[] = "%s: intact, payload sha256 %s, packed by molvex-pack %s\n";
// Reuse mode: the record's content key is not the payload's
// (reuse_format.hpp): the key recorded and the payload's.
inline constexpr const char VERIFY_KEY_MISMATCH[] = "its cache key is %s, not the %s of its payload";
// The part of the file outside its payload is not as it was packed: the
// SHA-1 found and the build id (build_id.hpp), each in lower-case hex.
inline constexpr const char VERIFY_BUILD_ID_MISMATCH[] =
    "the SHA-1 of everything but its payload is %s, not the build id %s written when it was packed";

// Names and targets in listings: backslash, tab and newline as \\, \t and
// \n, other control characters as \xHH, every other byte as it is. Writes
// the escaped form of byte into out (at most 4 bytes, no terminator) and
// returns its length.
inline constexpr std::size_t ESCAPED_BYTE_MAX = 4;
inline constexpr std::size_t escape_byte(unsigned char byte, char* out) {
    constexpr char HEX[] = "0123456789abcdef";
    if (byte == '\\' || byte == '\t' || byte == '\n') {
        out[0] = '\\';
        out[1] = byte == '\\' ? '\\' : byte == '\t' ? 't' : 'n';
        return 2;
    }
    if (byte < 0x20 || byte == 0x7f) {
        out[0] = '\\';
        out[1] = 'x';
        out[2] = HEX[byte >> 4];
        out[3] = HEX[byte & 0xf];
        return 4;
    }
    out[0] = static_cast<char>(byte);
    return 1;
}
