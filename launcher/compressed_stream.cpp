// Reading a compressed payload (compressed_format.hpp) block by block,
// linked only into the launcher that compressed files carry. The decoder
// is zstd's, linked statically, so that this launcher too needs nothing
// but the C library at run time. One decoding context serves the whole
// run, set up in memory that this file maps and hands back before the main
// program starts; the decoder allocates nothing itself.
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compressed_format.hpp"
#include "launcher.hpp"
#include "messages.hpp"
#include "payload_stream.hpp"
#include "run_end.hpp"
#include "zstd_block.hpp"

// zstd's static library asks for these hooks of its tracing and takes a
// null address for "no tracing"; defined here, they cost the start no
// lookup of a symbol that no library defines.
extern "C" {
unsigned long long ZSTD_trace_decompress_begin(const ZSTD_DCtx*) { return 0; }
void ZSTD_trace_decompress_end(unsigned long long, const void*) {}
}

namespace {

// The payload being read: its block table, the next block to decode and
// where that block's stored bytes start.
std::uint32_t block_size = 0;
std::uint64_t stream_size = 0;
std::uint64_t block_count = 0;
std::uint64_t next_block = 0;
const unsigned char* block_table = nullptr;
const unsigned char* next_frame = nullptr;
std::uint64_t stream_behind = 0;

// One anonymous mapping holds the decoder's memory, then room for the
// unread bytes that a window keeps, then the block being read, which
// starts right behind them: a name that spans two blocks is read whole
// without copying the block.
constexpr std::size_t CARRY_CAPACITY = NAME_CAPACITY;
void* mapping = nullptr;
std::size_t mapping_size = 0;
unsigned char* block_area = nullptr;
ZSTD_DCtx* context = nullptr;

[[noreturn]] void end_damaged_block(std::uint64_t index, const char* why, void (*before_failure)()) {
    std::fprintf(stderr, MSG_BLOCK_DAMAGED, static_cast<unsigned long long>(index) + 1,
                 static_cast<unsigned long long>(block_count), why);
    before_failure();
    end_failed_run();
}

// Maps the decoder's memory, then `carry` bytes, then `block_bytes`, and
// sets the decoder up at the mapping's start. Returns where the carried
// bytes end (the block's room starts), or nullptr when there is no memory.
unsigned char* map_decoder(std::size_t carry, std::size_t block_bytes, void** memory, std::size_t* size) {
    std::size_t decoder = (ZSTD_estimateDCtxSize() + 63) & ~static_cast<std::size_t>(63);
    *size = decoder + carry + block_bytes;
    // An anonymous mapping takes no descriptor: -1 is what mmap(2) asks for.
    constexpr int ANONYMOUS = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    // cppcheck-suppress invalidFunctionArg
    *memory = mmap(nullptr, *size, PROT_READ | PROT_WRITE, ANONYMOUS, -1, 0);
    if (*memory == MAP_FAILED) return nullptr;
    context = ZSTD_initStaticDCtx(*memory, decoder);
    if (context == nullptr) {
        munmap(*memory, *size);
        return nullptr;
    }
    return static_cast<unsigned char*>(*memory) + decoder + carry;
}

[[noreturn]] void end_out_of_memory(void (*before_failure)()) {
    std::puts(MSG_OUT_OF_MEMORY);
    before_failure();
    end_failed_run();
}

}  // namespace

bool have_decoder() { return true; }

bool open_compressed_payload(PayloadWindow* window) {
    const unsigned char* begin = payload_begin();
    if (const char* problem = compressed_layout_problem(begin, payload_size())) {
        // Other magic reads as a missing header, as for a stored payload.
        if (problem == COMPRESSED_DAMAGE_HEADER) return false;
        std::fprintf(stderr, MSG_COMPRESSED_LAYOUT_DAMAGED, problem);
        std::exit(EXIT_LAUNCHER_FAILURE);
    }
    block_size = read_le32(begin + COMPRESSED_BLOCK_SIZE_OFFSET);
    stream_size = read_le64(begin + COMPRESSED_STREAM_SIZE_OFFSET);
    block_count = compressed_block_count(stream_size, block_size);
    block_table = begin + COMPRESSED_TABLE_OFFSET;
    next_frame = block_table + block_count * COMPRESSED_TABLE_FIELD;
    next_block = 0;
    stream_behind = stream_size;
    *window = {next_frame, next_frame, true};
    return true;
}

