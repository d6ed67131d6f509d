#include "payload_extract.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "elf_section.hpp"
#include "entry_placement.hpp"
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
    const char* why =
        entry_refusal(record.name.data(), record.name.size(), record.is_link(), record.link_target.size());
    return why == nullptr ? std::string() : std::string(why);
}

// Nothing is written for a payload that names a place outside.
ExtractStatus check_name(const PayloadRecord& record, const fs::path& dir_name, std::string* err) {
    std::string why = refusal_of(record);
    if (!why.empty()) {
        *err = "entry '" + printable(record.name) + "' cannot be unpacked into " + quote_path(dir_name) +
               ": " + why;
        return ExtractStatus::bad_input;
    }
    return ExtractStatus::ok;
}

// What --extract's messages say was being done at each step.
const char* step_verb(PlacementStep step) {
    switch (step) {
        case PlacementStep::make_folder:
            return "create the directory";
        case PlacementStep::enter_folder:
            return "enter the directory";
        case PlacementStep::create_file:
            return "create the file";
        case PlacementStep::make_link:
            return "create the link";
        case PlacementStep::examine:
            return "examine";
        case PlacementStep::set_mode:
            return "set the mode of";
        case PlacementStep::write_data:
        case PlacementStep::none:
            break;
    }
    return "write";
}

bool stop_on_interrupt() { return pending_interrupt() != 0; }

// Places entries through the shared placement (entry_placement.hpp), below
// a directory of the user's that the unpacking did not make, and says what
// went wrong in molvex-pack's words.
class Extractor {
public:
    Extractor(int root_fd, const fs::path& root_name) : root_fd_(root_fd), root_name_(root_name) {}
    ~Extractor() { unpack_end(); }
    Extractor(const Extractor&) = delete;
    Extractor& operator=(const Extractor&) = delete;

    /// Prepares the memory of what is made for `entries` entries.
    ExtractStatus start(std::uint64_t entries, std::string* err) {
        // Directories come out 0700 whatever the umask, as in a run; a
        // pending interrupt stops the writing of a file.
        const UnpackPolicy policy{false, umask_takes_owner_bits(), nullptr, stop_on_interrupt};
        if (unpack_start(root_fd_, policy, entries, 0)) return ExtractStatus::ok;
        return fail(ExtractStatus::failed, with_errno("cannot unpack into " + quote_path(root_name_), errno),
                    err);
    }

    /// Unpacks the entry that `parser` gave last, its data read through it.
    ExtractStatus unpack(const PayloadRecord& record, PayloadParser* parser, std::string* err) {
        std::size_t base_start = record.name.size();
        while (base_start > 0 && record.name[base_start - 1] != '/') --base_start;
        PlacementResult result{};
        bool owned = false;
        int dir = unpack_folder(record.name.c_str(), base_start, &owned, &result);
        if (dir < 0) return refused(record.name, result, err);
        UniqueFd folder(owned ? dir : -1);
        const char* base = record.name.c_str() + base_start;
        if (record.is_link()) {
            if (!unpack_link(dir, base, record.name.size(), record.link_target.c_str(), &result)) {
                return refused(record.name, result, err);
            }
            return ExtractStatus::ok;
        }
        UniqueFd file(unpack_create_file(dir, base, record.name.size(), &result));
        if (file.get() < 0) return refused(record.name, result, err);
        if (ExtractStatus status = write_data(file.get(), record, parser, err); status != ExtractStatus::ok) {
            return status;
        }
        if ((record.flags & ENTRY_FLAG_EXECUTABLE) && !unpack_make_executable(file.get(), &result)) {
            return refused(record.name, result, err);
        }
        if (::close(file.release()) != 0) return fail_errno(record.name, "write", errno, err);
        return ExtractStatus::ok;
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

    // The entry `name` could not be placed: what stood in its way and was
    // not made by this unpacking is named, as is a link that an earlier
    // entry made, since going through it could lead anywhere; otherwise the
    // system's text tells why. A level of the way is named by the
    // components that lead to it.
    ExtractStatus refused(const std::string& name, const PlacementResult& result, std::string* err) {
        std::string relative = name;
        if (result.way_length < name.size()) {
            relative.clear();
            for (std::string_view part : components(std::string_view(name).substr(0, result.way_length))) {
                relative += (relative.empty() ? "" : "/") + std::string(part);
            }
        }
        switch (result.problem) {
            case PlacementProblem::meets_unknown:
                return fail(ExtractStatus::bad_input,
                            "entry '" + printable(name) + "' cannot be unpacked: " + shown(relative) +
                                " is " + found_kind(result.found_mode) + " " + FOUND_NOT_MADE_HERE,
                            err);
            case PlacementProblem::through_link:
                return fail(ExtractStatus::bad_input,
                            "entry '" + printable(name) + "' would be written through the symbolic link " +
                                shown(relative) + " that an earlier entry made",
                            err);
            case PlacementProblem::stopped:
                return fail(ExtractStatus::failed, "interrupted", err);
            case PlacementProblem::system_error:
            case PlacementProblem::none:
                break;
        }
        return fail_errno(relative, step_verb(result.step), result.error_number, err);
    }

    ExtractStatus write_data(int fd, const PayloadRecord& record, PayloadParser* parser, std::string* err) {
        ExtractStatus written = ExtractStatus::ok;
        // Failures to write are told in `err`; the reading's own in read_err.
        auto write_piece = [&](std::span<const unsigned char> piece) {
            PlacementResult result{};
            if (unpack_write(fd, piece.data(), piece.size(), &result)) return true;
            refused(record.name, result, err);
            written = ExtractStatus::failed;
            return false;
        };
        std::string read_err;
        if (parser->read_data(write_piece, &read_err)) return ExtractStatus::ok;
        // The payload was read whole once already: a block that does not
        // decode now is a file changed since.
        if (written == ExtractStatus::ok) {
            *err = "damaged payload: " + read_err;
            return ExtractStatus::failed;
        }
        return written;
    }

    int root_fd_;
    const fs::path& root_name_;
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
ExtractStatus extract_stream(std::span<const unsigned char> stored, std::uint32_t encoding,
                             const fs::path& name, const fs::path& dir, int dir_fd, std::string* err) {
    std::string refusal;
    std::uint64_t entries = 0;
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
                       (parser.stream_damaged() ? "damaged compressed payload: " : "damaged payload: ") +
                       *err;
                return ExtractStatus::bad_input;
            }
            if (ended) break;
            ++entries;
            if (refusal.empty()) check_name(record, dir, &refusal);
        }
    }
    if (!refusal.empty()) {
        *err = refusal;
        return ExtractStatus::bad_input;
    }
    UniqueFd opened;
    if (dir_fd < 0) {
        if (ExtractStatus status = open_target_directory(dir, &opened, err); status != ExtractStatus::ok)
            return status;
        dir_fd = opened.get();
    }
    StreamReader stream;
    if (!stream.open(stored, encoding, err)) return ExtractStatus::bad_input;
    PayloadParser parser(&stream);
    Extractor extractor(dir_fd, dir);
    if (ExtractStatus status = extractor.start(entries, err); status != ExtractStatus::ok) return status;
    PayloadRecord record;
    for (bool ended = false;;) {
        if (!parser.next(&record, &ended, err)) {
            *err = "damaged payload: " + *err;
            return ExtractStatus::bad_input;
        }
        if (ended) return ExtractStatus::ok;
        if (ExtractStatus status = extractor.unpack(record, &parser, err); status != ExtractStatus::ok)
            return status;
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
