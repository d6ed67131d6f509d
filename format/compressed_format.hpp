// The byte format of a compressed payload. This header is its one
// definition: the launcher that carries the decoder reads it, molvex-pack
// writes and inspects it. The record says which format a payload has
// (MOLVEX_RECORD_ENCODING_OFFSET, payload_symbols.h).
//
// A compressed payload holds a payload of payload_format.hpp, the
// "stream", cut into blocks of block-size bytes (the last one may be
// shorter). Each block is compressed on its own, so that molvex-pack can
// compress them in parallel and the launcher decodes one at a time into a
// buffer of fixed size:
//
//   header       3 bytes   COMPRESSED_HEADER ("KAZ")
//   block size   4         stream bytes per block, 1 to COMPRESSED_BLOCK_CAPACITY
//   stream size  8         the stream's byte count; the block count is
//                          stream size / block size, rounded up
//   block table  4 each    per block: its stored byte count, with
//                          COMPRESSED_BLOCK_STORED set for a block stored
//                          as it is (then the count is the block's stream
//                          bytes)
//   blocks       back to back, in stream order: each a zstd frame with its
//                content size and checksum, or the block's stream bytes
//                where compressing them did not pay
//
// The blocks' stored counts add up to exactly the bytes behind the table.
// Integers are unsigned little-endian, fields have no padding (the byte
// helpers of payload_format.hpp read them).
#pragma once

#include <cstddef>
#include <cstdint>

#include "payload_format.hpp"

inline constexpr unsigned char COMPRESSED_HEADER[] = {0x4B, 0x41, 0x5A};
inline constexpr std::size_t COMPRESSED_HEADER_SIZE = sizeof COMPRESSED_HEADER;
inline constexpr std::size_t COMPRESSED_BLOCK_SIZE_OFFSET = COMPRESSED_HEADER_SIZE;
inline constexpr std::size_t COMPRESSED_STREAM_SIZE_OFFSET = COMPRESSED_BLOCK_SIZE_OFFSET + 4;
inline constexpr std::size_t COMPRESSED_TABLE_OFFSET = COMPRESSED_STREAM_SIZE_OFFSET + 8;
inline constexpr std::size_t COMPRESSED_TABLE_FIELD = 4;

inline constexpr std::uint32_t COMPRESSED_BLOCK_STORED = 0x80000000u;
inline constexpr std::uint32_t COMPRESSED_BLOCK_COUNT_MASK = 0x7FFFFFFFu;

// The block size that molvex-pack writes: large enough that cutting the
// stream costs about 2% of the size against one frame for everything, small
// enough that a block stays in the processor's cache while its files are
// written. The launcher takes any size up to the capacity of its buffer.
inline constexpr std::uint32_t COMPRESSED_BLOCK_SIZE = 1u << 20;
inline constexpr std::uint32_t COMPRESSED_BLOCK_CAPACITY = 1u << 22;

// The zstd level that --compress uses without one, and the range it takes.
inline constexpr int COMPRESSION_DEFAULT_LEVEL = 3;
inline constexpr int COMPRESSION_MIN_LEVEL = 1;
inline constexpr int COMPRESSION_MAX_LEVEL = 19;

// A block is stored as it is unless its frame saves at least 1/32 of it:
// decoding a block that hardly shrinks costs more at every start than the
// few bytes it saves.
inline constexpr bool compression_pays(std::uint64_t stream_bytes, std::uint64_t frame_bytes) {
    return frame_bytes < stream_bytes - stream_bytes / 32;
}

inline constexpr std::uint64_t compressed_block_count(std::uint64_t stream_size, std::uint32_t block_size) {
    return stream_size / block_size + (stream_size % block_size != 0 ? 1 : 0);
}

// The stream bytes of block `index`.
inline constexpr std::uint32_t compressed_block_stream_bytes(std::uint64_t stream_size,
                                                             std::uint32_t block_size, std::uint64_t index) {
    std::uint64_t start = index * block_size;
    std::uint64_t left = stream_size - start;
    return left < block_size ? static_cast<std::uint32_t>(left) : block_size;
}

