/*
 * Translates between the fixed byte layout of a packed executable's record and the settings the
 * packer works with, and words those settings for listings. The store functions write into a
 * record buffer at the newest version's offsets, each touching just its own fields, so they can
 * run in any order. Reading goes the other way: check_record_kind() has to accept the bytes first,
 * because record_version() and read_record_settings() read at fixed offsets without testing the
 * length. read_record_settings() then picks the field widths and the optional fields by version
 * through layout_of().
 */
#include "image_record.hpp"

#include <algorithm>
#include <cstring>

#include "error_text.hpp"
#include "extraction_names.hpp"
#include "listing_format.hpp"
#include "reuse_format.hpp"

namespace molvex {

namespace {

// A text field: the text, its terminator, zeros to the field's end.
bool store_text(std::span<unsigned char> field, std::string_view text, std::string_view what,
                std::string* err) {
    // The comparison is >= so that one byte is left for the terminator: a field of 64 bytes takes
    // a text of at most 63. An overlong text is refused before the field is touched, not cut.
    if (text.size() >= field.size()) {
        *err = std::string(what) + " has " + std::to_string(text.size()) + " bytes, more than the " +
               std::to_string(field.size() - 1) + " that the launcher has room for";
        return false;
    }
    // Clearing the whole field first supplies the terminator and removes the rest of a longer text
    // stored earlier, so equal settings give equal record bytes.
    std::fill(field.begin(), field.end(), 0);
    std::memcpy(field.data(), text.data(), text.size());
    return true;
}

// The inverse of store_text(): the text ends at the field's first zero byte, and what follows that
// byte is not looked at. A field of zeros gives an empty text.
bool read_text(std::span<const unsigned char> field, std::string_view what, std::string* text,
               std::string* err) {
    const auto* end = static_cast<const unsigned char*>(std::memchr(field.data(), 0, field.size()));
    if (end == nullptr) {
        *err = "damaged record: its " + std::string(what) + " lacks its terminator";
        return false;
    }
    text->assign(reinterpret_cast<const char*>(field.data()), static_cast<std::size_t>(end - field.data()));
    return true;
}

// Where the fields of a record of each version lie, where they differ.
struct RecordLayout {
    std::size_t key_field = MOLVEX_RECORD_KEY_FIELD;
    std::size_t template_field = MOLVEX_RECORD_TEMPLATE_FIELD;
    bool has_stop_settings = true;
    bool has_digest = true;
    bool has_encoding = true;
    bool has_checksums = true;
};

// Starts from the newest layout and takes back one version's change after another until it reaches
// the version asked for, so the tests must stay in falling order. Version 4 loses the checksum
// table and the encoding but keeps its digest and stop settings; version 2 goes through all the
// steps. A new record version needs its step at the top.
RecordLayout layout_of(std::uint32_t version) {
    RecordLayout layout;
    if (version >= 6) return layout;
    // Version 5: no checksum table.
    layout.has_checksums = false;
    if (version >= 5) return layout;
    // Version 4: every payload was stored.
    layout.has_encoding = false;
    if (version >= 4) return layout;
    // Version 3: the cache root template reached the entry list's size.
    layout.template_field = MOLVEX_RECORD_V3_TEMPLATE_FIELD;
    layout.has_digest = false;
    if (version >= 3) return layout;
    // Version 2: the content key's field reached the cache name, over the
    // room that the stop settings took later.
    layout.key_field = MOLVEX_RECORD_NAME_OFFSET - MOLVEX_RECORD_KEY_OFFSET;
    layout.has_stop_settings = false;
    return layout;
}

std::string hex_text(const unsigned char* bytes, std::size_t size) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += HEX[bytes[i] >> 4];
        text += HEX[bytes[i] & 0xf];
    }
    return text;
}

}  // namespace

