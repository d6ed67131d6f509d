/*
 * Opens scanned files again and refuses any that is no longer the one recorded.
 * TreeFileOpener::open splits the entry's name at its slashes, goes down folder by folder with
 * openat, then compares the opened file's status with the entry. Folder descriptors outlive the
 * call, so the next entry opens only the folders where its way parts from the last one. names_ and
 * folders_ run in step, one name per open descriptor.
 */
#include "tree_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "error_text.hpp"
#include "payload_format.hpp"

namespace molvex {

bool TreeEntry::is_link() const { return (flags & ENTRY_FLAG_LINK) != 0; }

std::string changed_message(const std::filesystem::path& path, std::string_view seen) {
    return quote_path(path) + " changed while it was being packed (" + std::string(seen) + ")";
}

std::string had_size(std::uint64_t size) { return "it had " + readable_size(size); }

bool means_changed(int error) {
    // ELOOP: a symbolic link under O_NOFOLLOW; ENOTDIR: something else where
    // a folder was (or a link, under O_DIRECTORY); ENXIO: a socket where a
    // file was.
    return error == ELOOP || error == ENOTDIR || error == ENOENT || error == ENXIO;
}

bool TreeFileOpener::open(const TreeEntry& entry, UniqueFd* file, std::string* err) {
    auto fail = [&](int error) {
        *err = means_changed(error) ? changed_message(entry.source, had_size(entry.size))
                                    : with_errno("cannot read " + quote_path(entry.source), error);
        return false;
    };
    if (root_ != entry.root.get()) {
        root_ = entry.root.get();
        // Names alone do not tell trees apart: a kept descriptor would match the same folder name
        // under the new root.
        names_.clear();
        folders_.clear();
    }
    std::vector<std::string_view> way;
    std::string_view rest = entry.name;
    for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos;
         rest.remove_prefix(slash + 1)) {
        way.push_back(rest.substr(0, slash));
    }
    // After a/b/x, the entry a/c/y gives 1: a stays open, b is closed and only c is opened.
    std::size_t kept = 0;
    while (kept < names_.size() && kept < way.size() && names_[kept] == way[kept]) ++kept;
    names_.resize(kept);
    folders_.erase(folders_.begin() + static_cast<std::ptrdiff_t>(kept), folders_.end());
    for (std::size_t level = kept; level < way.size(); ++level) {
        const int above = level == 0 ? root_->fd() : folders_[level - 1].get();
        names_.emplace_back(way[level]);
        UniqueFd folder(
            ::openat(above, names_.back().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.get() < 0) {
            const int error = errno;
            // Drops the name that got no descriptor, so that both lists have equal length for the
            // next call.
            names_.pop_back();
            return fail(error);
        }
        folders_.push_back(std::move(folder));
    }
    const int above = way.empty() ? root_->fd() : folders_.back().get();
    // O_NONBLOCK: a fifo put in the file's place must not hang the open.
    file->reset(::openat(above, std::string(rest).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file->get() < 0) return fail(errno);
    struct stat st;
    if (::fstat(file->get(), &st) != 0) {
        *err = with_errno("cannot examine " + quote_path(entry.source), errno);
        return false;
    }
    // Compared through the open descriptor rather than the name, so the file examined is the one
    // the caller reads.
    if (!S_ISREG(st.st_mode) || st.st_dev != entry.identity.device || st.st_ino != entry.identity.inode ||
        static_cast<std::uint64_t>(st.st_size) != entry.size) {
        *err = changed_message(entry.source, had_size(entry.size));
        return false;
    }
    return true;
}

}  // namespace molvex
