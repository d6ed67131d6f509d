// Unpacking a payload the way the launcher does, without running anything.
#pragma once

#include <filesystem>
#include <span>
#include <string>

namespace molvex {

enum class ExtractStatus {
    ok,
    /// The input is at fault: not a payload, a damaged one, a name that would
    /// leave the directory, entries that contradict each other, something
    /// in an entry's way that the unpacking did not make, a directory that
    /// is not empty or that others could change.
    bad_input,
    /// The input is fine but the unpacking could not be done: no room, no
    /// permission, a failed write.
    failed,
};

/// Unpacks `payload` into the directory open as `dir_fd`, which names
/// `dir_name` in messages, in payload order, as the launcher does:
/// directories are made as entries need them with mode 0700 whatever the
/// umask, files with 0666 less the umask; a file marked executable gets
/// execute permission for its owner, and for group and others where they
/// may read it; a link gets its target verbatim; a later entry of the same
/// name replaces the file or link that an earlier one made. Files are
/// created anew, never opened over what stands at their name
/// (unpack_rules.hpp). Every entry is placed by the placement that the
/// launcher's unpackers share too (entry_placement.hpp).
///
/// Like the launcher, it refuses what would put anything outside the
/// directory: an absolute name, a ".." component (entry_refusal), a name
/// whose way leads through a symbolic link that an earlier entry made; and,
/// as the file's own EXTRACT does, whatever stands at an entry's name or on
/// its way that this unpacking did not make (a link, a FIFO, a file), which
/// in the launcher's new extraction directory nothing can. Names are all
/// checked before anything is written; a refusal during the unpacking leaves
/// what was unpacked before.
ExtractStatus extract_payload_into(std::span<const unsigned char> payload, int dir_fd,
                                   const std::filesystem::path& dir_name, std::string* err);

/// Unpacks the payload of `file`, a packed executable or a payload file,
/// into `dir`: a directory that does not exist yet and is then made with
/// mode 0700 (its parent must exist), or an empty one that only this user
/// can change (private_folder_problem of unpack_rules.hpp), not reached
/// through a link in its last component. An existing directory keeps its
/// mode.
ExtractStatus extract_payload_file(const std::filesystem::path& file, const std::filesystem::path& dir,
                                   std::string* err);

}  // namespace molvex
