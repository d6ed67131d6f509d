#include "image_record.hpp"

#include <algorithm>
#include <cstring>

#include "error_text.hpp"
#include "launcher.hpp"
#include "reuse_format.hpp"

namespace molvex {

namespace {

// A text field: the text, its terminator, zeros to the field's end.
bool store_text(std::span<unsigned char> field, std::string_view text, std::string_view what, std::string* err) {
    if (text.size() >= field.size()) {
        *err = std::string(what) + " has " + std::to_string(text.size()) + " bytes, more than the " +
               std::to_string(field.size() - 1) + " that the launcher has room for";
        return false;
    }
    std::fill(field.begin(), field.end(), 0);
    std::memcpy(field.data(), text.data(), text.size());
    return true;
}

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

}  // namespace

bool check_record_kind(std::span<const unsigned char> record, std::string* err) {
    if (record.size() < MOLVEX_RECORD_SIZE) {
        *err = "its record section " + std::string(RECORD_SECTION) + " has fewer than " +
               std::to_string(MOLVEX_RECORD_SIZE) + " bytes";
        return false;
    }
    if (std::memcmp(record.data(), MOLVEX_RECORD_MAGIC, MOLVEX_RECORD_MAGIC_SIZE) != 0 ||
        read_le32(record.data() + MOLVEX_RECORD_VERSION_OFFSET) != MOLVEX_RECORD_VERSION ||
        read_le32(record.data() + MOLVEX_RECORD_SIZE_OFFSET) != MOLVEX_RECORD_SIZE) {
        *err = "its record is of another kind or version than this molvex-pack writes";
        return false;
    }
    return true;
}

bool store_reuse_settings(std::span<unsigned char> record, const ReuseSettings& reuse, std::string* err) {
    write_le32(record.data() + MOLVEX_RECORD_MODE_OFFSET, MOLVEX_MODE_REUSE);
    return store_text(record.subspan(MOLVEX_RECORD_NAME_OFFSET, MOLVEX_RECORD_NAME_FIELD), reuse.cache_name,
                      "the cache name", err) &&
           store_text(record.subspan(MOLVEX_RECORD_TEMPLATE_OFFSET, MOLVEX_RECORD_TEMPLATE_FIELD),
                      reuse.cache_template, "the cache root template", err);
}

void store_stop_settings(std::span<unsigned char> record, const StopSettings& stop) {
    write_le32(record.data() + MOLVEX_RECORD_STOP_SIGNAL_OFFSET, stop.signal);
    write_le32(record.data() + MOLVEX_RECORD_GRACE_OFFSET, stop.grace_seconds);
}

std::string content_key_text(const Sha256::Digest& digest) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string key;
    for (std::size_t i = 0; i < CACHE_KEY_BYTES; ++i) {
        key += HEX[digest[i] >> 4];
        key += HEX[digest[i] & 0xf];
    }
    return key;
}

bool read_record_settings(std::span<const unsigned char> record, RecordSettings* settings, std::string* err) {
    settings->mode = read_le32(record.data() + MOLVEX_RECORD_MODE_OFFSET);
    if (settings->mode != MOLVEX_MODE_PER_RUN && settings->mode != MOLVEX_MODE_REUSE) {
        *err = "damaged record: it names the unknown mode " + std::to_string(settings->mode);
        return false;
    }
    settings->stop.signal = read_le32(record.data() + MOLVEX_RECORD_STOP_SIGNAL_OFFSET);
    if (stop_signal_name(settings->stop.signal).empty()) {
        *err = "damaged record: it names the unknown stop signal " + std::to_string(settings->stop.signal);
        return false;
    }
    // Every number of seconds is a grace period the launcher keeps to.
    settings->stop.grace_seconds = read_le32(record.data() + MOLVEX_RECORD_GRACE_OFFSET);
    return read_text(record.subspan(MOLVEX_RECORD_KEY_OFFSET, MOLVEX_RECORD_KEY_FIELD), "content key",
                     &settings->content_key, err) &&
           read_text(record.subspan(MOLVEX_RECORD_NAME_OFFSET, MOLVEX_RECORD_NAME_FIELD), "cache name",
                     &settings->cache_name, err) &&
           read_text(record.subspan(MOLVEX_RECORD_TEMPLATE_OFFSET, MOLVEX_RECORD_TEMPLATE_FIELD),
                     "cache root template", &settings->cache_template, err);
}

std::string settings_line(const RecordSettings& settings) {
    if (settings.mode == MOLVEX_MODE_REUSE) {
        return "# mode reuse, cache entry " + printable(settings.cache_template) + "/" +
               printable(settings.cache_name) + "-" + printable(settings.content_key);
    }
    return std::string("# mode per-run, extraction directory ") + EXTRACTION_TEMPLATE;
}

}  // namespace molvex
