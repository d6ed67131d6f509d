#include "elf_section.hpp"

#include <elf.h>

#include <cstdint>
#include <cstring>

namespace molvex {

namespace {

bool range_fits(std::span<const unsigned char> image, std::uint64_t offset, std::uint64_t size) {
    return offset <= image.size() && size <= image.size() - offset;
}

// Section header `index`; the caller has checked that the table fits.
Elf64_Shdr section_header(std::span<const unsigned char> image, std::uint64_t table, std::uint64_t index) {
    Elf64_Shdr header;
    std::memcpy(&header, image.data() + table + index * sizeof header, sizeof header);
    return header;
}

}  // namespace

bool is_elf_image(std::span<const unsigned char> image) {
    return image.size() >= SELFMAG && std::memcmp(image.data(), ELFMAG, SELFMAG) == 0;
}

bool find_elf_section(std::span<const unsigned char> image, std::string_view name,
                      std::span<const unsigned char>* contents, std::string* err) {
    Elf64_Ehdr file_header;
    if (image.size() < sizeof file_header || !is_elf_image(image)) {
        *err = "not an ELF file, or one cut short inside its file header";
        return false;
    }
    std::memcpy(&file_header, image.data(), sizeof file_header);
    if (file_header.e_ident[EI_CLASS] != ELFCLASS64 || file_header.e_ident[EI_DATA] != ELFDATA2LSB) {
        *err = "not a 64-bit little-endian ELF file";
        return false;
    }
    if (file_header.e_shoff == 0) {
        *err = "the ELF file has no section headers";
        return false;
    }
    if (file_header.e_shentsize != sizeof(Elf64_Shdr)) {
        *err = "the ELF file's section headers are " + std::to_string(file_header.e_shentsize) +
               " bytes long instead of " + std::to_string(sizeof(Elf64_Shdr));
        return false;
    }
    const std::uint64_t table = file_header.e_shoff;
    if (!range_fits(image, table, sizeof(Elf64_Shdr))) {
        *err = "the ELF file's section header table lies outside the file";
        return false;
    }
    // With many sections, the count and the name table's index live in the
    // first section header instead of the file header.
    Elf64_Shdr first = section_header(image, table, 0);
    std::uint64_t count = file_header.e_shnum != 0 ? file_header.e_shnum : first.sh_size;
    std::uint64_t names_index = file_header.e_shstrndx != SHN_XINDEX ? file_header.e_shstrndx : first.sh_link;
    if (count > (image.size() - table) / sizeof(Elf64_Shdr)) {
        *err = "the ELF file's section header table runs past the end of the file";
        return false;
    }
    if (names_index == SHN_UNDEF || names_index >= count) {
        *err = "the ELF file has no section name table";
        return false;
    }
    Elf64_Shdr names = section_header(image, table, names_index);
    if (names.sh_type == SHT_NOBITS || !range_fits(image, names.sh_offset, names.sh_size)) {
        *err = "the ELF file's section name table lies outside the file";
        return false;
    }
    auto name_table = image.subspan(names.sh_offset, names.sh_size);

    for (std::uint64_t index = 1; index < count; ++index) {
        Elf64_Shdr section = section_header(image, table, index);
        if (section.sh_name >= name_table.size()) continue;
        const char* start = reinterpret_cast<const char*>(name_table.data()) + section.sh_name;
        std::size_t room = name_table.size() - section.sh_name;
        const void* end = std::memchr(start, 0, room);
        if (!end || std::string_view(start, static_cast<const char*>(end) - start) != name) {
            continue;
        }
        if (section.sh_type == SHT_NOBITS || !range_fits(image, section.sh_offset, section.sh_size)) {
            *err = "the ELF file's section " + std::string(name) + " lies outside the file";
            return false;
        }
        *contents = image.subspan(section.sh_offset, section.sh_size);
        return true;
    }
    *err = "the ELF file has no section " + std::string(name) +
           " (it is no packed executable, or its payload is empty)";
    return false;
}

}  // namespace molvex
