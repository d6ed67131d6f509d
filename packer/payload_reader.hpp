// Reading a payload back, for inspection. Unlike the launcher, which trusts
// everything behind the header, the reader checks every field against the
// payload's extent and never reads outside it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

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

/// Parses `payload`, appending each complete entry to `records`. A damaged
/// payload keeps the entries before the damage in `records` and fails with
/// a message that names the offset of the damage and the problem. Checked
/// beyond the entries: the length field must follow the terminator, hold the
/// terminator's end offset, and end the payload.
bool parse_payload(std::span<const unsigned char> payload, std::vector<PayloadRecord>* records,
                   std::string* err);

}  // namespace molvex