// Why the header and the table of a compressed payload of `size` bytes at
// `bytes` cannot be read, or nullptr when they are consistent: the
// header's magic, a block size in range, a block table inside the payload,
// stored blocks of their stream size, and stored counts that add up to the
// rest of the payload. The frames themselves are checked as they are
// decoded.
inline constexpr const char COMPRESSED_DAMAGE_HEADER[] =
    "it does not start with a compressed payload's header";
inline constexpr const char COMPRESSED_DAMAGE_BLOCK_SIZE[] = "its block size is out of range";
inline constexpr const char COMPRESSED_DAMAGE_TABLE[] = "its block table runs past its end";
inline constexpr const char COMPRESSED_DAMAGE_SIZES[] =
    "the sizes in its block table do not add up to its length";

inline constexpr const char* compressed_layout_problem(const unsigned char* bytes, std::uint64_t size) {
    if (size < COMPRESSED_TABLE_OFFSET) return COMPRESSED_DAMAGE_HEADER;
    for (std::size_t i = 0; i < COMPRESSED_HEADER_SIZE; ++i) {
        if (bytes[i] != COMPRESSED_HEADER[i]) return COMPRESSED_DAMAGE_HEADER;
    }
    std::uint32_t block_size = read_le32(bytes + COMPRESSED_BLOCK_SIZE_OFFSET);
    if (block_size == 0 || block_size > COMPRESSED_BLOCK_CAPACITY) return COMPRESSED_DAMAGE_BLOCK_SIZE;
    std::uint64_t stream_size = read_le64(bytes + COMPRESSED_STREAM_SIZE_OFFSET);
    std::uint64_t count = compressed_block_count(stream_size, block_size);
    std::uint64_t room = size - COMPRESSED_TABLE_OFFSET;
    if (count > room / COMPRESSED_TABLE_FIELD) return COMPRESSED_DAMAGE_TABLE;
    std::uint64_t left = room - count * COMPRESSED_TABLE_FIELD;
    const unsigned char* entry = bytes + COMPRESSED_TABLE_OFFSET;
    for (std::uint64_t index = 0; index < count; ++index, entry += COMPRESSED_TABLE_FIELD) {
        std::uint32_t field = read_le32(entry);
        std::uint32_t stored = field & COMPRESSED_BLOCK_COUNT_MASK;
        if ((field & COMPRESSED_BLOCK_STORED) &&
            stored != compressed_block_stream_bytes(stream_size, block_size, index)) {
            return COMPRESSED_DAMAGE_SIZES;
        }
        if (stored > left) return COMPRESSED_DAMAGE_SIZES;
        left -= stored;
    }
    return left == 0 ? nullptr : COMPRESSED_DAMAGE_SIZES;
}

// Why a block does not decode to its stream bytes (read_compressed_block,
// zstd_block.hpp; MSG_BLOCK_DAMAGED of messages.hpp).
inline constexpr const char BLOCK_DAMAGE_SIZE[] = "it decodes to fewer bytes than the block holds";
inline constexpr const char BLOCK_DAMAGE_FRAME_HEADER[] = "its frame header cannot be read";
inline constexpr const char BLOCK_DAMAGE_NO_CHECKSUM[] = "its frame has no checksum";
// A block holds one frame, which says that it decodes to the block's bytes.
inline constexpr const char BLOCK_DAMAGE_SKIPPABLE_FRAME[] = "it starts with a skippable frame";
inline constexpr const char BLOCK_DAMAGE_NO_CONTENT_SIZE[] = "its frame does not give its content size";
inline constexpr const char BLOCK_DAMAGE_CONTENT_SIZE[] = "its frame's content size is not the block's";
inline constexpr const char BLOCK_DAMAGE_TRAILING[] = "more bytes follow its frame";