bool check_record_kind(std::span<const unsigned char> record, std::string* err) {
    if (record.size() < MOLVEX_RECORD_SIZE) {
        *err = "its record section " + std::string(RECORD_SECTION) + " has fewer than " +
               std::to_string(MOLVEX_RECORD_SIZE) + " bytes";
        return false;
    }
    // Records of all versions read here share one size, so a differing size field marks another
    // kind of record, not an older one. The version is looked at afterwards, since in a foreign
    // record it would mean nothing.
    if (std::memcmp(record.data(), MOLVEX_RECORD_MAGIC, MOLVEX_RECORD_MAGIC_SIZE) != 0 ||
        read_le32(record.data() + MOLVEX_RECORD_SIZE_OFFSET) != MOLVEX_RECORD_SIZE) {
        *err = "its record is of another kind than this molvex-pack reads";
        return false;
    }
    const std::uint32_t version = record_version(record);
    if (version > MOLVEX_RECORD_VERSION) {
        *err = "its record is of version " + std::to_string(version) + ", newer than version " +
               std::to_string(MOLVEX_RECORD_VERSION) +
               ", the newest that this molvex-pack reads; use a newer molvex-pack";
        return false;
    }
    if (version < MOLVEX_RECORD_OLDEST_VERSION) {
        *err = "its record is of version " + std::to_string(version) + ", older than version " +
               std::to_string(MOLVEX_RECORD_OLDEST_VERSION) + ", the oldest that this molvex-pack reads";
        return false;
    }
    return true;
}

std::uint32_t record_version(std::span<const unsigned char> record) {
    return read_le32(record.data() + MOLVEX_RECORD_VERSION_OFFSET);
}

bool store_packer_version(std::span<unsigned char> record, std::string_view version, std::string* err) {
    return store_text(record.subspan(MOLVEX_RECORD_PACKER_OFFSET, MOLVEX_RECORD_PACKER_FIELD), version,
                      "the packer's version", err);
}

// The mode is written before the texts are tested, so after a failure the record already says
// reuse mode and must not be used. The entry list in `reuse` is not touched here.
bool store_reuse_settings(std::span<unsigned char> record, const ReuseSettings& reuse, std::string* err) {
    write_le32(record.data() + MOLVEX_RECORD_MODE_OFFSET, MOLVEX_MODE_REUSE);
    return store_text(record.subspan(MOLVEX_RECORD_NAME_OFFSET, MOLVEX_RECORD_NAME_FIELD), reuse.cache_name,
                      "the cache name", err) &&
           store_text(record.subspan(MOLVEX_RECORD_TEMPLATE_OFFSET, MOLVEX_RECORD_TEMPLATE_FIELD),
                      reuse.cache_template, "the cache root template", err);
}

void store_encoding(std::span<unsigned char> record, std::uint32_t encoding) {
    write_le32(record.data() + MOLVEX_RECORD_ENCODING_OFFSET, encoding);
}

// verify_packed_file() takes two zeros to mean that there is no table, so both values have to be
// set together.
void store_checksum_table(std::span<unsigned char> record, std::uint32_t block_size,
                          std::uint64_t table_size) {
    write_le32(record.data() + MOLVEX_RECORD_CHECK_BLOCK_OFFSET, block_size);
    write_le64(record.data() + MOLVEX_RECORD_CHECK_TABLE_OFFSET, table_size);
}

void store_stop_settings(std::span<unsigned char> record, const StopSettings& stop) {
    write_le32(record.data() + MOLVEX_RECORD_STOP_SIGNAL_OFFSET, stop.signal);
    write_le32(record.data() + MOLVEX_RECORD_GRACE_OFFSET, stop.grace_seconds);
}

std::string content_key_text(const Sha256::Digest& digest) {
    return hex_text(digest.data(), CACHE_KEY_BYTES);
}

std::string digest_text(const Sha256::Digest& digest) { return hex_text(digest.data(), digest.size()); }

