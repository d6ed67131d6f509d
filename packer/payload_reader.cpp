/*
 * Parses a payload out of the pieces a StreamReader hands over: a header once, then entries until
 * an empty name, which a length field follows. Each field is gathered by fill(), looked at through
 * view() and dropped by consume(), which also moves offset_, the position that messages and bounds
 * checks rest on. next() leaves a file's byte count in data_left_; read_data() delivers those
 * bytes, or the following next() skips them. parse_payload() drives the same parser over a payload
 * in memory.
 */
#include "payload_reader.hpp"

#include <algorithm>
#include <cstring>

#include "error_text.hpp"
#include "payload_format.hpp"
#include "payload_symbols.h"

namespace molvex {

bool PayloadRecord::is_link() const { return (flags & ENTRY_FLAG_LINK) != 0; }

namespace {

std::string at(std::size_t offset) { return "offset " + std::to_string(offset) + ": "; }

}  // namespace

// Carried bytes come before piece_ in the stream, so they are shown first and alone. The view can
// therefore be shorter than what is left, and a field needs fill() before it is read.
std::span<const unsigned char> PayloadParser::view() const {
    if (carry_at_ < carry_.size()) return std::span<const unsigned char>(carry_).subspan(carry_at_);
    return piece_;
}

// Success with piece_ empty means the stream's end, which fill() relies on.
bool PayloadParser::next_piece(std::string* err) {
    if (stream_->next(&piece_, err)) return true;
    stream_damaged_ = true;
    return false;
}

// Makes at least `count` bytes, or all that are left, lie together in
// view(): a field that spans two pieces is carried over into carry_.
bool PayloadParser::fill(std::size_t count, std::string* err) {
    // With nothing carried, a long enough piece is read in place, without copying. Otherwise, with
    // 3 bytes left in the piece and 8 wanted, the 3 go into carry_ and 5 from the next piece join
    // them.
    if (carry_at_ == carry_.size()) {
        carry_.clear();
        carry_at_ = 0;
        if (piece_.empty() && !next_piece(err)) return false;
        // At the stream's end this is true with fewer than `count` bytes, so callers must check
        // the length themselves.
        if (piece_.size() >= count || piece_.empty()) return true;
    }
    carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(carry_at_));
    carry_at_ = 0;
    while (carry_.size() < count) {
        if (piece_.empty()) {
            if (!next_piece(err)) return false;
            if (piece_.empty()) break;  // the stream's end
        }
        const std::size_t take = std::min(count - carry_.size(), piece_.size());
        carry_.insert(carry_.end(), piece_.begin(), piece_.begin() + static_cast<std::ptrdiff_t>(take));
        piece_ = piece_.subspan(take);
    }
    return true;
}

// `count` must not exceed view().size(), as the bytes are taken from the carry or from the piece,
// never from both.
void PayloadParser::consume(std::size_t count) {
    offset_ += count;
    if (carry_at_ < carry_.size()) {
        carry_at_ += count;
        return;
    }
    piece_ = piece_.subspan(count);
}

bool PayloadParser::skip(std::uint64_t count, const std::function<bool(std::span<const unsigned char>)>* sink,
                         std::string* err) {
    while (count > 0) {
        // Filling only when the view is empty passes pieces on whole instead of copying them
        // through carry_.
        if (view().empty() && !fill(1, err)) return false;
        std::span<const unsigned char> bytes = view();
        if (bytes.empty()) return true;  // the size was checked against the stream's
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, bytes.size()));
        if (sink != nullptr && !(*sink)(bytes.first(take))) return false;
        consume(take);
        count -= take;
    }
    return true;
}

bool PayloadParser::read_string(const char* what, std::string* text, std::string* err) {
    // Asks for the longest string allowed, since its length is unknown until the zero byte is
    // found; what lies beyond the string stays in carry_ or piece_ for later fields.
    if (!fill(NAME_CAPACITY, err)) return false;
    const std::span<const unsigned char> bytes = view();
    // The view may be a much longer piece, so the search is capped to keep the text below
    // NAME_CAPACITY bytes.
    const std::size_t limit = std::min(bytes.size(), NAME_CAPACITY);
    const void* end = limit ? std::memchr(bytes.data(), 0, limit) : nullptr;
    if (!end) {
        *err = at(offset_) + "the " + what +
               (limit < NAME_CAPACITY ? std::string(" runs past the end of the payload")
                                      : " is longer than " + std::to_string(NAME_CAPACITY - 1) + " bytes");
        return false;
    }
    const std::size_t length =
        static_cast<std::size_t>(static_cast<const unsigned char*>(end) - bytes.data());
    text->assign(reinterpret_cast<const char*>(bytes.data()), length);
    consume(length + 1);
    return true;
}

