/*
 * Turns a raw byte view of an ELF64 image into checked copies of its headers and into views of
 * section contents. The file header is read first, because the segment and section readers take
 * their table offsets, entry sizes and counts from it. Offsets from the image pass a bounds check
 * before bytes are read through them, and failures come back as false with a message in `err`.
 * Separately, a size estimate works from the same headers but tolerates tables that are cut off,
 * so that a truncated file can be told from a malformed one. Section contents are views into the
 * caller's image, not copies.
 */
#include "elf_section.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "error_text.hpp"
#include "image_layout.hpp"

namespace molvex {

namespace {

// Subtracting instead of adding `offset` and `size` keeps huge header values from wrapping around.
// With a 100-byte image, offset 90 and size 20 fail because 20 > 10; offset 100 with size 0
// passes.
bool range_fits(std::span<const unsigned char> image, std::uint64_t offset, std::uint64_t size) {
    return offset <= image.size() && size <= image.size() - offset;
}

// Entry `index` of a table at `table`; the caller has checked that it fits.
template <typename Header>
Header table_entry(std::span<const unsigned char> image, std::uint64_t table, std::uint64_t index) {
    Header header;
    // Copied rather than cast in place, since a table offset from the file need not be aligned for
    // `Header`.
    std::memcpy(&header, image.data() + table + index * sizeof header, sizeof header);
    return header;
}

bool read_segments(std::span<const unsigned char> image, ElfHeaders* headers, std::string* err) {
    const Elf64_Ehdr& file_header = headers->file_header;
    // Tested before the entry size, so a file without program headers passes whatever its
    // e_phentsize says.
    if (file_header.e_phnum == 0) return true;
    if (file_header.e_phentsize != sizeof(Elf64_Phdr)) {
        *err = "the ELF file's program headers are " + std::to_string(file_header.e_phentsize) +
               " bytes long instead of " + std::to_string(sizeof(Elf64_Phdr));
        return false;
    }
    // The count is a 16-bit field widened to 64 bits, so the product cannot overflow.
    if (!range_fits(image, file_header.e_phoff, std::uint64_t{file_header.e_phnum} * sizeof(Elf64_Phdr))) {
        *err = "the ELF file's program header table lies outside the file";
        return false;
    }
    for (std::uint64_t index = 0; index < file_header.e_phnum; ++index) {
        headers->segments.push_back(table_entry<Elf64_Phdr>(image, file_header.e_phoff, index));
    }
    return true;
}

bool read_sections(std::span<const unsigned char> image, ElfHeaders* headers, std::string* err) {
    const Elf64_Ehdr& file_header = headers->file_header;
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
    // The first header has to fit before it is read below; this also ensures that `image.size() -
    // table` further down cannot wrap.
    if (!range_fits(image, table, sizeof(Elf64_Shdr))) {
        *err = "the ELF file's section header table lies outside the file";
        return false;
    }
    // With many sections, the count and the name table's index live in the
    // first section header instead of the file header.
    auto first = table_entry<Elf64_Shdr>(image, table, 0);
    std::uint64_t count = file_header.e_shnum != 0 ? file_header.e_shnum : first.sh_size;
    std::uint64_t names_index = file_header.e_shstrndx != SHN_XINDEX ? file_header.e_shstrndx : first.sh_link;
    // Dividing the space left avoids the overflow that multiplying a 64-bit count could cause. A
    // table at 1000 in a 1200-byte image leaves 200 bytes, so at most 3 headers of 64 bytes.
    if (count > (image.size() - table) / sizeof(Elf64_Shdr)) {
        *err = "the ELF file's section header table runs past the end of the file";
        return false;
    }
    // A count of 0 is caught here too, since every index is then >= count.
    if (names_index == SHN_UNDEF || names_index >= count) {
        *err = "the ELF file has no section name table";
        return false;
    }
    auto names = table_entry<Elf64_Shdr>(image, table, names_index);
    if (names.sh_type == SHT_NOBITS || !range_fits(image, names.sh_offset, names.sh_size)) {
        *err = "the ELF file's section name table lies outside the file";
        return false;
    }
    auto name_table = image.subspan(names.sh_offset, names.sh_size);

    for (std::uint64_t index = 0; index < count; ++index) {
        ElfSection section{"", table_entry<Elf64_Shdr>(image, table, index)};
        if (index > 0) {
            // A name that is not there or not terminated stays empty: such a
            // section is never the one looked for.
            if (section.header.sh_name < name_table.size()) {
                const char* start = reinterpret_cast<const char*>(name_table.data()) + section.header.sh_name;
                std::size_t room = name_table.size() - section.header.sh_name;
                // The search is bounded by what is left of the name table, so a missing terminator
                // cannot lead the read past it.
                if (const void* end = std::memchr(start, 0, room)) {
                    section.name.assign(start, static_cast<const char*>(end));
                }
            }
        }
        headers->sections.push_back(std::move(section));
    }
    return true;
}

}  // namespace

// The first match wins when names repeat, and an empty `name` finds nothing. The pointer refers
// into `sections`, so it is valid only while that vector stays unchanged.
const ElfSection* ElfHeaders::section(std::string_view name) const {
    for (const ElfSection& section : sections) {
        if (!section.name.empty() && section.name == name) return &section;
    }
    return nullptr;
}

bool is_elf_image(std::span<const unsigned char> image) {
    return image.size() >= SELFMAG && std::memcmp(image.data(), ELFMAG, SELFMAG) == 0;
}

namespace {

bool read_file_header(std::span<const unsigned char> image, Elf64_Ehdr* file_header, std::string* err) {
    if (image.size() < sizeof *file_header || !is_elf_image(image)) {
        *err = "not an ELF file, or one cut short inside its file header";
        return false;
    }
    std::memcpy(file_header, image.data(), sizeof *file_header);
    if (file_header->e_ident[EI_CLASS] != ELFCLASS64 || file_header->e_ident[EI_DATA] != ELFDATA2LSB) {
        *err = "not a 64-bit little-endian ELF file";
        return false;
    }
    return true;
}

// `offset` plus `size`, or UINT64_MAX when the sum overflows.
std::uint64_t end_of(std::uint64_t offset, std::uint64_t size) {
    // Saturating keeps an overflowing end larger than any real one, so it survives the std::max
    // calls in elf_needed_size().
    return size > UINT64_MAX - offset ? UINT64_MAX : offset + size;
}

}  // namespace

std::uint64_t elf_needed_size(std::span<const unsigned char> image) {
    Elf64_Ehdr file_header;
    std::string ignored;
    if (!read_file_header(image, &file_header, &ignored)) return 0;
    std::uint64_t needed = sizeof file_header;
    // Tables of entries of another size are refused by the readers; they
    // tell nothing of the file's size.
    if (file_header.e_phnum != 0 && file_header.e_phentsize == sizeof(Elf64_Phdr)) {
        const std::uint64_t table_size = std::uint64_t{file_header.e_phnum} * sizeof(Elf64_Phdr);
        // The table's end counts even if the table is cut off; the segments count only if it is
        // whole. With e_phoff 64 and 10 entries of 56 bytes, a 300-byte image needs at least 624
        // bytes, and no segment is looked at.
        needed = std::max(needed, end_of(file_header.e_phoff, table_size));
        if (range_fits(image, file_header.e_phoff, table_size)) {
            std::vector<Elf64_Phdr> segments(file_header.e_phnum);
            std::memcpy(segments.data(), image.data() + file_header.e_phoff, table_size);
            needed = std::max(needed, loaded_file_size(segments.data(), segments.size()));
        }
    }
    if (file_header.e_shoff != 0 && file_header.e_shentsize == sizeof(Elf64_Shdr)) {
        // With many sections the count lives in the first section header;
        // when that is cut off too, the table has that one header at least.
        std::uint64_t count = file_header.e_shnum;
        if (count == 0) {
            count = 1;
            if (range_fits(image, file_header.e_shoff, sizeof(Elf64_Shdr))) {
                // A first header whose sh_size is 0 still occupies one entry itself.
                count = std::max<std::uint64_t>(
                    1, table_entry<Elf64_Shdr>(image, file_header.e_shoff, 0).sh_size);
            }
        }
        // A saturated size stays at UINT64_MAX through end_of(), as e_shoff is not 0 here.
        const std::uint64_t table_size =
            count > UINT64_MAX / sizeof(Elf64_Shdr) ? UINT64_MAX : count * sizeof(Elf64_Shdr);
        needed = std::max(needed, end_of(file_header.e_shoff, table_size));
    }
    return needed;
}

bool check_elf_complete(std::span<const unsigned char> image, const std::filesystem::path& path,
                        std::string* err) {
    const std::uint64_t needed = elf_needed_size(image);
    // An image without a usable file header gives 0 and so passes the second test.
    if (needed == UINT64_MAX || needed <= image.size()) return true;
    *err = quote_path(path) + " is incomplete: it has " + readable_size(image.size()) + " of its " +
           readable_size(needed) + "; " + INCOMPLETE_FILE_HINT;
    return false;
}

// The && chain stops at the first failure, which leaves `headers` partly filled; use it only after
// true.
bool read_elf_headers(std::span<const unsigned char> image, ElfHeaders* headers, std::string* err) {
    *headers = ElfHeaders{};
    return read_file_header(image, &headers->file_header, err) && read_segments(image, headers, err) &&
           read_sections(image, headers, err);
}

bool section_bytes(std::span<const unsigned char> image, const ElfSection& section,
                   std::span<const unsigned char>* contents, std::string* err) {
    // A SHT_NOBITS section's size describes memory, not file bytes, so its range must not be taken
    // from the image.
    if (section.header.sh_type == SHT_NOBITS ||
        !range_fits(image, section.header.sh_offset, section.header.sh_size)) {
        *err = "the ELF file's section " + section.name + " lies outside the file";
        return false;
    }
    *contents = image.subspan(section.header.sh_offset, section.header.sh_size);
    return true;
}

bool find_elf_section(std::span<const unsigned char> image, std::string_view name,
                      std::span<const unsigned char>* contents, std::string* err) {
    // Only the section headers: the program headers play no part here.
    ElfHeaders headers;
    if (!read_file_header(image, &headers.file_header, err) || !read_sections(image, &headers, err)) {
        return false;
    }
    const ElfSection* section = headers.section(name);
    if (!section) {
        *err = "the ELF file has no section " + std::string(name) +
               " (it is no packed executable, or its payload is empty)";
        return false;
    }
    // `headers` ends with this call, but the result points into `image` and stays usable as long
    // as those bytes do.
    return section_bytes(image, *section, contents, err);
}

}  // namespace molvex
