// Reading the headers of an ELF64 image: its program headers, and its
// sections by name.
#pragma once

#include <elf.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace molvex {

/// The section of a packed executable that holds the payload, and nothing
/// else: the launcher's payload_image.S puts its placeholder into
/// .lrodata.molvex_payload, which the linker places in the output section
/// .lrodata, and molvex-pack puts the payload there.
inline constexpr std::string_view PAYLOAD_SECTION = ".lrodata";

/// One section header and its name.
struct ElfSection {
    std::string name;
    Elf64_Shdr header;
};

/// The headers of a little-endian ELF64 image. Every header, offset and size
/// is checked against the image's extent on reading; a damaged image fails
/// with a message, it is never read out of bounds.
struct ElfHeaders {
    Elf64_Ehdr file_header;
    std::vector<Elf64_Phdr> segments;
    /// All section headers, the null one at index 0 included.
    std::vector<ElfSection> sections;

    /// The section called `name`, or nullptr.
    const ElfSection* section(std::string_view name) const;
};

/// True if `image` starts with the ELF magic bytes.
bool is_elf_image(std::span<const unsigned char> image);

/// The number of bytes that the little-endian ELF64 `image` must have for
/// what its headers describe: its program header table, the file bytes of
/// every loadable segment (loaded_file_size of image_layout.hpp) and its
/// section header table. A table that `image` holds only in part still
/// counts with the extent that the file header gives it. 0 when `image`
/// has no whole ELF64 file header to tell; UINT64_MAX when an end
/// overflows, which only damaged headers give.
std::uint64_t elf_needed_size(std::span<const unsigned char> image);

/// Fails if the ELF64 `image`, the file at `path`, is shorter than
/// elf_needed_size() says, with a message that names the file and both
/// sizes. Passes anything that is no ELF64 image, or whose headers are
/// too damaged to tell a size: the readers above refuse those.
bool check_elf_complete(std::span<const unsigned char> image, const std::filesystem::path& path,
                        std::string* err);

/// Reads the file header, the program headers and the section headers of
/// `image`; the section header table and its name table must be there.
bool read_elf_headers(std::span<const unsigned char> image, ElfHeaders* headers, std::string* err);

/// The bytes of `section` in `image`, checked to lie inside it; a section
/// that occupies no file space (SHT_NOBITS) has none and fails.
bool section_bytes(std::span<const unsigned char> image, const ElfSection& section,
                   std::span<const unsigned char>* contents, std::string* err);

/// Finds the section called `name` in the little-endian ELF64 `image` and
/// sets `contents` to its bytes. Only the section headers are used, so a
/// stripped executable (no symbol table) is fine.
bool find_elf_section(std::span<const unsigned char> image, std::string_view name,
                      std::span<const unsigned char>* contents, std::string* err);

}  // namespace molvex
