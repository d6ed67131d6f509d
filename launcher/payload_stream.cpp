#include "payload_stream.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "block_checksum.hpp"
#include "compressed_format.hpp"
#include "launcher.hpp"
#include "messages.hpp"
#include "payload_symbols.h"
#include "run_end.hpp"

// The launcher of stored payloads is linked without the decoder: these
// stand in for compressed_stream.cpp there, and a compressed payload is
// refused before any of them could be reached.
__attribute__((weak)) bool have_decoder() { return false; }
__attribute__((weak)) bool open_compressed_payload(PayloadWindow*) { return false; }
__attribute__((weak)) bool advance_compressed_window(PayloadWindow*, void (*)()) { return false; }
__attribute__((weak)) std::uint64_t compressed_bytes_behind_window() { return 0; }
__attribute__((weak)) std::uint64_t compressed_stream_size() { return 0; }
__attribute__((weak)) void close_compressed_payload() {}
__attribute__((weak)) int advance_compressed_window_telling(PayloadWindow*, char*, std::size_t) { return 0; }

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

namespace {

bool compressed = false;

// The end of what is mapped already; 0 once prefaulting has given up.
std::uintptr_t prefaulted_until = 1;

std::uintptr_t known_page_size = 0;

// Where the payload's pages handed back end (release_payload_behind).
std::uintptr_t released_until = 0;

// The checksum table of the payload being read (nullptr where the record
// has none), its block size and count, and the stream's next block to
// check: a stored payload's window reaches no further than the blocks
// checked so far.
const unsigned char* check_table = nullptr;
// Whether the processor has AVX2, asked once per table (block_checksum_avx2.cpp).
bool checksum_in_avx2 = false;
std::uint32_t check_block = 0;
std::uint64_t check_count = 0;
std::uint64_t next_checked = 0;

// Sets up the checks of a stream of stream_size bytes, cut into blocks of
// stream_block bytes where it is compressed (0 for a stored payload). A
// table that does not fit the stream ends the process, before anything is
// made.
// False where the table does not fit the stream; no block is then checked.
bool load_checksum_table(std::uint64_t stream_size, std::uint32_t stream_block) {
    check_table = nullptr;
    next_checked = 0;
    std::uint32_t block = check_block_size();
    std::uint64_t size = checksum_table_size();
    if (block == 0 && size == 0) return true;
    if (block == 0 || (stream_block != 0 && block != stream_block) ||
        size != checksum_table_bytes(stream_size, block)) {
        return false;
    }
    check_table = checksum_table();
    // The processor's features are read by a constructor of the compiler's
    // runtime; reading them here again costs one CPUID and does not depend
    // on constructors having run (or their order) in a static executable.
    __builtin_cpu_init();
    checksum_in_avx2 = __builtin_cpu_supports("avx2") != 0;
    check_block = block;
    check_count = size / CHECKSUM_FIELD;
    return true;
}

void open_checksum_table(std::uint64_t stream_size, std::uint32_t stream_block) {
    if (!load_checksum_table(stream_size, stream_block)) {
        std::fputs(MSG_CHECKSUM_TABLE_DAMAGED, stderr);
        std::exit(EXIT_LAUNCHER_FAILURE);
    }
}

// Whether the self-service's reading found the table fitting its stream.
bool inspected_table_fits = true;

// A stored payload: checks its next block and moves the window's limit to
// its end; false at the payload's end, or at once where there is no table
// (the window then holds the whole payload from the start).
bool advance_stored_window(PayloadWindow* window, void (*before_failure)()) {
    if (check_table == nullptr || next_checked == check_count) return false;
    std::uint64_t start = next_checked * check_block;
    std::uint64_t left = payload_size() - start;
    auto size = static_cast<std::size_t>(left < check_block ? left : check_block);
    const unsigned char* block = payload_begin() + start;
    // The hash is the first to read these pages: they are mapped ahead of
    // it rather than faulted in one by one. The reading is still at the
    // cursor, a name's bytes before the block at most.
    prefault_payload(window->cursor, static_cast<std::size_t>(block + size - window->cursor));
    check_stream_block(next_checked, block, size, before_failure);
    ++next_checked;
    window->limit = block + size;
    return true;
}

std::uintptr_t page_size() {
    if (known_page_size == 0) known_page_size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    return known_page_size;
}

// Hands back the payload's whole pages from the last place handed back up
// to `at`, an address in the payload.
void hand_back_before(std::uintptr_t at) {
    std::uintptr_t page = page_size();
    std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(payload_begin()) + page - 1) & ~(page - 1);
    std::uintptr_t from = released_until > first ? released_until : first;
    std::uintptr_t to = at & ~(page - 1);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): madvise takes the page boundary as an address
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    released_until = to;
}