// Reading stops at the first damage, so after a failure `settings` is partly filled and of no use.
// Starting from a fresh RecordSettings gives the fields that an older version lacks their
// defaults: a version 4 record comes out as stored, without a checksum table.
bool read_record_settings(std::span<const unsigned char> record, RecordSettings* settings, std::string* err) {
    *settings = RecordSettings{};
    settings->version = record_version(record);
    const RecordLayout layout = layout_of(settings->version);
    settings->payload_size = read_le64(record.data() + MOLVEX_RECORD_PAYLOAD_SIZE_OFFSET);
    settings->entry_list_size = read_le64(record.data() + MOLVEX_RECORD_LIST_SIZE_OFFSET);
    settings->mode = read_le32(record.data() + MOLVEX_RECORD_MODE_OFFSET);
    if (settings->mode != MOLVEX_MODE_PER_RUN && settings->mode != MOLVEX_MODE_REUSE) {
        *err = "damaged record: it names the unknown mode " + std::to_string(settings->mode);
        return false;
    }
    if (layout.has_encoding) {
        settings->encoding = read_le32(record.data() + MOLVEX_RECORD_ENCODING_OFFSET);
        if (settings->encoding != MOLVEX_ENCODING_STORED && settings->encoding != MOLVEX_ENCODING_ZSTD) {
            *err = "damaged record: it names the unknown encoding " + std::to_string(settings->encoding);
            return false;
        }
    }
    if (layout.has_checksums) {
        settings->check_block_size = read_le32(record.data() + MOLVEX_RECORD_CHECK_BLOCK_OFFSET);
        settings->checksum_table_size = read_le64(record.data() + MOLVEX_RECORD_CHECK_TABLE_OFFSET);
    }
    if (layout.has_stop_settings) {
        settings->stop.signal = read_le32(record.data() + MOLVEX_RECORD_STOP_SIGNAL_OFFSET);
        if (stop_signal_name(settings->stop.signal).empty()) {
            *err =
                "damaged record: it names the unknown stop signal " + std::to_string(settings->stop.signal);
            return false;
        }
        // Every number of seconds is a grace period the launcher keeps to.
        settings->stop.grace_seconds = read_le32(record.data() + MOLVEX_RECORD_GRACE_OFFSET);
    }
    // All three texts are read in per-run mode too, where fields of zeros come out empty. The
    // widths come from the layout: in a version 2 record the key's field goes on to the cache
    // name, so a terminator found further along still counts.
    if (!read_text(record.subspan(MOLVEX_RECORD_KEY_OFFSET, layout.key_field), "content key",
                   &settings->content_key, err) ||
        !read_text(record.subspan(MOLVEX_RECORD_NAME_OFFSET, MOLVEX_RECORD_NAME_FIELD), "cache name",
                   &settings->cache_name, err) ||
        !read_text(record.subspan(MOLVEX_RECORD_TEMPLATE_OFFSET, layout.template_field),
                   "cache root template", &settings->cache_template, err)) {
        return false;
    }
    if (layout.has_digest) {
        std::string packer;
        if (!read_text(record.subspan(MOLVEX_RECORD_PACKER_OFFSET, MOLVEX_RECORD_PACKER_FIELD),
                       "packer version", &packer, err)) {
            return false;
        }
        // The packer's version and the digest are set together, so either both are present or
        // neither is; packer_line() and info_header() each test one of them.
        settings->packer_version = std::move(packer);
        Sha256::Digest digest;
        std::copy_n(record.data() + MOLVEX_RECORD_DIGEST_OFFSET, digest.size(), digest.begin());
        settings->digest = digest;
    }
    return true;
}

// Texts from the record go through printable(), as they may hold control characters that would
// break the line. The temporaries live until the whole call is done, so their c_str() pointers
// stay valid for format_line().
std::string settings_line(const RecordSettings& settings) {
    if (settings.mode == MOLVEX_MODE_REUSE) {
        return format_line(LISTING_MODE_REUSE, printable(settings.cache_template).c_str(),
                           printable(settings.cache_name).c_str(), printable(settings.content_key).c_str());
    }
    return format_line(LISTING_MODE_PER_RUN, printable(EXTRACTION_TEMPLATE).c_str());
}

std::string packer_line(const RecordSettings& settings) {
    if (!settings.packer_version)
        return format_line(LISTING_PACKER_UNKNOWN, static_cast<unsigned>(settings.version));
    return format_line(LISTING_PACKER, printable(*settings.packer_version).c_str(),
                       static_cast<unsigned>(settings.version));
}

}  // namespace molvex
