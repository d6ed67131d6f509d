// One block of a compressed payload (compressed_format.hpp) read into its
// stream bytes, the same way for the launcher and molvex-pack: a stored
// block is copied, a frame decoded. A framed block is exactly one frame
// that gives its content size, the block's, and carries its checksum,
// which the decoder checks, so that a damaged block fails here and never
// reaches a file: the decoder would otherwise take a second frame, a
// skippable frame or a frame of unknown size behind the first as more of
// the block. Kept free of anything but zstd and the C library so that the
// launcher can include it.
#pragma once

#ifndef ZSTD_STATIC_LINKING_ONLY
#define ZSTD_STATIC_LINKING_ONLY
#endif
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compressed_format.hpp"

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
    if (header.frameType == ZSTD_skippableFrame) return BLOCK_DAMAGE_SKIPPABLE_FRAME;
    if (header.checksumFlag == 0) return BLOCK_DAMAGE_NO_CHECKSUM;
    if (header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN) return BLOCK_DAMAGE_NO_CONTENT_SIZE;
    if (header.frameContentSize != out_size) return BLOCK_DAMAGE_CONTENT_SIZE;
    // Walks the frame's block headers only: cheap against decoding.
    std::size_t frame_size = ZSTD_findFrameCompressedSize(stored, stored_size);
    if (ZSTD_isError(frame_size)) return ZSTD_getErrorName(frame_size);
    if (frame_size != stored_size) return BLOCK_DAMAGE_TRAILING;
    std::size_t result = ZSTD_decompressDCtx(context, out, out_size, stored, stored_size);
    if (ZSTD_isError(result)) return ZSTD_getErrorName(result);
    return result == out_size ? nullptr : BLOCK_DAMAGE_SIZE;
}
