#include "payload_extract.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "elf_section.hpp"
#include "error_text.hpp"
#include "interrupt.hpp"
#include "mapped_file.hpp"
#include "payload_format.hpp"
#include "payload_listing.hpp"
#include "payload_reader.hpp"
#include "unique_fd.hpp"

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

    // A component that is a symbolic link was made by an earlier entry: the
    // directory was empty at the start. Going through it could lead anywhere.
    ExtractStatus refuse_link(std::string_view name, std::string_view through, std::string* err) {
        return fail(ExtractStatus::bad_input,
                    "entry '" + printable(name) + "' would be written through the symbolic link " +
                        shown(through) + " that an earlier entry made",
                    err);
    }

    bool is_link_at(int dir_fd, std::string_view part) const {
        struct stat st;
        return ::fstatat(dir_fd, std::string(part).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISLNK(st.st_mode);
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
            if (next < 0) {
                int error = errno;
                if (is_link_at(dir.get(), part)) return refuse_link(record.name, walked, err);
                return fail_errno(walked, "enter the directory", error, err);
            }
            dir.reset(next);
        }
        std::string base(parts.back());
        if (record.is_link()) {
            // As the launcher does: whatever an earlier entry left goes first.
            ::unlinkat(dir.get(), base.c_str(), 0);
            if (::symlinkat(record.link_target.c_str(), dir.get(), base.c_str()) != 0) {
                return fail_errno(record.name, "create the link", errno, err);
            }
            return ExtractStatus::ok;
        }
        UniqueFd file(
            ::openat(dir.get(), base.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, UNPACKED_FILE_MODE));
        if (file.get() < 0) {
            int error = errno;
            if (is_link_at(dir.get(), base)) return refuse_link(record.name, record.name, err);
            return fail_errno(record.name, "create the file", error, err);
        }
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
};

// Opens `dir`, making it if it does not exist; an existing one must be an
// empty directory, so that every link below it comes from the payload.
ExtractStatus open_target_directory(const fs::path& dir, UniqueFd* fd, std::string* err) {
    if (::mkdir(dir.c_str(), UNPACKED_DIRECTORY_MODE) != 0 && errno != EEXIST) {
        *err = with_errno("cannot create the directory " + quote_path(dir), errno);
        return ExtractStatus::failed;
    }
    fd->reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd->get() < 0) {
        int error = errno;
        *err = with_errno("cannot open the directory " + quote_path(dir), error);
        return error == ENOTDIR ? ExtractStatus::bad_input : ExtractStatus::failed;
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
