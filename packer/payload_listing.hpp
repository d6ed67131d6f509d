// Inspecting a packed executable or a payload file without running it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>

#include "image_record.hpp"
#include "mapped_file.hpp"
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

/// The listing line of `record`, without a newline: kind, flags, size and
/// name separated by tabs, and for a link " -> " and the target, e.g.
///   file  0x01  2048  bin/app
///   link  0x02  -     lib/libx.so -> libx.so.1
/// Names and targets are made printable (see printable()).
std::string listing_line(const PayloadRecord& record);

/// Writes one listing line per entry of the payload in `path` to `out`, in
/// payload order, after settings_line() and stop_settings_line() for a
/// packed executable (whose damaged record is an error). A damaged payload is listed up to the damage and then
/// fails with a message naming the path, the offset and the problem.
bool list_payload(const std::filesystem::path& path, std::FILE* out, std::string* err);

/// Checks that --list finds a payload of `payload_size` bytes in
/// `executable`, so that what the packer makes can always be inspected.
bool verify_packed_payload(const std::filesystem::path& executable, std::uint64_t payload_size,
                           std::string* err);

}  // namespace molvex
