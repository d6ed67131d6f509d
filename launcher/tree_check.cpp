#include "tree_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "extraction_directory.hpp"
#include "launcher.hpp"
#include "messages.hpp"
#include "payload_cursor.hpp"
#include "run_end.hpp"
#include "signals.hpp"

namespace {

// The deepest folder checked by entry_matches since the last folder off
// its path: every level of it is known to be a directory of this user,
// not a link, and so is every folder it lies in.
char checked_folder[NAME_CAPACITY];
std::size_t checked_folder_length = 0;

// This user, asked once per check rather than once per entry.
uid_t checking_uid = 0;
// A size field of the entry list, which no data follows.
std::uint64_t read_list_size() {
    if (bytes_left() < PAYLOAD_SIZE_FIELD) fail_damaged(MSG_PAYLOAD_TRUNCATED);
    std::uint64_t size = read_le64(window.cursor);
    window.cursor += PAYLOAD_SIZE_FIELD;
    return size;
}

bool owned_as(const struct stat& status, mode_t type) {
    return (status.st_mode & S_IFMT) == type && status.st_uid == checking_uid;
}

// The length of the longest run of whole levels that the folder
// entry_name[0, length) shares with checked_folder.
std::size_t checked_levels(std::size_t length) {
    std::size_t common = 0;
    for (std::size_t at = 0; at <= length && at <= checked_folder_length; ++at) {
        bool level_end = at == length || entry_name[at] == '/';
        if (level_end != (at == checked_folder_length || checked_folder[at] == '/')) break;
        if (level_end) {
            common = at;
            if (at == length || at == checked_folder_length) break;
        } else if (entry_name[at] != checked_folder[at]) {
            break;
        }
    }
    return common;
}

// True when every level of the folder entry_name[0, length) below dir_fd
// is a directory of this user, not a link. Levels checked before are not
// looked at again: the entry list goes back and forth between a folder and
// the folders it holds ("lib/a.so", "lib/python3/x.py", "lib/b.so").
bool folders_match(int dir_fd, std::size_t length) {
    std::size_t known = checked_levels(length);
    if (known == length) return true;
    char level[NAME_CAPACITY];
    struct stat status;
    for (std::size_t end = known + 1; end <= length; ++end) {
        if (end != length && entry_name[end] != '/') continue;
        std::memcpy(level, entry_name, end);
        level[end] = '\0';
        if (fstatat(dir_fd, level, &status, AT_SYMLINK_NOFOLLOW) != 0 || !owned_as(status, S_IFDIR))
            return false;
    }
    std::memcpy(checked_folder, entry_name, length);
    checked_folder_length = length;
    return true;
}

// Whether the entry whose name is in entry_name (name_length bytes, its
// flags read) stands below dir_fd as unpacking leaves it: the right kind,
// this user's, a file of the right size and execute bit, a link with the
// right target. Moves the cursor past the entry either way.
bool entry_matches(int dir_fd, std::size_t name_length, unsigned char flags, bool first) {
    bool link = (flags & ENTRY_FLAG_LINK) != 0;
    std::size_t folder_length = name_length;
    while (folder_length > 0 && entry_name[folder_length - 1] != '/') --folder_length;
    bool matches = entry_refusal(entry_name, name_length, false, 1) == nullptr &&
                   folders_match(dir_fd, folder_length > 0 ? folder_length - 1 : 0);
    struct stat status;
    matches = matches && fstatat(dir_fd, entry_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
              owned_as(status, link ? S_IFLNK : S_IFREG);
    if (matches && first) {
        struct stat folder;
        if (folder_length == 0) {
            matches = fstat(dir_fd, &folder) == 0;
        } else {
            entry_name[folder_length - 1] = '\0';
            matches = fstatat(dir_fd, entry_name, &folder, AT_SYMLINK_NOFOLLOW) == 0;
            entry_name[folder_length - 1] = '/';
        }
        if (matches) note_main_program_folder(folder);
    }
    // The name stays in target_path; entry_name takes the link's target.
    const char* name = target_path + directory_length + 1;
    if (link) {
        std::size_t target_length = read_string();
        if (!matches || static_cast<std::uint64_t>(status.st_size) != target_length) return false;
        char target[NAME_CAPACITY];
        return readlinkat(dir_fd, name, target, sizeof target) == static_cast<ssize_t>(target_length) &&
               std::memcmp(target, entry_name, target_length) == 0;
    }
    std::uint64_t size = read_list_size();
    bool executable = (flags & ENTRY_FLAG_EXECUTABLE) != 0;
    return matches && static_cast<std::uint64_t>(status.st_size) == size &&
           ((status.st_mode & S_IXUSR) != 0) == executable;
}

// Whether every entry of the entry list, which the window holds, stands
// below dir_fd as unpacking leaves it (entry_matches).
bool entry_list_matches(int dir_fd) {
    for (bool first = true;; first = false) {
        if (termination_requested) abandon_unpacking();
        std::size_t name_length = read_string();
        if (name_length == 0) return true;
        form_target_path(name_length);
        if (first) std::memcpy(main_program_path, target_path, sizeof target_path);
        if (!entry_matches(dir_fd, name_length, read_flags(), first)) return false;
    }
}

}  // namespace

bool payload_matches_tree(int dir_fd) {
    start_target_paths();
    checked_folder_length = 0;
    checking_uid = geteuid();
    // The entry list behind the payload holds what the check needs on a
    // few pages, where the payload's own entries lie a page or more apart.
    // molvex-pack leaves it out only for a payload it cannot read whole,
    // which cannot be unpacked either.
    if (entry_list_size() == 0) return false;
    // The list is read through the payload's window, which goes back to
    // where it was afterwards: an unpacking may follow.
    const PayloadWindow payload_window = window;
    const bool was_on_payload = window_on_payload;
    window_on_payload = false;
    window.cursor = payload_begin() + payload_size();
    window.limit = window.cursor + entry_list_size();
    bool matches = entry_list_matches(dir_fd);
    window = payload_window;
    window_on_payload = was_on_payload;
    return matches;
}
