/*
 * Serialises tree entries into one payload: a header, then for each entry its zero-terminated
 * name, a flag byte and either a zero-terminated link target or a size field with the file's data,
 * then a zero byte and a length field. write_payload streams this through a FileWriter, and
 * write_payload_file runs it on a newly created file. payload_size and entry_list work out the
 * same layout without opening any source, so a change to the entry format has to be made in all of
 * them together.
 */
#include "payload_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "error_text.hpp"
#include "interrupt.hpp"
#include "payload_format.hpp"

namespace molvex {

namespace {

const char INTERRUPTED[] = "interrupted";

bool put_string(FileWriter* out, const std::string& text, std::string* err) {
    return out->put(text.c_str(), text.size() + 1, err);  // with its 0x00
}

bool put_le64(FileWriter* out, std::uint64_t value, std::string* err) {
    unsigned char field[8];
    write_le64(field, value);
    return out->put(field, sizeof field, err);
}

// The qualified name is needed: unqualified lookup would stop at this one-argument function and
// not reach the two-argument one in the enclosing namespace.
std::string changed_message(const TreeEntry& entry) {
    return molvex::changed_message(entry.source, had_size(entry.size));
}

// Reads the file's data straight into the writer's buffer.
bool copy_file_data(const TreeEntry& entry, TreeFileOpener* opener, FileWriter* out, Progress* progress,
                    std::string* err) {
    UniqueFd source;
    if (!opener->open(entry, &source, err)) return false;
    // The size field is already written, so the data must match it exactly:
    // read one byte more than expected to notice a file that has grown.
    std::uint64_t remaining = entry.size;
    for (;;) {
        // Checked before each read, and so also after one that a signal cut short, which lets a
        // large file be abandoned between two buffers.
        if (pending_interrupt()) {
            *err = INTERRUPTED;
            return false;
        }
        const std::span<unsigned char> room = out->room();
        // With 10 bytes remaining and more room than that, 11 are asked for. An unchanged file
        // gives 10, then a request for 1 returns 0 and ends the loop; a grown file gives 11, which
        // the test below refuses. If the room is no larger than what remains, it is simply filled.
        std::size_t want = remaining < room.size() ? static_cast<std::size_t>(remaining) + 1 : room.size();
        ssize_t n = ::read(source.get(), room.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            *err = with_errno("cannot read " + quote_path(entry.source), errno);
            return false;
        }
        if (n == 0) break;
        if (static_cast<std::uint64_t>(n) > remaining) {
            *err = changed_message(entry);
            return false;
        }
        // Committed only after the size test, so bytes beyond the announced size never count as
        // output.
        if (!out->commit(static_cast<std::size_t>(n), err)) return false;
        remaining -= static_cast<std::uint64_t>(n);
        if (progress) progress->advance(static_cast<std::uint64_t>(n));
    }
    // The file ended early. Succeeding here would leave fewer data bytes than the size field
    // promises, and a reader would take the following entries for data.
    if (remaining != 0) {
        *err = changed_message(entry);
        return false;
    }
    return true;
}

// One template serves both entry types, so equal entries give equal bytes whether they come from a
// tree or from a payload's records.
template <typename Entry>
std::vector<unsigned char> list_of(std::span<const Entry> entries) {
    std::vector<unsigned char> list;
    auto append = [&](const std::string& text) {
        list.insert(list.end(), text.c_str(), text.c_str() + text.size() + 1);
    };
    for (const Entry& entry : entries) {
        append(entry.name);
        list.push_back(entry.flags);
        if (entry.is_link()) {
            append(entry.link_target);
        } else {
            unsigned char field[PAYLOAD_SIZE_FIELD];
            write_le64(field, entry.size);
            list.insert(list.end(), field, field + sizeof field);
        }
    }
    // It stands where the next entry's name would begin, so a reader sees an empty name there.
    list.push_back(0);  // the terminator
    return list;
}

}  // namespace

std::vector<unsigned char> entry_list(std::span<const TreeEntry> entries) { return list_of(entries); }

std::vector<unsigned char> entry_list(std::span<const PayloadRecord> records) { return list_of(records); }

// A file named "a" with 5 bytes of data adds 2 for the name and its zero, 1 for the flags,
// PAYLOAD_SIZE_FIELD and 5. The last line adds the terminator and the length field.
std::uint64_t payload_size(std::span<const TreeEntry> entries) {
    std::uint64_t size = PAYLOAD_HEADER_SIZE;
    for (const TreeEntry& entry : entries) {
        size += entry.name.size() + 1 + 1;
        size += entry.is_link() ? entry.link_target.size() + 1 : PAYLOAD_SIZE_FIELD + entry.size;
    }
    return size + 1 + PAYLOAD_LENGTH_FIELD;
}

bool write_payload(std::span<const TreeEntry> entries, FileWriter* out, std::string* err,
                   Progress* progress) {
    if (progress) {
        std::uint64_t total = 0;
        for (const TreeEntry& entry : entries) total += entry.size;
        progress->start_bytes("writing the payload", total);
    }
    // The writer may already hold other output, so the payload's length is taken relative to this
    // point.
    const std::uint64_t start = out->written();
    TreeFileOpener opener;
    if (!out->put(PAYLOAD_HEADER, PAYLOAD_HEADER_SIZE, err)) return false;
    for (const TreeEntry& entry : entries) {
        if (!put_string(out, entry.name, err) || !out->put(&entry.flags, 1, err)) return false;
        if (entry.is_link()) {
            if (!put_string(out, entry.link_target, err)) return false;
            continue;
        }
        if (!put_le64(out, entry.size, err) || !copy_file_data(entry, &opener, out, progress, err)) {
            return false;
        }
    }
    const unsigned char terminator = 0;
    if (!out->put(&terminator, 1, err)) return false;
    // The difference is computed before the call, so the stored length covers header to terminator
    // but not the length field itself, which payload_size does include.
    return put_le64(out, out->written() - start, err);
}

bool write_payload_file(std::span<const TreeEntry> entries, const std::filesystem::path& path,
                        std::string* err, Progress* progress) {
    // O_EXCL makes an existing file at the path an error instead of overwriting it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        *err = with_errno("cannot create " + quote_path(path), errno);
        return false;
    }
    FileWriter out(fd, path.string());
    bool ok = write_payload(entries, &out, err, progress) && out.flush(err);
    // The descriptor is closed on failure too, but a close error is reported only if all went well
    // before, so that the first message survives.
    if (::close(fd) != 0 && ok) {
        *err = with_errno("cannot write " + quote_path(path), errno);
        ok = false;
    }
    return ok;
}

}  // namespace molvex
