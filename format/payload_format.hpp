// The attached payload's byte format. This header is the one definition of
// the format: the launcher reads it, molvex-pack writes and inspects it.
//
//   header      3 bytes   PAYLOAD_HEADER ("KAX")
//   entries     zero or more, back to back:
//     name      n + 1     1 <= n < NAME_CAPACITY bytes other than 0x00, then 0x00
//     flags     1         ENTRY_FLAG_LINK, ENTRY_FLAG_EXECUTABLE; other bits ignored
//     link:     target    m + 1   0 <= m < NAME_CAPACITY bytes, then 0x00
//     file:     size      8       little-endian data byte count
//               data      size
//   terminator  1 byte    0x00 (a name of length zero)
//   length      8 bytes   little-endian count of the bytes up to and
//                         including the terminator
//
// The entry list of a payload, which a launcher in reuse mode checks its
// cache entry against, is the same entries without their data (each file
// keeps its size field), then the terminator: reading it touches a few
// pages instead of one page per entry of the payload.
//
// All integers are unsigned little-endian; fields follow one another with
// no padding. The header is kept free of anything but constants and byte
// helpers so that the freestanding launcher can include it.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr unsigned char PAYLOAD_HEADER[] = {0x4B, 0x41, 0x58};
inline constexpr std::size_t PAYLOAD_HEADER_SIZE = sizeof PAYLOAD_HEADER;

inline constexpr unsigned char ENTRY_FLAG_EXECUTABLE = 0x01;
inline constexpr unsigned char ENTRY_FLAG_LINK = 0x02;

// Width of the size field of a file entry and of the trailing length field.
inline constexpr std::size_t PAYLOAD_SIZE_FIELD = 8;
inline constexpr std::size_t PAYLOAD_LENGTH_FIELD = 8;

// A path buffer holds at most PATH_CAPACITY - 1 bytes and its terminator;
// entry names and link targets at most NAME_CAPACITY - 1.
inline constexpr std::size_t PATH_CAPACITY = 4096;
inline constexpr std::size_t NAME_CAPACITY = 1024;

// Modes of what is unpacked: directories are private to the owner (0700
// whatever the umask, which would otherwise take bits that the unpacking
// needs), files are made 0666 less the umask. An entry marked ENTRY_FLAG_EXECUTABLE then gets
// execute permission for its owner, and for group and others where they may
// read, the way an executable is usually installed.
inline constexpr unsigned UNPACKED_DIRECTORY_MODE = 0700;
inline constexpr unsigned UNPACKED_FILE_MODE = 0666;

inline constexpr unsigned executable_mode(unsigned mode) {
    mode = (mode & 07777) | 0100;
    if (mode & 0040) mode |= 0010;
    if (mode & 0004) mode |= 0001;
    return mode;
}

// Names that cannot be unpacked below a directory without reaching outside
// it or naming nothing: the launcher, the file's own EXTRACT and molvex-pack
// --extract refuse the same entries. The last two check every name before
// anything is written; the launcher, which unpacks as it reads, refuses an
// entry before writing it, and its failed run removes what came before. A
// name is a path relative to the directory; empty components (from "//")
// and "." lead nowhere. Returns why the entry is refused, or nullptr when it
// can be placed.
inline constexpr const char REFUSAL_ABSOLUTE[] = "its name is absolute";
inline constexpr const char REFUSAL_PARENT[] = "its name has a '..' component";
inline constexpr const char REFUSAL_NO_FILE_NAME[] = "its name ends in no file name";
inline constexpr const char REFUSAL_EMPTY_LINK[] = "it is a link with an empty target";

inline constexpr const char* entry_refusal(const char* name, std::size_t length, bool is_link,
                                           std::size_t target_length) {
    if (length == 0 || name[0] == '/') return REFUSAL_ABSOLUTE;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= length; ++i) {
        if (i < length && name[i] != '/') continue;
        if (i - start == 2 && name[start] == '.' && name[start + 1] == '.') return REFUSAL_PARENT;
        start = i + 1;
    }
    std::size_t base = length;
    while (base > 0 && name[base - 1] != '/') --base;
    if (base == length || (length - base == 1 && name[base] == '.')) return REFUSAL_NO_FILE_NAME;
    if (is_link && target_length == 0) return REFUSAL_EMPTY_LINK;
    return nullptr;
}

inline constexpr std::uint32_t read_le32(const unsigned char* bytes) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

inline constexpr void write_le32(unsigned char* bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline constexpr std::uint64_t read_le64(const unsigned char* bytes) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

inline constexpr void write_le64(unsigned char* bytes, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
}
