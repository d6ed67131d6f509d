#include "payload_stream.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
__attribute__((weak)) const unsigned char* decode_whole_payload(std::uint64_t*, int) { return nullptr; }

namespace {

bool compressed = false;

}  // namespace

bool open_payload_stream(PayloadWindow* window) {
    const unsigned char* begin = payload_begin();
    std::uint64_t size = payload_size();
    std::uint32_t encoding = payload_encoding();
    if (encoding == MOLVEX_ENCODING_STORED) {
        compressed = false;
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
    auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    auto begin = reinterpret_cast<std::uintptr_t>(payload_begin());
    auto end = begin + payload_size();
    std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    std::uintptr_t last = end & ~(page - 1);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): madvise takes the page boundary as an address
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
    if (compressed) close_compressed_payload();
}

const unsigned char* whole_payload(std::uint64_t* size, int failure_exit_code) {
    PayloadWindow window;
    *size = payload_size();
    if (!open_payload_stream(&window) || !compressed) return payload_begin();
    return decode_whole_payload(size, failure_exit_code);
}
