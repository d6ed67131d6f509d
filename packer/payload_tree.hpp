// Gathering the entries of a payload (TreeEntry, tree_files.hpp) from a
// directory tree.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "extraction_limits.hpp"
#include "tree_files.hpp"

namespace molvex {

/// How reading a tree ended.
enum class TreeStatus {
    ok,
    /// The tree cannot be packed: the message names what and why.
    bad_input,
    /// Something that the scan had just found was another thing when it was
    /// opened (changed_message()).
    changed,
};

/// Reads every regular file and symbolic link below `root`, sorted by the
/// bytes of their names. Symbolic links are recorded, never followed, also
/// when they point at directories; hard links are read as the separate files
/// they appear to be. Each folder is opened from the one above it (without
/// following a link), and each file's identity is kept for the copy.
/// Fails, naming the path, on anything that cannot be
/// carried: a fifo, socket or device, a name or link target of NAME_CAPACITY
/// bytes or more, a directory or file that cannot be read.
///
/// Appends to `warnings`, in the order of the paths they concern, what is
/// carried differently from how it stands on disk or will work differently
/// where it is unpacked: directories without entries (the payload has no
/// way to hold them), names too long to be placed below an extraction
/// directory of `directory_length` bytes, and symbolic links whose target
/// is absolute or climbs out of the tree (judged by the target's text), as
/// they point to whatever the target machine has there.
TreeStatus read_tree(const std::filesystem::path& root, std::vector<TreeEntry>* entries,
                     std::vector<std::string>* warnings, std::string* err,
                     std::size_t directory_length = TYPICAL_EXTRACTION_DIRECTORY_LENGTH);

/// Moves the main program to the front of `entries` (sorted as read_tree
/// leaves them) and marks it executable. `main_name` is a path relative to
/// `root`; without it the main program is the only owner-executable regular
/// file directly in `root`.
bool place_main_program(const std::filesystem::path& root, const std::optional<std::string>& main_name,
                        std::vector<TreeEntry>* entries, std::string* err);

/// Drops from `entries` the regular file that is `output`, if `output`
/// lies below `root`, and says so in `warnings`: packing a tree again into
/// a file inside it must not carry the previous output along (nor take it
/// for the main program).
void leave_out_output(const std::filesystem::path& root, const std::filesystem::path& output,
                      std::vector<TreeEntry>* entries, std::vector<std::string>* warnings);

/// Warns when `main` (reached as TreeFileOpener does) starts neither with the ELF magic nor with "#!": the
/// kernel would refuse to execute it when the packed file runs.
void check_main_program_format(const TreeEntry& main, std::vector<std::string>* warnings);

/// read_tree, leave_out_output for `output` if given, place_main_program and
/// check_main_program_format: the entries in payload order.
TreeStatus collect_payload_entries(const std::filesystem::path& root,
                                   const std::optional<std::string>& main_name,
                                   const std::optional<std::filesystem::path>& output,
                                   std::vector<TreeEntry>* entries, std::vector<std::string>* warnings,
                                   std::string* err);

}  // namespace molvex