bool PayloadParser::read_le64_field(const char* what, std::uint64_t* value, std::string* err) {
    if (!fill(8, err)) return false;
    // fill() succeeds at the stream's end too, so this must come before eight bytes are read from
    // the view.
    if (remaining() < 8) {
        *err = at(offset_) + "the payload ends inside the " + what + " (" + std::to_string(remaining()) +
               " of 8 bytes)";
        return false;
    }
    *value = read_le64(view().data());
    consume(8);
    return true;
}

bool PayloadParser::read_data(const std::function<bool(std::span<const unsigned char>)>& sink,
                              std::string* err) {
    const std::uint64_t count = data_left_;
    // Cleared before reading, so that a second call delivers nothing and next() does not skip the
    // same bytes again.
    data_left_ = 0;
    return skip(count, &sink, err);
}

bool PayloadParser::next(PayloadRecord* record, bool* ended, std::string* err) {
    err->clear();
    if (parse_next(record, ended, err)) return true;
    // A block that does not decode is named rather than what the bytes
    // before it seemed to say, as they might be the damage's own.
    if (!stream_damaged_ && stream_->compressed()) {
        std::string block;
        if (!stream_->check_rest(&block)) *err = block;
        // An empty `block` leaves the parser's own message standing.
        stream_damaged_ = !block.empty();
    }
    return false;
}

bool PayloadParser::parse_next(PayloadRecord* record, bool* ended, std::string* err) {
    *ended = false;
    *record = PayloadRecord{};
    if (!started_) {
        started_ = true;
        if (!fill(PAYLOAD_HEADER_SIZE, err)) return false;
        // Must precede the comparison below, which reads PAYLOAD_HEADER_SIZE bytes from the view.
        if (stream_->size() < PAYLOAD_HEADER_SIZE) {
            *err = "the payload is " + std::to_string(stream_->size()) + " bytes long, too short for its " +
                   std::to_string(PAYLOAD_HEADER_SIZE) + "-byte header";
            return false;
        }
        if (!std::equal(PAYLOAD_HEADER, PAYLOAD_HEADER + PAYLOAD_HEADER_SIZE, view().begin())) {
            *err = at(0) + "the header is not \"KAX\"";
            return false;
        }
        consume(PAYLOAD_HEADER_SIZE);
    }
    // Data that read_data() did not take still lies before the next name.
    if (!skip(data_left_, nullptr, err)) return false;
    data_left_ = 0;
    if (!read_string("entry name", &record->name, err)) return false;
    if (record->name.empty()) {  // the terminator
        // Taken after the terminator's zero byte: if that byte is at offset 40, the field must
        // hold 41 and the payload must end at 49.
        const std::uint64_t entries_end = offset_;
        std::uint64_t length = 0;
        if (!read_le64_field("length field", &length, err)) return false;
        if (length != entries_end) {
            *err = at(entries_end) + "the length field holds " + std::to_string(length) +
                   ", but the terminator ends at " + std::to_string(entries_end);
            return false;
        }
        if (remaining() != 0) {
            *err = at(offset_) + readable_size(remaining()) +
                   " follow the length field, where the payload should end";
            return false;
        }
        *ended = true;
        return true;
    }
    if (!fill(1, err)) return false;
    if (remaining() < 1) {
        *err = at(offset_) + "the payload ends where the flags byte should be";
        return false;
    }
    record->flags = view()[0];
    consume(1);
    // A link has no size field or data, so data_left_ stays 0.
    if (record->is_link()) return read_string("link target", &record->link_target, err);
    const std::uint64_t field_offset = offset_;
    if (!read_le64_field("size field", &record->size, err)) return false;
    // Comparing with what remains, rather than adding size to offset_, cannot overflow. With 50
    // bytes left, a size of 50 passes and 51 fails.
    if (record->size > remaining()) {
        *err = at(field_offset) + in_quotes(record->name) + " has " + readable_size(record->size) +
               " of data, but only " + readable_size(remaining()) + " follow";
        return false;
    }
    record->data_offset = offset_;
    data_left_ = record->size;
    return true;
}

bool parse_payload(std::span<const unsigned char> payload, std::vector<PayloadRecord>* records,
                   std::string* err) {
    StreamReader stream;
    if (!stream.open(payload, MOLVEX_ENCODING_STORED, err)) return false;
    PayloadParser parser(&stream);
    PayloadRecord record;
    for (bool ended = false;;) {
        if (!parser.next(&record, &ended, err)) return false;
        if (ended) return true;
        // The moved-from record can be reused because parse_next() assigns a fresh one first.
        records->push_back(std::move(record));
    }
}

}  // namespace molvex