namespace {

// What read_next_block returns for a block that decodes but does not match
// the checksum table: its own message names it (MSG_BLOCK_CHECKSUM_MISMATCH).
constexpr const char CHECKSUM_MISMATCH[] = "its checksum does not match";

// Moves the window on to the next block, which must exist. Returns why it
// could not, with the block's index in `failed`: the reason a block does not
// decode, or MSG_OUT_OF_MEMORY.
const char* read_next_block(PayloadWindow* window, std::uint64_t* failed) {
    auto kept = static_cast<std::size_t>(window->limit - window->cursor);
    if (block_area == nullptr) {
        block_area = map_decoder(CARRY_CAPACITY, block_size, &mapping, &mapping_size);
        if (block_area == nullptr) return MSG_OUT_OF_MEMORY;
    }
    std::uint64_t index = next_block++;
    *failed = index;
    std::uint32_t field = read_le32(block_table + index * COMPRESSED_TABLE_FIELD);
    std::uint32_t bytes = compressed_block_stream_bytes(stream_size, block_size, index);
    const unsigned char* stored = next_frame;
    next_frame += field & COMPRESSED_BLOCK_COUNT_MASK;
    stream_behind -= bytes;
    // A stored block is read in place unless bytes before it must stay in
    // front of it.
    if ((field & COMPRESSED_BLOCK_STORED) && kept == 0) {
        if (!stream_block_intact(index, stored, bytes)) return CHECKSUM_MISMATCH;
        window->cursor = stored;
        window->limit = stored + bytes;
        return nullptr;
    }
    if (kept > CARRY_CAPACITY) return DAMAGE_NAME_TOO_LONG;
    std::memmove(block_area - kept, window->cursor, kept);
    if (const char* why = read_compressed_block(context, field, stored, block_area, bytes)) return why;
    // A frame's own checksum was checked as it was decoded; the table's
    // is checked all the same, so that every block meets the same check.
    if (!stream_block_intact(index, block_area, bytes)) return CHECKSUM_MISMATCH;
    window->cursor = block_area - kept;
    window->limit = block_area + bytes;
    return nullptr;
}

}  // namespace

bool advance_compressed_window(PayloadWindow* window, void (*before_failure)()) {
    if (next_block == block_count) return false;
    std::uint64_t index = 0;
    const char* why = read_next_block(window, &index);
    if (why == MSG_OUT_OF_MEMORY) end_out_of_memory(before_failure);
    if (why == CHECKSUM_MISMATCH) end_checksum_mismatch(index, before_failure);
    if (why != nullptr) end_damaged_block(index, why, before_failure);
    return true;
}

int advance_compressed_window_telling(PayloadWindow* window, char* problem, std::size_t capacity) {
    if (next_block == block_count) return 0;
    std::uint64_t index = 0;
    const char* why = read_next_block(window, &index);
    if (why == nullptr) return 1;
    if (why == MSG_OUT_OF_MEMORY) {
        std::snprintf(problem, capacity, "%s\n", MSG_OUT_OF_MEMORY);
    } else if (why == CHECKSUM_MISMATCH) {
        tell_checksum_mismatch(index, problem, capacity);
    } else {
        std::snprintf(problem, capacity, MSG_BLOCK_DAMAGED, static_cast<unsigned long long>(index) + 1,
                      static_cast<unsigned long long>(block_count), why);
    }
    return -1;
}

std::uint64_t compressed_bytes_behind_window() { return stream_behind; }

std::uint64_t compressed_stream_size() { return stream_size; }

void close_compressed_payload() {
    if (block_area == nullptr) return;
    munmap(mapping, mapping_size);
    block_area = nullptr;
    context = nullptr;
}
