// What the benchmark's floors share: how one ends on a failure, a write of
// a buffer whole, and the reading of the payload's entries in place. The
// benchmark's trees hold files alone: a link entry ends the floor.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "payload_format.hpp"

[[noreturn]] inline void die(const char* what) {
    std::perror(what);
    std::_Exit(2);
}

inline void write_all(int fd, const unsigned char* data, std::uint64_t size) {
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) die("write");
        data += written;
        size -= static_cast<std::uint64_t>(written);
    }
}

// The first entry of the payload at `payload`, past its header.
inline const unsigned char* first_entry(const unsigned char* payload) {
    if (std::memcmp(payload, PAYLOAD_HEADER, PAYLOAD_HEADER_SIZE) != 0) die("payload header");
    return payload + PAYLOAD_HEADER_SIZE;
}

struct FileEntry {
    const char* name;
    std::size_t length;
    unsigned char flags;
    const unsigned char* data;
    std::uint64_t size;
};

// Reads the entry at *cursor and moves *cursor past its data; false at
// the list's terminator.
inline bool next_file_entry(const unsigned char** cursor, FileEntry* entry) {
    const unsigned char* at = *cursor;
    entry->name = reinterpret_cast<const char*>(at);
    entry->length = std::strlen(entry->name);
    if (entry->length == 0) return false;
    at += entry->length + 1;
    entry->flags = *at++;
    if (entry->flags & ENTRY_FLAG_LINK) {
        errno = ENOTSUP;
        die("link entry");
    }
    entry->size = read_le64(at);
    entry->data = at + PAYLOAD_SIZE_FIELD;
    *cursor = entry->data + entry->size;
    return true;
}
