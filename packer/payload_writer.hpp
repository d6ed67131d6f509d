// Writing a payload in the launcher's byte format.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "file_writer.hpp"
#include "payload_reader.hpp"
#include "payload_tree.hpp"
#include "progress.hpp"

namespace molvex {

/// The size in bytes of the payload that write_payload makes of `entries`.
std::uint64_t payload_size(std::span<const TreeEntry> entries);

/// Writes the header, `entries` in the given order, the terminator and the
/// length field to `out` (leaving the last bytes buffered there). File data
/// is streamed from each entry's source, which must still hold exactly the
/// byte count that read_tree saw. `progress`, if given, counts the data
/// bytes as they are copied.
bool write_payload(std::span<const TreeEntry> entries, FileWriter* out, std::string* err,
                   Progress* progress = nullptr);

/// The entry list of a payload (payload_format.hpp): each entry as the
/// payload holds it but without its data, then the terminator.
std::vector<unsigned char> entry_list(std::span<const TreeEntry> entries);
std::vector<unsigned char> entry_list(std::span<const PayloadRecord> records);

/// write_payload into a new file at `path`, readable by its owner only.
bool write_payload_file(std::span<const TreeEntry> entries, const std::filesystem::path& path,
                        std::string* err, Progress* progress = nullptr);

}  // namespace molvex
