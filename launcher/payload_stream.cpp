#include "payload_stream.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compressed_format.hpp"
#include "launcher.hpp"
#include "messages.hpp"
#include "payload_symbols.h"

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

// How far ahead of the reading the image's pages are mapped: a few
// megabytes at a time, measured to cost the fewest faults while the first
// files are written as soon as with none.
constexpr std::uintptr_t PREFAULT_WINDOW = std::uintptr_t{8} << 20;
// The end of what is mapped already; 0 once prefaulting has given up.
std::uintptr_t prefaulted_until = 1;

std::uintptr_t known_page_size = 0;

std::uintptr_t page_size() {
    if (known_page_size == 0) known_page_size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    return known_page_size;
}

}  // namespace

void prefault_payload(const unsigned char* cursor, std::size_t length) {
    auto at = reinterpret_cast<std::uintptr_t>(cursor);
    if (compressed || at + length <= prefaulted_until || prefaulted_until == 0) return;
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

bool open_payload_stream(PayloadWindow* window) {
    const unsigned char* begin = payload_begin();
    std::uint64_t size = payload_size();
    std::uint32_t encoding = payload_encoding();
    if (encoding == MOLVEX_ENCODING_STORED) {
        compressed = false;
        if (prefaulted_until != 0) prefaulted_until = 1;
        *window = {begin + PAYLOAD_HEADER_SIZE, begin + size, false};
        return size >= PAYLOAD_HEADER_SIZE && std::memcmp(begin, PAYLOAD_HEADER, PAYLOAD_HEADER_SIZE) == 0;
    }
    if (encoding != MOLVEX_ENCODING_ZSTD || !have_decoder()) {
        std::fprintf(stderr, MSG_ENCODING_UNKNOWN, static_cast<unsigned>(encoding));
        std::exit(EXIT_LAUNCHER_FAILURE);
    }
    compressed = true;
    return open_compressed_payload(window);
}

bool advance_payload_window(PayloadWindow* window, void (*before_failure)()) {
    return compressed && advance_compressed_window(window, before_failure);
}

std::uint64_t payload_bytes_behind_window() { return compressed ? compressed_bytes_behind_window() : 0; }

std::uint64_t unpacked_payload_size() { return compressed ? compressed_stream_size() : payload_size(); }

// The payload's pages are read-only and never written, so the kernel drops
// the mappings and the page cache keeps the bytes (a later read would
// simply fault them in again). The whole range is released at once, after
// the last entry: a fault on a large page-cache folio may map pages behind
// the cursor again.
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

bool open_inspected_payload(PayloadWindow* window, char* problem, std::size_t capacity) {
    const unsigned char* begin = payload_begin();
    std::uint32_t encoding = payload_encoding();
    if (encoding == MOLVEX_ENCODING_STORED) {
        compressed = false;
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
    return compressed;
}

int advance_inspected_window(PayloadWindow* window, char* problem, std::size_t capacity) {
    return compressed ? advance_compressed_window_telling(window, problem, capacity) : 0;
}
