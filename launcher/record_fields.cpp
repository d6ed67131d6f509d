// The settings that molvex-pack wrote into the record (layout in
// payload_symbols.h), read through record_begin(): the image's record in a
// packed launcher (payload_image.cpp), a stand-in's elsewhere.
#include <cstddef>
#include <cstdint>

#include "launcher.hpp"
#include "payload_symbols.h"

// Decodes the record afresh on each call and caches nothing: numbers are read at fixed offsets,
// and texts come back as pointers into the record itself. The getters pass numbers on as they
// stand, so a damaged value reaches the caller unnoticed. The self-service therefore runs
// require_settings, which uses known_record_values and the nullptr results here, before it prints
// any of them.
std::uint64_t payload_size() { return read_le64(record_begin() + MOLVEX_RECORD_PAYLOAD_SIZE_OFFSET); }

std::uint32_t payload_encoding() { return read_le32(record_begin() + MOLVEX_RECORD_ENCODING_OFFSET); }

bool reuse_mode() { return read_le32(record_begin() + MOLVEX_RECORD_MODE_OFFSET) == MOLVEX_MODE_REUSE; }

namespace {

// A text field of the record, or nullptr when it lacks its terminator.
const char* record_text(std::size_t offset, std::size_t field) {
    const auto* text = reinterpret_cast<const char*>(record_begin() + offset);
    // The search stays inside the field: with a field of 4, "abc" ends at i = 3 and is returned,
    // while "abcd" gives nullptr.
    for (std::size_t i = 0; i < field; ++i) {
        if (text[i] == '\0') return text;
    }
    return nullptr;
}

}  // namespace

// require_settings tests the three cache texts in reuse mode alone, so in per-run mode they may
// still be nullptr.
const char* cache_root_template() {
    return record_text(MOLVEX_RECORD_TEMPLATE_OFFSET, MOLVEX_RECORD_TEMPLATE_FIELD);
}
const char* cache_name() { return record_text(MOLVEX_RECORD_NAME_OFFSET, MOLVEX_RECORD_NAME_FIELD); }
const char* cache_key() { return record_text(MOLVEX_RECORD_KEY_OFFSET, MOLVEX_RECORD_KEY_FIELD); }

std::uint64_t entry_list_size() { return read_le64(record_begin() + MOLVEX_RECORD_LIST_SIZE_OFFSET); }

std::uint32_t check_block_size() { return read_le32(record_begin() + MOLVEX_RECORD_CHECK_BLOCK_OFFSET); }

std::uint64_t checksum_table_size() { return read_le64(record_begin() + MOLVEX_RECORD_CHECK_TABLE_OFFSET); }

// The table follows the payload and the entry list: with sizes 1000 and 50 it starts 1050 bytes
// after payload_begin().
const unsigned char* checksum_table() { return payload_begin() + payload_size() + entry_list_size(); }

bool stop_signal_as_received() {
    return read_le32(record_begin() + MOLVEX_RECORD_STOP_SIGNAL_OFFSET) == MOLVEX_STOP_RECEIVED;
}

// MOLVEX_GRACE_UNLIMITED is no count of seconds; compare with it first.
std::uint32_t grace_period_seconds() { return read_le32(record_begin() + MOLVEX_RECORD_GRACE_OFFSET); }

std::uint32_t record_version() { return read_le32(record_begin() + MOLVEX_RECORD_VERSION_OFFSET); }

const unsigned char* payload_digest() { return record_begin() + MOLVEX_RECORD_DIGEST_OFFSET; }

const char* packer_version() { return record_text(MOLVEX_RECORD_PACKER_OFFSET, MOLVEX_RECORD_PACKER_FIELD); }

// Reads mode and stop signal raw, since reuse_mode() and stop_signal_as_received() turn an unknown
// value into a plain false.
bool known_record_values() {
    std::uint32_t mode = read_le32(record_begin() + MOLVEX_RECORD_MODE_OFFSET);
    std::uint32_t stop = read_le32(record_begin() + MOLVEX_RECORD_STOP_SIGNAL_OFFSET);
    std::uint32_t encoding = payload_encoding();
    return (mode == MOLVEX_MODE_PER_RUN || mode == MOLVEX_MODE_REUSE) &&
           (stop == MOLVEX_STOP_SIGINT || stop == MOLVEX_STOP_RECEIVED) &&
           (encoding == MOLVEX_ENCODING_STORED || encoding == MOLVEX_ENCODING_ZSTD);
}
