// Writing a payload in the launcher's byte format.
#pragma once

#include <span>
#include <string>

#include "payload_tree.hpp"
#include "progress.hpp"

namespace molvex {

/// Writes the header, `entries` in the given order, the terminator and the
/// length field to `fd`; `out_name` names the output in messages. File data
/// is streamed from each entry's source, which must still hold exactly the
/// byte count that read_tree saw. `progress`, if given, counts the data
/// bytes as they are copied.
bool write_payload(std::span<const TreeEntry> entries, int fd, const std::string& out_name, std::string* err,
                   Progress* progress = nullptr);

/// write_payload into a new file at `path`, readable by its owner only.
bool write_payload_file(std::span<const TreeEntry> entries, const std::filesystem::path& path,
                        std::string* err, Progress* progress = nullptr);

}  // namespace molvex
