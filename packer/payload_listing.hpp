// Reading a packed executable or a payload file without running it: where
// its payload lies, its record, and its listing lines. inspection.hpp puts
// them together for --list, --info and --verify.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "image_record.hpp"
#include "mapped_file.hpp"
#include "payload_compression.hpp"
#include "payload_reader.hpp"

namespace molvex {

/// The payload inside `file`: the section .lrodata when `file` is an ELF
/// image, the whole of it when it starts with the payload header.
bool locate_payload(std::span<const unsigned char> file, std::span<const unsigned char>* payload,
                    std::string* err);

/// Maps the file at `path` into `file` and finds its payload there as
/// locate_payload() does. A packed executable that is shorter than its
/// headers say is refused first as incomplete (check_elf_complete), rather
/// than for the first thing that its missing bytes would have held.
/// Messages name `path`.
bool open_payload_file(const std::filesystem::path& path, MappedFile* file,
                       std::span<const unsigned char>* payload, std::string* err);

/// The settings in the record of the packed executable `image`.
bool read_image_settings(std::span<const unsigned char> image, RecordSettings* settings, std::string* err);

/// The listing line of `record` (LISTING_FILE or LISTING_LINK), without a
/// newline: kind, flags, size and name separated by tabs, and for a link
/// " -> " and the target, e.g.
///   file  0x01  2048  bin/app
///   link  0x02  -     lib/libx.so -> libx.so.1
/// Names and targets are made printable (see printable()).
std::string listing_line(const PayloadRecord& record);

/// Checks that --list finds a payload of `payload_size` bytes in
/// `executable`, so that what the packer makes can always be inspected.
bool verify_packed_payload(const std::filesystem::path& executable, std::uint64_t payload_size,
                           std::string* err);

}  // namespace molvex
