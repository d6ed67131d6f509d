#include "payload_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <tuple>

#include "error_text.hpp"
#include "payload_format.hpp"

namespace fs = std::filesystem;

namespace molvex {

namespace {

const char* kind_of_special_file(mode_t mode) {
    if (S_ISFIFO(mode)) return "a fifo";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "of an unknown file type";
}

bool check_name_length(const std::string& text, const char* what, const fs::path& path, std::string* err) {
    if (text.size() < NAME_CAPACITY) return true;
    *err = quote_path(path) + ": its " + what + " is " + std::to_string(text.size()) +
           " bytes long; a payload holds at most " + std::to_string(NAME_CAPACITY - 1);
    return false;
}

// Opening the file proves now, while the tree is read, that its data can be
// read later; a failure is then a fault of the input, not of the output.
// The identity comes from the open file: it is the one that the copy must
// find again. `seen` is what fstatat said a moment earlier.
TreeStatus open_listed_file(int dir_fd, const char* base, const fs::path& path, const struct stat& seen,
                            struct stat* opened, std::string* err) {
    UniqueFd fd(::openat(dir_fd, base, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
        const int error = errno;
        if (means_changed(error)) {
            *err = changed_message(path, had_size(static_cast<std::uint64_t>(seen.st_size)));
            return TreeStatus::changed;
        }
        *err = with_errno("cannot read " + quote_path(path), error);
        return TreeStatus::bad_input;
    }
    if (::fstat(fd.get(), opened) != 0) {
        *err = with_errno("cannot examine " + quote_path(path), errno);
        return TreeStatus::bad_input;
    }
    if (!S_ISREG(opened->st_mode) || opened->st_dev != seen.st_dev || opened->st_ino != seen.st_ino) {
        *err = changed_message(path, had_size(static_cast<std::uint64_t>(seen.st_size)));
        return TreeStatus::changed;
    }
    return TreeStatus::ok;
}

// The link's text, read into room for one byte more than fstatat said it
// has, so that a link replaced meanwhile by a longer one is noticed.
TreeStatus read_link(int dir_fd, const char* base, const fs::path& path, const struct stat& seen,
                     std::string* target, std::string* err) {
    std::string text(static_cast<std::size_t>(seen.st_size) + 1, '\0');
    const ssize_t length = ::readlinkat(dir_fd, base, text.data(), text.size());
    if (length < 0) {
        const int error = errno;
        if (error == EINVAL || means_changed(error)) {
            *err = changed_message(path, "it was a symbolic link");
            return TreeStatus::changed;
        }
        *err = with_errno("cannot read the symbolic link " + quote_path(path), error);
        return TreeStatus::bad_input;
    }
    if (static_cast<std::size_t>(length) != text.size() - 1) {
        *err = changed_message(path, "it was a symbolic link");
        return TreeStatus::changed;
    }
    text.pop_back();
    *target = std::move(text);
    return TreeStatus::ok;
}

// Whether the link `name`, a path relative to the tree's root, with the
// target `target` points outside the tree. Judged by the texts alone, as
// the target machine will read them: an absolute target does, and so does
// a relative one whose ".." components climb above the root from the
// link's own folder. What lies on the way on this disk does not count.
bool leads_out_of_tree(std::string_view name, std::string_view target) {
    if (target.starts_with('/')) return true;
    // The levels below the root of the folder reached so far; names are
    // joined by single slashes, so the link's folder has one per slash.
    auto depth = static_cast<std::size_t>(std::count(name.begin(), name.end(), '/'));
    while (!target.empty()) {
        const std::size_t slash = target.find('/');
        const std::string_view component = target.substr(0, slash);
        target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
        if (component.empty() || component == ".") continue;
        if (component != "..") {
            ++depth;
        } else if (depth == 0) {
            return true;
        } else {
            --depth;
        }
    }
    return false;
}

// A warning, with the path below the root that it concerns: warnings are
// given in the order of their paths.
struct Warning {
    std::string path;
    std::string text;
    bool operator<(const Warning& other) const {
        return std::tie(path, text) < std::tie(other.path, other.text);
    }
};

// What a walk carries along besides the entries.
struct WalkState {
    std::vector<TreeEntry>* entries;
    std::vector<Warning>* warnings;
    std::size_t longest_name;
    std::shared_ptr<const TreeRoot> root;
};

struct DirClose {
    void operator()(DIR* stream) const { ::closedir(stream); }
};

// Walks the folder open as `dir_fd` (taken over), named `dir` in messages.
// The listing and every entry are reached through that descriptor; the
// walk holds one descriptor per level.
TreeStatus walk(UniqueFd dir_fd, const fs::path& dir, const std::string& prefix, WalkState* state,
                std::string* err) {
    std::unique_ptr<DIR, DirClose> stream(::fdopendir(dir_fd.get()));
    if (!stream) {
        *err = with_errno("cannot read the directory " + quote_path(dir), errno);
        return TreeStatus::bad_input;
    }
    dir_fd.release();  // the stream owns it now
    const int fd = ::dirfd(stream.get());
    bool empty = true;
    for (;;) {
        errno = 0;
        const dirent* listed = ::readdir(stream.get());
        if (listed == nullptr) {
            if (errno != 0) {
                *err = with_errno("cannot read the directory " + quote_path(dir), errno);
                return TreeStatus::bad_input;
            }
            break;
        }
        const char* base = listed->d_name;
        if (std::strcmp(base, ".") == 0 || std::strcmp(base, "..") == 0) continue;
        empty = false;
        const fs::path path = dir / base;
        std::string name = prefix;
        if (!name.empty()) name += '/';
        name += base;

        struct stat st;
        if (::fstatat(fd, base, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            *err = with_errno("cannot examine " + quote_path(path), errno);
            return TreeStatus::bad_input;
        }
        if (S_ISDIR(st.st_mode)) {
            UniqueFd sub(::openat(fd, base, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.get() < 0) {
                const int error = errno;
                if (means_changed(error)) {
                    *err = changed_message(path, "it was a directory");
                    return TreeStatus::changed;
                }
                *err = with_errno("cannot read the directory " + quote_path(path), error);
                return TreeStatus::bad_input;
            }
            struct stat opened;
            if (::fstat(sub.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
                opened.st_ino != st.st_ino) {
                *err = changed_message(path, "it was a directory");
                return TreeStatus::changed;
            }
            if (TreeStatus status = walk(std::move(sub), path, name, state, err); status != TreeStatus::ok) {
                return status;
            }
            continue;
        }
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
            *err = quote_path(path) + " is " + kind_of_special_file(st.st_mode) +
                   "; only regular files, symbolic links and directories can be packed";
            return TreeStatus::bad_input;
        }
        if (!check_name_length(name, "name in the payload", path, err)) return TreeStatus::bad_input;
        if (name.size() > state->longest_name) {
            state->warnings->push_back(
                {name, quote_path(path) + ": its name in the payload is " + std::to_string(name.size()) +
                           " bytes long; below a typical extraction " +
                           "directory the launcher can place names of at most " +
                           std::to_string(state->longest_name) + " bytes, and it stops at this one"});
        }

        TreeEntry entry;
        entry.name = std::move(name);
        if (S_ISLNK(st.st_mode)) {
            entry.flags = ENTRY_FLAG_LINK;
            if (TreeStatus status = read_link(fd, base, path, st, &entry.link_target, err);
                status != TreeStatus::ok) {
                return status;
            }
            if (!check_name_length(entry.link_target, "link target", path, err)) return TreeStatus::bad_input;
            if (leads_out_of_tree(entry.name, entry.link_target)) {
                state->warnings->push_back({entry.name, in_quotes(entry.name) + " is a link to " +
                                                            in_quotes(entry.link_target) +
                                                            ", outside the tree; it will point there on the "
                                                            "target machine"});
            }
        } else {
            struct stat opened;
            if (TreeStatus status = open_listed_file(fd, base, path, st, &opened, err);
                status != TreeStatus::ok) {
                return status;
            }
            entry.flags = (opened.st_mode & S_IXUSR) ? ENTRY_FLAG_EXECUTABLE : 0;
            entry.size = static_cast<std::uint64_t>(opened.st_size);
            entry.source = path;
            entry.identity = {opened.st_dev, opened.st_ino};
            entry.root = state->root;
        }
        state->entries->push_back(std::move(entry));
    }
    // The launcher makes directories only for the entries below them.
    if (empty && !prefix.empty()) {
        state->warnings->push_back({prefix, quote_path(dir) + " is an empty directory; it is not carried"});
    }
    return TreeStatus::ok;
}

// Says why `main_name`, which matches no regular file found by read_tree, is
// not a usable main program.
std::string explain_missing_main(const fs::path& root, const std::string& main_name,
                                 const std::string& normal) {
    fs::path path = root / main_name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        return with_errno("main program " + quote_path(path), errno);
    }
    if (S_ISDIR(st.st_mode)) {
        return "main program " + quote_path(path) + " is a directory, not a regular file";
    }
    if (S_ISLNK(st.st_mode)) {
        return "main program " + quote_path(path) + " is a symbolic link, not a regular file";
    }
    return "main program " + quote_path(path) + " is not a regular file inside " + quote_path(root) +
           " (a directory on the way to '" + normal + "' is a symbolic link)";
}

}  // namespace

TreeStatus read_tree(const fs::path& root, std::vector<TreeEntry>* entries,
                     std::vector<std::string>* warnings, std::string* err, std::size_t directory_length) {
    std::error_code ec;
    fs::file_status status = fs::status(root, ec);
    if (ec || !fs::exists(status)) {
        *err = "the directory " + quote_path(root) + " does not exist";
        if (ec && ec != std::errc::no_such_file_or_directory) {
            *err = "cannot examine " + quote_path(root) + ": " + ec.message();
        }
        return TreeStatus::bad_input;
    }
    if (!fs::is_directory(status)) {
        *err = quote_path(root) + " is not a directory";
        return TreeStatus::bad_input;
    }
    // The root is the one level opened by its path, links and all: the
    // user named it. Everything below is reached from this descriptor.
    UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_fd.get() < 0) {
        *err = with_errno("cannot read the directory " + quote_path(root), errno);
        return TreeStatus::bad_input;
    }
    UniqueFd listing(::fcntl(root_fd.get(), F_DUPFD_CLOEXEC, 0));
    if (listing.get() < 0) {
        *err = with_errno("cannot read the directory " + quote_path(root), errno);
        return TreeStatus::bad_input;
    }
    std::vector<TreeEntry> found;
    std::vector<Warning> found_warnings;
    WalkState state{&found, &found_warnings, longest_placeable_name(directory_length),
                    std::make_shared<const TreeRoot>(std::move(root_fd), root)};
    if (TreeStatus walked = walk(std::move(listing), root, "", &state, err); walked != TreeStatus::ok) {
        return walked;
    }
    std::sort(found.begin(), found.end(),
              [](const TreeEntry& a, const TreeEntry& b) { return a.name < b.name; });
    // Directory order differs between file systems; messages should not.
    std::sort(found_warnings.begin(), found_warnings.end());
    *entries = std::move(found);
    for (Warning& warning : found_warnings) warnings->push_back(std::move(warning.text));
    return TreeStatus::ok;
}

bool place_main_program(const fs::path& root, const std::optional<std::string>& main_name,
                        std::vector<TreeEntry>* entries, std::string* err) {
    std::vector<TreeEntry>::iterator main;
    if (main_name) {
        fs::path requested(*main_name);
        std::string normal = requested.lexically_normal().generic_string();
        if (requested.empty() || requested.is_absolute() || normal == "." || normal == ".." ||
            normal.starts_with("../")) {
            *err = "main program '" + *main_name + "' must be a path relative to " + quote_path(root) +
                   " that stays inside it";
            return false;
        }
        main = std::find_if(entries->begin(), entries->end(),
                            [&](const TreeEntry& e) { return e.name == normal; });
        if (main == entries->end() || main->is_link()) {
            *err = explain_missing_main(root, *main_name, normal);
            return false;
        }
    } else {
        std::vector<std::vector<TreeEntry>::iterator> candidates;
        for (auto it = entries->begin(); it != entries->end(); ++it) {
            if (!it->is_link() && (it->flags & ENTRY_FLAG_EXECUTABLE) &&
                it->name.find('/') == std::string::npos) {
                candidates.push_back(it);
            }
        }
        if (candidates.empty()) {
            *err = "no main program: no regular file directly in " + quote_path(root) +
                   " is executable; name one with --main";
            return false;
        }
        if (candidates.size() > 1) {
            *err = "several executable files directly in " + quote_path(root) + " could be the main program:";
            for (const auto& candidate : candidates) *err += " '" + candidate->name + "'";
            *err += "; choose one with --main";
            return false;
        }
        main = candidates.front();
    }
    // The launcher runs the first entry, so its owner must be able to
    // execute it whatever its mode on disk.
    main->flags |= ENTRY_FLAG_EXECUTABLE;
    std::rotate(entries->begin(), main, main + 1);
    return true;
}

void leave_out_output(const fs::path& root, const fs::path& output, std::vector<TreeEntry>* entries,
                      std::vector<std::string>* warnings) {
    std::error_code ec;
    fs::path canonical_root = fs::weakly_canonical(root, ec);
    if (ec) return;
    fs::path canonical_output = fs::weakly_canonical(output, ec);
    if (ec) return;
    fs::path inside = canonical_output.lexically_relative(canonical_root);
    if (inside.empty() || inside == "." || *inside.begin() == "..") return;
    std::string name = inside.generic_string();
    auto found = std::find_if(entries->begin(), entries->end(),
                              [&](const TreeEntry& entry) { return entry.name == name && !entry.is_link(); });
    if (found == entries->end()) return;
    warnings->push_back("the output " + quote_path(output) + " lies inside " + quote_path(root) +
                        "; the file there now is left out of the payload");
    entries->erase(found);
}

void check_main_program_format(const TreeEntry& main, std::vector<std::string>* warnings) {
    unsigned char start[4] = {};
    TreeFileOpener opener;
    UniqueFd fd;
    std::string problem;
    if (!opener.open(main, &fd, &problem)) return;  // the payload's writing names the problem
    const ssize_t got = ::read(fd.get(), start, sizeof start);
    if (got < 0) return;
    bool elf = got == 4 && std::memcmp(start,
                                       "\x7f"
                                       "ELF",
                                       4) == 0;
    bool script = got >= 2 && start[0] == '#' && start[1] == '!';
    if (!elf && !script) {
        warnings->push_back(
            "the main program " + quote_path(main.source) +
            " is neither an ELF executable nor a script that starts with \"#!\"; it will not run");
    }
}

TreeStatus collect_payload_entries(const fs::path& root, const std::optional<std::string>& main_name,
                                   const std::optional<fs::path>& output, std::vector<TreeEntry>* entries,
                                   std::vector<std::string>* warnings, std::string* err) {
    if (TreeStatus status = read_tree(root, entries, warnings, err); status != TreeStatus::ok) return status;
    if (output) leave_out_output(root, *output, entries, warnings);
    if (!place_main_program(root, main_name, entries, err)) return TreeStatus::bad_input;
    check_main_program_format(entries->front(), warnings);
    return TreeStatus::ok;
}

}  // namespace molvex
