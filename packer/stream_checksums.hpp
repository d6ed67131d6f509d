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
    /// Blocks of `block_size` bytes: what molvex-pack writes, or what a
    /// record being checked gives.
    explicit StreamChecksums(std::uint32_t block_size = CHECK_BLOCK_SIZE) : block_size_(block_size) {
        XXH3_64bits_reset(&state_);
    }
    StreamChecksums(const StreamChecksums&) = delete;
    StreamChecksums& operator=(const StreamChecksums&) = delete;

    void update(std::span<const unsigned char> bytes) {
        while (!bytes.empty()) {
            const std::size_t take = std::min<std::size_t>(bytes.size(), block_size_ - in_block_);
            XXH3_64bits_update(&state_, bytes.data(), take);
            in_block_ += take;
            bytes = bytes.subspan(take);
            if (in_block_ == block_size_) end_block();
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
    std::uint32_t block_size_;
    std::size_t in_block_ = 0;
    std::vector<unsigned char> table_;
};

}  // namespace molvex