// Hands back what lies behind `at` once the reading has moved RELEASE_STEP
// on from the last place handed back.
inline void release_behind(std::uintptr_t at) {
    if (at >= released_until + RELEASE_STEP) hand_back_before(at);
}

}  // namespace

void release_payload_behind(const unsigned char* cursor) {
    release_behind(reinterpret_cast<std::uintptr_t>(cursor));
}

void prefault_payload(const unsigned char* cursor, std::size_t length) {
    if (compressed) return;
    auto at = reinterpret_cast<std::uintptr_t>(cursor);
    release_behind(at);
    if (at + length <= prefaulted_until || prefaulted_until == 0) return;
    std::uintptr_t end = reinterpret_cast<std::uintptr_t>(payload_begin()) + payload_size();
    std::uintptr_t from = (at > prefaulted_until ? at : prefaulted_until) & ~(page_size() - 1);
    std::uintptr_t ahead = length > PREFAULT_WINDOW ? length : PREFAULT_WINDOW;
    std::uintptr_t to = end - from > ahead ? from + ahead : end;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): madvise takes the page boundary as an address
    void* start = reinterpret_cast<void*>(from);
    if (madvise(start, to - from, MADV_POPULATE_READ) == 0) {
        prefaulted_until = to;
        return;
    }
    // A kernel before 5.14 does not know MADV_POPULATE_READ: there, the
    // page cache is asked to read the rest ahead once, and each page is
    // mapped as it is read.
    madvise(start, end - from, MADV_WILLNEED);
    prefaulted_until = 0;
}

namespace {

std::uint64_t fastest_block_checksum(const unsigned char* bytes, std::size_t size) {
    return checksum_in_avx2 ? block_checksum_avx2(bytes, size) : block_checksum(bytes, size);
}

}  // namespace

bool stream_block_intact(std::uint64_t index, const unsigned char* bytes, std::size_t size) {
    return check_table == nullptr ||
           fastest_block_checksum(bytes, size) == read_le64(check_table + index * CHECKSUM_FIELD);
}

void tell_checksum_mismatch(std::uint64_t index, char* problem, std::size_t capacity) {
    std::snprintf(problem, capacity, MSG_BLOCK_CHECKSUM_MISMATCH, static_cast<unsigned long long>(index) + 1,
                  static_cast<unsigned long long>(check_count));
}

[[noreturn]] void end_checksum_mismatch(std::uint64_t index, void (*before_failure)()) {
    std::fprintf(stderr, MSG_BLOCK_CHECKSUM_MISMATCH, static_cast<unsigned long long>(index) + 1,
                 static_cast<unsigned long long>(check_count));
    before_failure();
    end_failed_run();
}

void check_stream_block(std::uint64_t index, const unsigned char* bytes, std::size_t size,
                        void (*before_failure)()) {
    if (!stream_block_intact(index, bytes, size)) end_checksum_mismatch(index, before_failure);
}

