// What the program headers of a packed executable say about its file: how
// many bytes of the file its loadable segments need, and which segment
// holds a range of bytes. The launcher checks its own file and its record
// against them at start; molvex-pack checks a file it reads the same way.
// Kept free of anything but constants and the ELF types so that the
// launcher can include it.
#pragma once

#include <elf.h>

#include <cstddef>
#include <cstdint>

// The end of every cut-file message, the launcher's and molvex-pack's.
inline constexpr const char INCOMPLETE_FILE_HINT[] =
    "it was probably cut short while it was downloaded or copied";

// The number of bytes the file must have for every loadable segment to be
// backed by it: the largest end (offset plus file size) of a PT_LOAD.
// Reading a mapped page past the file's end raises SIGBUS, so a file
// shorter than this cannot run.
inline constexpr std::uint64_t loaded_file_size(const Elf64_Phdr* headers, std::size_t count) {
    std::uint64_t needed = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Elf64_Phdr& header = headers[i];
        if (header.p_type != PT_LOAD) continue;
        // A header whose end overflows needs more than any file has.
        if (header.p_filesz > UINT64_MAX - header.p_offset) return UINT64_MAX;
        std::uint64_t end = header.p_offset + header.p_filesz;
        if (end > needed) needed = end;
    }
    return needed;
}

// The loadable segment whose bytes from the file hold the virtual address
// `address`, or nullptr. Addresses are the headers' own (before any load
// bias).
inline constexpr const Elf64_Phdr* segment_holding(const Elf64_Phdr* headers, std::size_t count,
                                                   std::uint64_t address) {
    for (std::size_t i = 0; i < count; ++i) {
        const Elf64_Phdr& header = headers[i];
        if (header.p_type != PT_LOAD || address < header.p_vaddr) continue;
        if (address - header.p_vaddr < header.p_filesz) return &header;
    }
    return nullptr;
}

// Whether [address, address + size) lies inside the file-backed bytes of
// segment, without overflow whatever size is.
inline constexpr bool segment_covers(const Elf64_Phdr& segment, std::uint64_t address, std::uint64_t size) {
    if (address < segment.p_vaddr) return false;
    std::uint64_t start = address - segment.p_vaddr;
    return start <= segment.p_filesz && size <= segment.p_filesz - start;
}
