#include "payload_extract.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "elf_section.hpp"
#include "error_text.hpp"
#include "interrupt.hpp"
#include "mapped_file.hpp"
#include "payload_format.hpp"
#include "payload_listing.hpp"
#include "payload_reader.hpp"
#include "unique_fd.hpp"
#include "unpack_rules.hpp"

namespace fs = std::filesystem;

namespace molvex {

namespace {

constexpr std::size_t WRITE_CHUNK = 1 << 20;

// The components of `name` that lead somewhere: "" (from "//") and "."
// stay where they are, as they do in the launcher's path.
std::vector<std::string_view> components(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = name.find('/', start);
        std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

// Why `record` cannot be unpacked below the directory; empty if it can.
// The rule is the launcher's own (payload_format.hpp).
std::string refusal_of(const PayloadRecord& record) {
    const char* why = entry_refusal(record.name.data(), record.name.size(), record.is_link(),
                                    record.link_target.size());
    return why == nullptr ? std::string() : std::string(why);
}

// Nothing is written for a payload that names a place outside.
ExtractStatus check_name(const PayloadRecord& record, const fs::path& dir_name, std::string* err) {
    std::string why = refusal_of(record);
    if (!why.empty()) {
        *err = "entry '" + printable(record.name) + "' cannot be unpacked into " + quote_path(dir_name) + ": " + why;
        return ExtractStatus::bad_input;
    }
    return ExtractStatus::ok;
}

class Extractor {
public:
    Extractor(int root_fd, const fs::path& root_name) : root_fd_(root_fd), root_name_(root_name) {}

    /// Unpacks the entry that `parser` gave last, its data read through it.
    ExtractStatus unpack(const PayloadRecord& record, PayloadParser* parser, std::string* err) {
        parser_ = parser;
        return unpack(record, err);
    }

private:
    std::string shown(std::string_view relative) const {
        return quote_path(root_name_ / printable(relative));
    }

    ExtractStatus fail(ExtractStatus status, std::string message, std::string* err) {
        *err = std::move(message);
        return status;
    }

    ExtractStatus fail_errno(std::string_view relative, const char* what, int error, std::string* err) {
        if (pending_interrupt()) return fail(ExtractStatus::failed, "interrupted", err);
        // The entries themselves, not the disk, are at fault when an earlier
        // entry stands where a later one must go.
        bool contradiction = error == EEXIST || error == EISDIR || error == ENOTDIR;
        return fail(contradiction ? ExtractStatus::bad_input : ExtractStatus::failed,
                    with_errno(std::string("cannot ") + what + " " + shown(relative), error), err);
    }

    // What the unpacking made at entries' names (files and links), by
    // device and inode: a later entry of the same name may replace it; what
    // else stands at a name, or on an entry's way, came from elsewhere. A
    // replaced one is forgotten, since its inode number may come back.
    using Identity = std::pair<dev_t, ino_t>;
    static Identity identity(const struct stat& st) { return {st.st_dev, st.st_ino}; }
    bool was_made(const struct stat& st) const { return made_.count(identity(st)) != 0; }

    // Where `base` in dir_fd, at `relative` (the entry's name up to there),
    // could not be made or entered (`error`): what stands there and was not
    // made by this unpacking is named, as is a link that an earlier entry
    // made, since going through it could lead anywhere; otherwise the
    // system's text tells why.
    ExtractStatus refuse_found(std::string_view name, int dir_fd, const std::string& base,
                               std::string_view relative, const char* what, int error, std::string* err) {
        struct stat found;
        if (::fstatat(dir_fd, base.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(found.st_mode)) {
            if (!was_made(found)) {
                return fail(ExtractStatus::bad_input,
                            "entry '" + printable(name) + "' cannot be unpacked: " + shown(relative) + " is " +
                                found_kind(found.st_mode) + " " + FOUND_NOT_MADE_HERE,
                            err);
            }
            if (S_ISLNK(found.st_mode)) {
                return fail(ExtractStatus::bad_input,
                            "entry '" + printable(name) + "' would be written through the symbolic link " +
                                shown(relative) + " that an earlier entry made",
                            err);
            }
        }
        return fail_errno(relative, what, error, err);
    }

    // Removes what an earlier entry made at base, for the entry that
    // replaces it: a file, or for a link entry also a link (a file written
    // over a link would be written through it); *mode tells the mode it
    // had. False when something else stands there.
    bool remove_made(int dir_fd, const std::string& base, bool link_too, mode_t* mode) {
        struct stat found;
        if (::fstatat(dir_fd, base.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0 || !was_made(found)) return false;
        if (!S_ISREG(found.st_mode) && !(link_too && S_ISLNK(found.st_mode))) return false;
        if (::unlinkat(dir_fd, base.c_str(), 0) != 0) return false;
        made_.erase(identity(found));
        *mode = found.st_mode & 07777;
        return true;
    }

    ExtractStatus unpack(const PayloadRecord& record, std::string* err) {
        std::vector<std::string_view> parts = components(record.name);
        UniqueFd dir(::fcntl(root_fd_, F_DUPFD_CLOEXEC, 0));
        if (dir.get() < 0) return fail_errno("", "open", errno, err);
        std::string walked;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            std::string part(parts[i]);
            walked += (walked.empty() ? "" : "/") + part;
            int next = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0 && errno == ENOENT) {
                if (::mkdirat(dir.get(), part.c_str(), UNPACKED_DIRECTORY_MODE) != 0) {
                    return fail_errno(walked, "create the directory", errno, err);
                }
                next = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (next < 0) return refuse_found(record.name, dir.get(), part, walked, "enter the directory", errno, err);
            dir.reset(next);
        }
        std::string base(parts.back());
        struct stat st;
        if (record.is_link()) {
            const char* target = record.link_target.c_str();
            int made = ::symlinkat(target, dir.get(), base.c_str());
            mode_t replaced_mode = 0;
            if (made != 0 && errno == EEXIST && remove_made(dir.get(), base, true, &replaced_mode)) {
                made = ::symlinkat(target, dir.get(), base.c_str());
            }
            if (made != 0) return refuse_found(record.name, dir.get(), base, record.name, "create the link", errno, err);
            if (::fstatat(dir.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                return fail_errno(record.name, "examine", errno, err);
            }
            made_.insert(identity(st));
            return ExtractStatus::ok;
        }
        UniqueFd file(::openat(dir.get(), base.c_str(), UNPACKED_FILE_OPEN_FLAGS, UNPACKED_FILE_MODE));
        mode_t replaced_mode = 0;
        if (file.get() < 0 && errno == EEXIST && remove_made(dir.get(), base, false, &replaced_mode)) {
            file.reset(::openat(dir.get(), base.c_str(), UNPACKED_FILE_OPEN_FLAGS, UNPACKED_FILE_MODE));
            // The file rewritten keeps the mode that the earlier entry left,
            // as the launcher's truncating open keeps it.
            if (file.get() >= 0 && ::fchmod(file.get(), replaced_mode) != 0) {
                return fail_errno(record.name, "set the mode of", errno, err);
            }
        }
        if (file.get() < 0) {
            int error = errno;
            // A directory at the name: the file cannot go there, as opening
            // it for writing would say.
            if (error == EEXIST && ::fstatat(dir.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(st.st_mode)) {
                error = EISDIR;
            }
            return refuse_found(record.name, dir.get(), base, record.name, "create the file", error, err);
        }
        if (::fstat(file.get(), &st) != 0) return fail_errno(record.name, "examine", errno, err);
        made_.insert(identity(st));
        if (!write_data(file.get(), record, err)) return ExtractStatus::failed;
        if ((record.flags & ENTRY_FLAG_EXECUTABLE) && !make_executable(file.get(), record.name, err)) {
            return ExtractStatus::failed;
        }
        if (::close(file.release()) != 0) return fail_errno(record.name, "write", errno, err);
        return ExtractStatus::ok;
    }

    bool write_data(int fd, const PayloadRecord& record, std::string* err) {
        bool written = true;
        // Failures to write are told in `err`; the reading's own in read_err.
        auto write_piece = [&](std::span<const unsigned char> piece) {
            while (!piece.empty()) {
                if (pending_interrupt()) {
                    *err = "interrupted";
                    return written = false;
                }
                const std::size_t want = std::min(piece.size(), WRITE_CHUNK);
                ssize_t n = ::write(fd, piece.data(), want);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    fail_errno(record.name, "write", errno, err);
                    return written = false;
                }
                piece = piece.subspan(static_cast<std::size_t>(n));
            }
            return true;
        };
        std::string read_err;
        if (parser_->read_data(write_piece, &read_err)) return true;
        // The payload was read whole once already: a block that does not
        // decode now is a file changed since.
        if (written) *err = "damaged payload: " + read_err;
        return false;
    }

    // The launcher's rule, executable_mode of the payload format.
    bool make_executable(int fd, std::string_view name, std::string* err) {
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            fail_errno(name, "examine", errno, err);
            return false;
        }
        if (::fchmod(fd, executable_mode(st.st_mode)) != 0) {
            fail_errno(name, "set the mode of", errno, err);
            return false;
        }
        return true;
    }

    PayloadParser* parser_ = nullptr;
    int root_fd_;
    const fs::path& root_name_;
    std::set<Identity> made_;
};

// Opens `dir`, making it if it does not exist; an existing one must be an
// empty directory that only this user can change (unpack_rules.hpp), so
// that whatever stands below it later was made by the unpacking, or by the
// user's own processes meanwhile. Trailing slashes go first: they would make
// the open follow a link in the last component.
ExtractStatus open_target_directory(const fs::path& dir, UniqueFd* fd, std::string* err) {
    std::string path = dir.string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (::mkdir(path.c_str(), UNPACKED_DIRECTORY_MODE) != 0 && errno != EEXIST) {
        *err = with_errno("cannot create the directory " + quote_path(dir), errno);
        return ExtractStatus::failed;
    }
    fd->reset(::open(path.c_str(), UNPACK_FOLDER_OPEN_FLAGS));
    if (fd->get() < 0) {
        int error = errno;
        struct stat found;
        if (::lstat(path.c_str(), &found) == 0 && S_ISLNK(found.st_mode)) {
            *err = "cannot unpack into the directory " + quote_path(dir) + ": " + CACHE_REASON_LINK;
            return ExtractStatus::bad_input;
        }
        *err = with_errno("cannot open the directory " + quote_path(dir), error);
        return error == ENOTDIR ? ExtractStatus::bad_input : ExtractStatus::failed;
    }
    // Checked through the descriptor that the unpacking goes on with, so
    // that nobody can exchange the directory between the check and the use.
    struct stat status;
    if (::fstat(fd->get(), &status) != 0) {
        *err = with_errno("cannot examine the directory " + quote_path(dir), errno);
        return ExtractStatus::failed;
    }
    if (const char* problem = private_folder_problem(status, ::geteuid())) {
        *err = "cannot unpack into the directory " + quote_path(dir) + ": " + problem;
        return ExtractStatus::bad_input;
    }
    UniqueFd listing(::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0));
    DIR* stream = listing.get() >= 0 ? ::fdopendir(listing.get()) : nullptr;
    if (!stream) {
        *err = with_errno("cannot read the directory " + quote_path(dir), errno);
        return ExtractStatus::failed;
    }
    listing.release();  // the stream owns it now
    bool empty = true;
    while (const dirent* entry = ::readdir(stream)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(stream);
    if (!empty) {
        *err = quote_path(dir) + " is not empty; --extract unpacks only into an empty or a new directory";
        return ExtractStatus::bad_input;
    }
    return ExtractStatus::ok;
}

// Reads the payload through, checking its shape and every name before
// anything is written, then again, unpacking each entry.
ExtractStatus extract_stream(std::span<const unsigned char> stored, std::uint32_t encoding, const fs::path& name,
                             const fs::path& dir, int dir_fd, std::string* err) {
    std::string refusal;
    {
        StreamReader stream;
        if (!stream.open(stored, encoding, err)) {
            *err = quote_path(name) + ": damaged compressed payload: " + *err;
            return ExtractStatus::bad_input;
        }
        PayloadParser parser(&stream);
        PayloadRecord record;
        for (bool ended = false; !ended;) {
            if (!parser.next(&record, &ended, err)) {
                *err = (name.empty() ? "" : quote_path(name) + ": ") +
                       (parser.stream_damaged() ? "damaged compressed payload: " : "damaged payload: ") + *err;
                return ExtractStatus::bad_input;
            }
            if (!ended && refusal.empty()) check_name(record, dir, &refusal);
        }
    }
    if (!refusal.empty()) {
        *err = refusal;
        return ExtractStatus::bad_input;
    }
    UniqueFd opened;
    if (dir_fd < 0) {
        if (ExtractStatus status = open_target_directory(dir, &opened, err); status != ExtractStatus::ok) return status;
        dir_fd = opened.get();
    }
    StreamReader stream;
    if (!stream.open(stored, encoding, err)) return ExtractStatus::bad_input;
    PayloadParser parser(&stream);
    Extractor extractor(dir_fd, dir);
    PayloadRecord record;
    for (bool ended = false;;) {
        if (!parser.next(&record, &ended, err)) {
            *err = "damaged payload: " + *err;
            return ExtractStatus::bad_input;
        }
        if (ended) return ExtractStatus::ok;
        if (ExtractStatus status = extractor.unpack(record, &parser, err); status != ExtractStatus::ok) return status;
    }
}

}  // namespace

ExtractStatus extract_payload_into(std::span<const unsigned char> payload, int dir_fd,
                                   const fs::path& dir_name, std::string* err) {
    return extract_stream(payload, MOLVEX_ENCODING_STORED, fs::path(), dir_name, dir_fd, err);
}

ExtractStatus extract_payload_file(const fs::path& file, const fs::path& dir, std::string* err) {
    MappedFile mapped;
    std::span<const unsigned char> stored;
    if (!open_payload_file(file, &mapped, &stored, err)) return ExtractStatus::bad_input;
    RecordSettings settings;
    if (is_elf_image(mapped.bytes()) && !read_image_settings(mapped.bytes(), &settings, err)) {
        *err = quote_path(file) + ": " + *err;
        return ExtractStatus::bad_input;
    }
    return extract_stream(stored, settings.encoding, file, dir, -1, err);
}

}  // namespace molvex