bool open_payload_stream(PayloadWindow* window) {
    const unsigned char* begin = payload_begin();
    std::uint64_t size = payload_size();
    std::uint32_t encoding = payload_encoding();
    released_until = reinterpret_cast<std::uintptr_t>(begin);
    if (encoding == MOLVEX_ENCODING_STORED) {
        compressed = false;
        if (prefaulted_until != 0) prefaulted_until = 1;
        if (size < PAYLOAD_HEADER_SIZE) return false;
        open_checksum_table(size, 0);
        if (std::memcmp(begin, PAYLOAD_HEADER, PAYLOAD_HEADER_SIZE) != 0) {
            // A header that damage changed is told as its block's damage.
            if (check_table != nullptr) {
                check_stream_block(0, begin,
                                   static_cast<std::size_t>(size < check_block ? size : check_block), [] {});
            }
            return false;
        }
        // With a table, the window grows one checked block at a time.
        *window = {begin + PAYLOAD_HEADER_SIZE,
                   check_table != nullptr ? begin + PAYLOAD_HEADER_SIZE : begin + size, false};
        return true;
    }
    if (encoding != MOLVEX_ENCODING_ZSTD || !have_decoder()) {
        std::fprintf(stderr, MSG_ENCODING_UNKNOWN, static_cast<unsigned>(encoding));
        std::exit(EXIT_LAUNCHER_FAILURE);
    }
    compressed = true;
    if (!open_compressed_payload(window)) return false;
    // The header was found sound.
    open_checksum_table(compressed_stream_size(), read_le32(begin + COMPRESSED_BLOCK_SIZE_OFFSET));
    return true;
}

bool advance_payload_window(PayloadWindow* window, void (*before_failure)()) {
    return compressed ? advance_compressed_window(window, before_failure)
                      : advance_stored_window(window, before_failure);
}

std::uint64_t payload_bytes_behind_window() {
    if (compressed) return compressed_bytes_behind_window();
    if (check_table == nullptr) return 0;
    std::uint64_t checked = next_checked * check_block;
    return checked < payload_size() ? payload_size() - checked : 0;
}

std::uint64_t unpacked_payload_size() { return compressed ? compressed_stream_size() : payload_size(); }

// The payload's pages are read-only and never written, so the kernel drops
// the mappings and the page cache keeps the bytes (a later read would
// simply fault them in again). The whole range is released again after the
// last entry, whatever was handed back behind the reading: a fault on a
// large page-cache folio may have mapped pages behind the cursor again.
void close_payload_stream() {
    std::uintptr_t page = page_size();
    auto begin = reinterpret_cast<std::uintptr_t>(payload_begin());
    auto end = begin + payload_size();
    std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    std::uintptr_t last = end & ~(page - 1);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): madvise takes the page boundary as an address
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
    if (compressed) close_compressed_payload();
}

bool checksum_table_matches() {
    if (!inspected_table_fits) return false;
    // A compressed payload's blocks were checked as they were read.
    if (compressed) return true;
    if (!load_checksum_table(payload_size(), 0)) return false;
    if (check_table == nullptr) return true;
    const unsigned char* stream = payload_begin();
    std::uint64_t size = payload_size();
    for (std::uint64_t index = 0, start = 0; start < size; ++index, start += check_block) {
        std::uint64_t left = size - start;
        if (!stream_block_intact(index, stream + start,
                                 static_cast<std::size_t>(left < check_block ? left : check_block))) {
            return false;
        }
    }
    return true;
}

bool open_inspected_payload(PayloadWindow* window, char* problem, std::size_t capacity) {
    const unsigned char* begin = payload_begin();
    std::uint32_t encoding = payload_encoding();
    if (encoding == MOLVEX_ENCODING_STORED) {
        compressed = false;
        // The window holds the whole payload: its blocks are checked in
        // place once it has been read (checksum_table_matches), and no
        // table stays loaded meanwhile, which would hold the window back.
        inspected_table_fits = load_checksum_table(payload_size(), 0);
        check_table = nullptr;
        *window = {begin, begin + payload_size(), false};
        return true;
    }
    if (encoding != MOLVEX_ENCODING_ZSTD || !have_decoder()) {
        std::snprintf(problem, capacity, MSG_ENCODING_UNKNOWN, static_cast<unsigned>(encoding));
        return false;
    }
    if (const char* layout = compressed_layout_problem(begin, payload_size())) {
        std::snprintf(problem, capacity, MSG_COMPRESSED_LAYOUT_DAMAGED, layout);
        return false;
    }
    compressed = open_compressed_payload(window);
    // Each block is checked against the table as it is read.
    if (compressed)
        inspected_table_fits =
            load_checksum_table(compressed_stream_size(), read_le32(begin + COMPRESSED_BLOCK_SIZE_OFFSET));
    return compressed;
}

int advance_inspected_window(PayloadWindow* window, char* problem, std::size_t capacity) {
    return compressed ? advance_compressed_window_telling(window, problem, capacity) : 0;
}
