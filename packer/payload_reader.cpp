#include "payload_reader.hpp"

#include <algorithm>
#include <cstring>

#include "error_text.hpp"
#include "payload_format.hpp"

namespace molvex {

bool PayloadRecord::is_link() const { return (flags & ENTRY_FLAG_LINK) != 0; }

namespace {

std::string at(std::size_t offset) { return "offset " + std::to_string(offset) + ": "; }

class Cursor {
public:
    explicit Cursor(std::span<const unsigned char> bytes) : bytes_(bytes) {}

    std::size_t offset() const { return offset_; }
    std::size_t remaining() const { return bytes_.size() - offset_; }

    /// A 0x00-terminated string of fewer than NAME_CAPACITY bytes.
    bool read_string(const char* what, std::string* text, std::string* err) {
        std::size_t limit = std::min(remaining(), NAME_CAPACITY);
        const unsigned char* start = bytes_.data() + offset_;
        const void* end = limit ? std::memchr(start, 0, limit) : nullptr;
        if (!end) {
            *err =
                at(offset_) + "the " + what +
                (limit < NAME_CAPACITY ? std::string(" runs past the end of the payload")
                                       : " is longer than " + std::to_string(NAME_CAPACITY - 1) + " bytes");
            return false;
        }
        std::size_t length = static_cast<std::size_t>(static_cast<const unsigned char*>(end) - start);
        text->assign(reinterpret_cast<const char*>(start), length);
        offset_ += length + 1;
        return true;
    }

    bool read_byte(const char* what, unsigned char* value, std::string* err) {
        if (remaining() < 1) {
            *err = at(offset_) + "the payload ends where the " + what + " should be";
            return false;
        }
        *value = bytes_[offset_++];
        return true;
    }

    bool read_le64_field(const char* what, std::uint64_t* value, std::string* err) {
        if (remaining() < 8) {
            *err = at(offset_) + "the payload ends inside the " + what + " (" + std::to_string(remaining()) +
                   " of 8 bytes)";
            return false;
        }
        *value = read_le64(bytes_.data() + offset_);
        offset_ += 8;
        return true;
    }

    void skip(std::size_t count) { offset_ += count; }

private:
    std::span<const unsigned char> bytes_;
    std::size_t offset_ = 0;
};

}  // namespace

bool parse_payload(std::span<const unsigned char> payload, std::vector<PayloadRecord>* records,
                   std::string* err) {
    if (payload.size() < PAYLOAD_HEADER_SIZE) {
        *err = "the payload is " + std::to_string(payload.size()) + " bytes long, too short for its " +
               std::to_string(PAYLOAD_HEADER_SIZE) + "-byte header";
        return false;
    }
    if (!std::equal(payload.begin(), payload.begin() + PAYLOAD_HEADER_SIZE, PAYLOAD_HEADER)) {
        *err = at(0) + "the header is not \"KAX\"";
        return false;
    }
    Cursor cursor(payload);
    cursor.skip(PAYLOAD_HEADER_SIZE);
    for (;;) {
        PayloadRecord record;
        if (!cursor.read_string("entry name", &record.name, err)) return false;
        if (record.name.empty()) break;  // the terminator
        if (!cursor.read_byte("flags byte", &record.flags, err)) return false;
        if (record.is_link()) {
            if (!cursor.read_string("link target", &record.link_target, err)) return false;
        } else {
            std::size_t field_offset = cursor.offset();
            if (!cursor.read_le64_field("size field", &record.size, err)) return false;
            if (record.size > cursor.remaining()) {
                *err = at(field_offset) + in_quotes(record.name) + " has " + readable_size(record.size) +
                       " of data, but only " + readable_size(cursor.remaining()) + " follow";
                return false;
            }
            record.data_offset = cursor.offset();
            cursor.skip(static_cast<std::size_t>(record.size));
        }
        records->push_back(std::move(record));
    }
    std::size_t entries_end = cursor.offset();
    std::uint64_t length = 0;
    if (!cursor.read_le64_field("length field", &length, err)) return false;
    if (length != entries_end) {
        *err = at(entries_end) + "the length field holds " + std::to_string(length) +
               ", but the terminator ends at " + std::to_string(entries_end);
        return false;
    }
    if (cursor.remaining() != 0) {
        *err = at(cursor.offset()) + readable_size(cursor.remaining()) +
               " follow the length field, where the payload should end";
        return false;
    }
    return true;
}

}  // namespace molvex
