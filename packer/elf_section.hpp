// Finding a section in an ELF64 image through its section headers.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace molvex {

/// The section of the packed launcher that holds the payload, and nothing
/// else: payload_image.S puts the payload bytes into .lrodata.molvex_payload,
/// which the linker places in the output section .lrodata.
inline constexpr std::string_view PAYLOAD_SECTION = ".lrodata";

/// True if `image` starts with the ELF magic bytes.
bool is_elf_image(std::span<const unsigned char> image);

/// Finds the section called `name` in the little-endian ELF64 `image` and
/// sets `contents` to its bytes. Every header, offset and size is checked
/// against the image's extent; a damaged image fails with a message, it is
/// never read out of bounds. Only the section headers are used, so a
/// stripped executable (no symbol table) is fine.
bool find_elf_section(std::span<const unsigned char> image, std::string_view name,
                      std::span<const unsigned char>* contents, std::string* err);

}  // namespace molvex
