// The entries of a tree to pack (TreeEntry), and reaching their files
// through descriptors. Every level is opened from the one above it,
// starting at the tree's root, and never through a whole path: a folder of
// the tree that someone else may write could be swapped for a symbolic link
// between the scan and the copy, and a path would then lead wherever the
// link points.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "unique_fd.hpp"

namespace molvex {

/// The root directory of a tree, open for as long as entries read from it
/// live; `path` names it in messages.
class TreeRoot {
public:
    TreeRoot(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    int fd() const { return fd_.get(); }
    const std::filesystem::path& path() const { return path_; }

private:
    UniqueFd fd_;
    std::filesystem::path path_;
};

/// Which regular file the scan saw: the copy must find the same one.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};

/// One entry as the packer found it on disk, before anything is written.
struct TreeEntry {
    /// Path relative to the tree's root, components joined by '/'.
    std::string name;
    /// ENTRY_FLAG_LINK for a symbolic link, ENTRY_FLAG_EXECUTABLE for a file
    /// that its owner may execute (and for the main program).
    unsigned char flags = 0;
    /// Files: the byte count seen while reading the tree.
    std::uint64_t size = 0;
    /// Links: the link's content, verbatim.
    std::string link_target;
    /// Files: the path that messages name the file by.
    std::filesystem::path source;
    /// Files: the file that the scan saw, and the root that its name is
    /// opened from again when the payload is written (TreeFileOpener).
    FileIdentity identity;
    std::shared_ptr<const TreeRoot> root;

    bool is_link() const;
};

/// The packer's one message for something found otherwise than the scan
/// saw it: `path` and what it was then, such as "it had 12 bytes".
std::string changed_message(const std::filesystem::path& path, std::string_view seen);

/// What the scan saw of a regular file of `size` bytes, as changed_message
/// gives it.
std::string had_size(std::uint64_t size);

/// Whether `error`, from opening a name that the scan has just found or
/// found earlier, says that the name now leads to something else: a link, a
/// file where a folder was, or nothing.
bool means_changed(int error);

/// Opens the regular files of a scanned tree again for their data. The
/// folders on the way to the last file stay open, so that files read in
/// payload order cost about one open each.
class TreeFileOpener {
public:
    /// Opens `entry`'s file for reading. Fails with changed_message() unless
    /// it is the file that the scan listed (device, inode, a regular file,
    /// the same size), also when a folder on its way is no longer one.
    bool open(const TreeEntry& entry, UniqueFd* file, std::string* err);

private:
    const TreeRoot* root_ = nullptr;
    // The folders open now, from below the root down, and their names.
    std::vector<std::string> names_;
    std::vector<UniqueFd> folders_;
};

}  // namespace molvex
