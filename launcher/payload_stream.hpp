// Where unpacking reads the payload's bytes (payload_format.hpp) from: in
// place in the image for a stored payload, and block by block through one
// buffer for a compressed one (compressed_format.hpp). Unpacking reads the
// bytes in a window [cursor, limit) and moves the window on when it needs
// more; a stored payload is one window from the start when its record has
// no checksum table, and grows one checked block at a time when it has.
//
// Only the launcher that compressed files carry has the decoder
// (compressed_stream.cpp); the others read stored payloads alone, and a
// record that names another encoding is damage to them.
#pragma once

#include <cstddef>
#include <cstdint>

// How far ahead of the reading the image's pages are mapped: a few
// megabytes at a time, measured to cost the fewest faults while the first
// files are written as soon as with none.
inline constexpr std::uintptr_t PREFAULT_WINDOW = std::uintptr_t{8} << 20;
// The image's pages behind the reading are handed back each time it has
// moved this far on, so that the launcher's resident memory stays bounded
// whatever the payload's size: the payload's pages in it are at most about
// PREFAULT_WINDOW ahead of the reading and RELEASE_STEP behind it, and
// what a fault on a large page-cache folio maps again just behind a place
// handed back, which does not add up (the peak measured the same for 1 and
// 3 GiB) and goes at the end. Handing those back again each time cost a
// start of the delivered tree 7% more faults and time.
inline constexpr std::uintptr_t RELEASE_STEP = std::uintptr_t{8} << 20;

struct PayloadWindow {
    const unsigned char* cursor;
    const unsigned char* limit;
    // A compressed payload's stream still starts with PAYLOAD_HEADER, which
    // its reader checks once the first block is decoded.
    bool header_unread;
};

// Checks what lies before the payload's first entry and sets the window
// at the payload's start. False when a stored payload lacks its header
// (the caller says so); a compressed payload whose header or block table
// is damaged, or an encoding this launcher cannot decode, ends the process
// with a message and exit code 2 (nothing is made before this check). May
// be called again to read the payload anew.
bool open_payload_stream(PayloadWindow* window);

// Moves the window on: the unread bytes in it (fewer than NAME_CAPACITY)
// stay in front of the next bytes of the payload. False at the payload's
// end. A block that does not decode, or whose bytes do not match their
// checksum (block_checksum.hpp), ends the run through end_failed_run, after
// `before_failure` (which releases what the caller holds): no byte of the
// window has been used before its block was checked. A checksum table that
// does not fit the payload ends the process in open_payload_stream.
bool advance_payload_window(PayloadWindow* window, void (*before_failure)());

// Checks block `index` of the payload's stream, its `size` bytes at
// `bytes`, against the record's checksum table, and ends the run as
// advance_payload_window says where they differ. Nothing to check without
// a table.
void check_stream_block(std::uint64_t index, const unsigned char* bytes, std::size_t size,
                        void (*before_failure)());
// The parts of that check, for the compressed payload's reader: whether
// block `index` matches (true without a table), the message of one that does
// not, told in `problem` or ending the run as check_stream_block does.
bool stream_block_intact(std::uint64_t index, const unsigned char* bytes, std::size_t size);
void tell_checksum_mismatch(std::uint64_t index, char* problem, std::size_t capacity);
[[noreturn]] void end_checksum_mismatch(std::uint64_t index, void (*before_failure)());

// A stored payload: maps the image's pages of [cursor, cursor + length)
// ahead of their reading, with a window of pages behind them, so that
// writing the files does not stop at a page fault every few pages, and
// hands back those behind the cursor as release_payload_behind does. Cheap
// when those pages are mapped already. The cursor is where the reading is:
// nothing before it is read again.
void prefault_payload(const unsigned char* cursor, std::size_t length);

// Hands back the image's pages of the payload that lie wholly before
// `cursor`, an address in the payload's image before which nothing is read
// again, once it is RELEASE_STEP past the last time: they are read-only and
// never written, so the page cache keeps their bytes and a read would only
// fault them in again.
void release_payload_behind(const unsigned char* cursor);

// The payload's bytes that lie behind the window.
std::uint64_t payload_bytes_behind_window();

// The byte count of the payload unpacked: its stored size, or the stream
// size of a compressed one. For the check of the room to unpack into.
std::uint64_t unpacked_payload_size();

// Once every entry has been read: hands the payload's pages and the
// decoder's memory back, so that the launcher keeps none of it resident
// while the main program runs.
void close_payload_stream();

// The self-service's reading: as open_payload_stream and
// advance_payload_window, but the window starts at the payload's header
// (the stream's, for a compressed payload), which the reader checks, and
// damage is told in `problem`, a whole message (MSG_*), rather than ending
// the process. False where the encoding is unknown or a compressed
// payload's header or block table is damaged.
bool open_inspected_payload(PayloadWindow* window, char* problem, std::size_t capacity);
// 1 when the window moved on, 0 at the payload's end, -1 where the next
// block does not decode or memory is short, as `problem` then says.
int advance_inspected_window(PayloadWindow* window, char* problem, std::size_t capacity);
// After the self-service has read the payload whole through the window
// above: whether the record's checksum table is its stream's. True where
// there is no table; a compressed payload's blocks were checked as they
// were read, a stored payload's are checked now, in place.
bool checksum_table_matches();

// The compressed payload's side, defined where the decoder is linked in
// (compressed_stream.cpp); the functions above call them for a payload
// whose record says it is compressed. Without the decoder, weak
// definitions in payload_stream.cpp stand in, have_decoder() is false and
// such a payload is refused.
bool have_decoder();
// Checks the header and the block table; false for other magic (a
// missing header), and a damaged table ends the process as
// open_payload_stream says.
bool open_compressed_payload(PayloadWindow* window);
bool advance_compressed_window(PayloadWindow* window, void (*before_failure)());
std::uint64_t compressed_bytes_behind_window();
std::uint64_t compressed_stream_size();
// Hands the decoder's memory back.
void close_compressed_payload();
int advance_compressed_window_telling(PayloadWindow* window, char* problem, std::size_t capacity);
