// Reading a payload back, for inspection. The reader checks every field
// against the payload's extent and never reads outside it; where the payload
// is damaged it still gives the entries before the damage, with a message
// that names the offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "payload_compression.hpp"

namespace molvex {

/// One entry as it stands in a payload.
struct PayloadRecord {
    std::string name;
    unsigned char flags = 0;
    /// Links: the link's content.
    std::string link_target;
    /// Files: the data's byte count and its offset in the payload.
    std::uint64_t size = 0;
    std::uint64_t data_offset = 0;

    bool is_link() const;
};

/// Reads the entries of a payload's stream one at a time, front to back,
/// through a StreamReader: what it keeps is a few names' worth of bytes,
/// whatever the payload holds.
class PayloadParser {
public:
    /// Reads from `stream`, opened and not read yet.
    explicit PayloadParser(StreamReader* stream) : stream_(stream) {}

    /// The next entry into `record`, its data not read. At the terminator,
    /// once the length field is checked, true with `*ended` set. A damaged
    /// payload fails with a message that names the offset of the damage and
    /// the problem, as parse_payload() does; in a compressed payload, a
    /// block that does not decode is the damage told, wherever it lies.
    bool next(PayloadRecord* record, bool* ended, std::string* err);
    /// Hands the data of the file entry that next() gave last to `sink` in
    /// pieces, in order; the data is skipped otherwise. A sink that fails
    /// (and says why itself) ends the reading.
    bool read_data(const std::function<bool(std::span<const unsigned char>)>& sink, std::string* err);
    /// Whether the damage told was a block that does not decode.
    bool stream_damaged() const { return stream_damaged_; }

private:
    // The unread bytes: those carried over from earlier pieces, then the
    // rest of the current piece.
    std::span<const unsigned char> view() const;
    bool next_piece(std::string* err);
    bool fill(std::size_t count, std::string* err);
    void consume(std::size_t count);
    std::uint64_t remaining() const { return stream_->size() - offset_; }
    bool skip(std::uint64_t count, const std::function<bool(std::span<const unsigned char>)>* sink,
              std::string* err);
    bool read_string(const char* what, std::string* text, std::string* err);
    bool read_le64_field(const char* what, std::uint64_t* value, std::string* err);
    bool parse_next(PayloadRecord* record, bool* ended, std::string* err);

    StreamReader* stream_;
    std::span<const unsigned char> piece_;
    std::vector<unsigned char> carry_;
    std::size_t carry_at_ = 0;
    std::uint64_t offset_ = 0;
    // The data of the last entry that is still to be read.
    std::uint64_t data_left_ = 0;
    bool started_ = false;
    bool stream_damaged_ = false;
};

/// Parses `payload`, appending each complete entry to `records`. A damaged
/// payload keeps the entries before the damage in `records` and fails with
/// a message that names the offset of the damage and the problem. Checked
/// beyond the entries: the length field must follow the terminator, hold the
/// terminator's end offset, and end the payload.
bool parse_payload(std::span<const unsigned char> payload, std::vector<PayloadRecord>* records,
                   std::string* err);

}  // namespace molvex
