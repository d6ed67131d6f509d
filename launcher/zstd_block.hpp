// One block of a compressed payload (compressed_format.hpp) read into its
// stream bytes, the same way for the launcher and molvex-pack: a stored
// block is copied, a frame decoded, and a frame must carry its checksum,
// which the decoder checks, so that a damaged block fails here and never
// reaches a file. Kept free of anything but zstd and the C library so that
// the launcher can include it.
#pragma once

#ifndef ZSTD_STATIC_LINKING_ONLY
#define ZSTD_STATIC_LINKING_ONLY
#endif
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compressed_format.hpp"
#include "messages.hpp"

// Fills `out` with the `out_size` stream bytes of the block whose table
// field is `field` and whose stored bytes start at `stored`; nullptr when
// it could, else why not.
inline const char* read_compressed_block(ZSTD_DCtx* context, std::uint32_t field, const unsigned char* stored,
                                         unsigned char* out, std::size_t out_size) {
    std::size_t stored_size = field & COMPRESSED_BLOCK_COUNT_MASK;
    if (field & COMPRESSED_BLOCK_STORED) {
        std::memcpy(out, stored, out_size);
        return nullptr;
    }
    ZSTD_frameHeader header;
    if (ZSTD_getFrameHeader(&header, stored, stored_size) != 0) return BLOCK_DAMAGE_FRAME_HEADER;
    if (header.checksumFlag == 0) return BLOCK_DAMAGE_NO_CHECKSUM;
    std::size_t result = ZSTD_decompressDCtx(context, out, out_size, stored, stored_size);
    if (ZSTD_isError(result)) return ZSTD_getErrorName(result);
    return result == out_size ? nullptr : BLOCK_DAMAGE_SIZE;
}
