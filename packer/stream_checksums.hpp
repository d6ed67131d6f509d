// The checksum table of a payload's stream (block_checksum.hpp), made as
// the stream's bytes pass by in pieces of any size.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "block_checksum.hpp"
#include "payload_format.hpp"

namespace molvex {

class StreamChecksums {
public:
    StreamChecksums() { XXH3_64bits_reset(&state_); }
    StreamChecksums(const StreamChecksums&) = delete;
    StreamChecksums& operator=(const StreamChecksums&) = delete;

    void update(std::span<const unsigned char> bytes) {
        while (!bytes.empty()) {
            const std::size_t take = std::min<std::size_t>(bytes.size(), CHECK_BLOCK_SIZE - in_block_);
            XXH3_64bits_update(&state_, bytes.data(), take);
            in_block_ += take;
            bytes = bytes.subspan(take);
            if (in_block_ == CHECK_BLOCK_SIZE) end_block();
        }
    }

    /// The table: a checksum per block, the last one of what is left.
    std::vector<unsigned char> finish() {
        if (in_block_ > 0) end_block();
        return std::move(table_);
    }

private:
    void end_block() {
        unsigned char field[CHECKSUM_FIELD];
        write_le64(field, XXH3_64bits_digest(&state_));
        table_.insert(table_.end(), field, field + sizeof field);
        XXH3_64bits_reset(&state_);
        in_block_ = 0;
    }

    XXH3_state_t state_;
    std::size_t in_block_ = 0;
    std::vector<unsigned char> table_;
};

/// Whether `table` is the checksum table of `stream` in blocks of
/// `block_size` bytes.
inline bool checksum_table_matches(std::span<const unsigned char> stream, std::uint32_t block_size,
                                   std::span<const unsigned char> table) {
    if (block_size == 0 || table.size() != checksum_table_bytes(stream.size(), block_size)) return false;
    for (std::size_t start = 0, field = 0; start < stream.size(); start += block_size, field += CHECKSUM_FIELD) {
        const std::span<const unsigned char> block = stream.subspan(start, std::min<std::size_t>(block_size, stream.size() - start));
        if (block_checksum(block.data(), block.size()) != read_le64(table.data() + field)) return false;
    }
    return true;
}

}  // namespace molvex
