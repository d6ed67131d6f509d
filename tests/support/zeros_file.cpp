// zeros-file LAUNCHER OUT SIZE: writes the packed executable OUT, with the
// prebuilt launcher LAUNCHER (the one with the decoder), whose compressed
// payload holds one file "zeros" of SIZE zero bytes. molvex-pack would take
// a minute to compress a few GiB; here every block of nothing but zeros is
// the same frame, compressed once and written as often as needed, so that
// a file that decodes to gigabytes takes a second to make. The frames are
// compressed with the settings that molvex-pack uses, and the file is
// written by molvex-pack's own writer.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "block_checksum.hpp"
#include "compressed_format.hpp"
#include "file_writer.hpp"
#include "launcher_image.hpp"
#include "packed_executable.hpp"
#include "payload_format.hpp"
#include "payload_symbols.h"
#include "zstd_block.hpp"

namespace {

constexpr char NAME[] = "zeros";

// A block's table field and stored bytes: a frame, or the bytes themselves
// where compressing them does not pay (as molvex-pack decides).
struct Block {
    std::uint32_t field = 0;
    std::vector<unsigned char> stored;
    std::uint64_t checksum = 0;  // of the block's stream bytes
};

Block block_of(const std::vector<unsigned char>& bytes) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, COMPRESSION_DEFAULT_LEVEL);
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 1);
    Block block;
    block.checksum = block_checksum(bytes.data(), bytes.size());
    block.stored.resize(ZSTD_compressBound(bytes.size()));
    const std::size_t size =
        ZSTD_compress2(context, block.stored.data(), block.stored.size(), bytes.data(), bytes.size());
    ZSTD_freeCCtx(context);
    if (ZSTD_isError(size) || !compression_pays(bytes.size(), size)) {
        block.stored = bytes;
        block.field = COMPRESSED_BLOCK_STORED | static_cast<std::uint32_t>(bytes.size());
    } else {
        block.stored.resize(size);
        block.field = static_cast<std::uint32_t>(size);
    }
    return block;
}

// The stream bytes [start, start + size) of the payload: its header, the
// entry's name, flags and size, `zeros` zero bytes, the terminator and the
// length field.
std::vector<unsigned char> stream_bytes(std::uint64_t zeros, std::uint64_t start, std::size_t size) {
    constexpr std::size_t HEAD = PAYLOAD_HEADER_SIZE + sizeof NAME + 1 + PAYLOAD_SIZE_FIELD;
    unsigned char head[HEAD];
    std::memcpy(head, PAYLOAD_HEADER, PAYLOAD_HEADER_SIZE);
    std::memcpy(head + PAYLOAD_HEADER_SIZE, NAME, sizeof NAME);
    head[PAYLOAD_HEADER_SIZE + sizeof NAME] = ENTRY_FLAG_EXECUTABLE;
    write_le64(head + PAYLOAD_HEADER_SIZE + sizeof NAME + 1, zeros);
    unsigned char tail[1 + PAYLOAD_LENGTH_FIELD] = {0};
    write_le64(tail + 1, HEAD + zeros + 1);
    std::vector<unsigned char> bytes(size, 0);
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint64_t at = start + i;
        if (at < HEAD) bytes[i] = head[at];
        if (at >= HEAD + zeros) bytes[i] = tail[at - HEAD - zeros];
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: zeros-file LAUNCHER OUT SIZE\n");
        return 2;
    }
    const std::uint64_t zeros = std::strtoull(argv[3], nullptr, 10);
    const std::uint64_t stream_size =
        PAYLOAD_HEADER_SIZE + sizeof NAME + 1 + PAYLOAD_SIZE_FIELD + zeros + 1 + PAYLOAD_LENGTH_FIELD;
    const std::uint32_t block_size = COMPRESSED_BLOCK_SIZE;
    const std::uint64_t count = compressed_block_count(stream_size, block_size);
    // Blocks whose bytes are all zero share one frame.
    const Block zero_block = block_of(std::vector<unsigned char>(block_size, 0));
    std::vector<Block> blocks;
    std::vector<std::uint64_t> kinds;  // per block: index into `blocks`, or ~0 for the zero block
    std::uint64_t frames = 0;
    for (std::uint64_t index = 0; index < count; ++index) {
        const std::uint32_t bytes = compressed_block_stream_bytes(stream_size, block_size, index);
        std::vector<unsigned char> stream = stream_bytes(zeros, index * block_size, bytes);
        if (bytes == block_size && stream == std::vector<unsigned char>(block_size, 0)) {
            kinds.push_back(~std::uint64_t{0});
            frames += zero_block.field & COMPRESSED_BLOCK_COUNT_MASK;
        } else {
            blocks.push_back(block_of(stream));
            kinds.push_back(blocks.size() - 1);
            frames += blocks.back().field & COMPRESSED_BLOCK_COUNT_MASK;
        }
        // Past the head, one zero block stands for all that follow up to the
        // tail.
        if (index == 0 && count > 3) {
            for (std::uint64_t middle = 1; middle + 2 < count; ++middle) {
                kinds.push_back(~std::uint64_t{0});
                frames += zero_block.field & COMPRESSED_BLOCK_COUNT_MASK;
            }
            index = count - 3;
        }
    }
    const std::uint64_t payload_size = COMPRESSED_TABLE_OFFSET + count * COMPRESSED_TABLE_FIELD + frames;
    // The checksum table: one field per block of the stream, which are the
    // compressed payload's blocks.
    static_assert(CHECK_BLOCK_SIZE == COMPRESSED_BLOCK_SIZE);
    std::vector<unsigned char> checksums;
    for (std::uint64_t kind : kinds) {
        unsigned char field[CHECKSUM_FIELD];
        write_le64(field, (kind == ~std::uint64_t{0} ? zero_block : blocks[kind]).checksum);
        checksums.insert(checksums.end(), field, field + sizeof field);
    }

    std::string err;
    molvex::LauncherImage launcher;
    if (!launcher.open(argv[1], &err)) {
        std::fprintf(stderr, "zeros-file: %s\n", err.c_str());
        return 2;
    }
    auto source = [&](molvex::FileWriter* out, std::string* source_err) {
        unsigned char header[COMPRESSED_TABLE_OFFSET];
        std::copy(std::begin(COMPRESSED_HEADER), std::end(COMPRESSED_HEADER), header);
        write_le32(header + COMPRESSED_BLOCK_SIZE_OFFSET, block_size);
        write_le64(header + COMPRESSED_STREAM_SIZE_OFFSET, stream_size);
        if (!out->put(header, sizeof header, source_err)) return false;
        auto block = [&](std::uint64_t kind) -> const Block& {
            return kind == ~std::uint64_t{0} ? zero_block : blocks[kind];
        };
        for (std::uint64_t kind : kinds) {
            unsigned char field[COMPRESSED_TABLE_FIELD];
            write_le32(field, block(kind).field);
            if (!out->put(field, sizeof field, source_err)) return false;
        }
        for (std::uint64_t kind : kinds) {
            const Block& b = block(kind);
            if (!out->put(b.stored.data(), b.stored.size(), source_err)) return false;
        }
        return true;
    };
    const int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0 ||
        !molvex::write_packed_executable(launcher, payload_size, MOLVEX_ENCODING_ZSTD, source, &checksums,
                                         molvex::StopSettings{}, nullptr, fd, argv[2], &err)) {
        std::fprintf(stderr, "zeros-file: cannot write %s: %s\n", argv[2], err.c_str());
        return 2;
    }
    return ::close(fd) == 0 ? 0 : 2;
}
