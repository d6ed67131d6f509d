/*
 * Finds the payload in a mapped file and turns its record and entries into settings and listing
 * text. The spans handed out point into the caller's mapping and copy nothing, so the mapping has
 * to outlive them. Failures return false with the reason in `err`.
 */
#include "payload_listing.hpp"

#include <cstring>

#include "elf_section.hpp"
#include "error_text.hpp"
#include "image_record.hpp"
#include "listing_format.hpp"
#include "mapped_file.hpp"
#include "payload_format.hpp"

namespace molvex {

bool locate_payload(std::span<const unsigned char> file, std::span<const unsigned char>* payload,
                    std::string* err) {
    if (is_elf_image(file)) return find_elf_section(file, PAYLOAD_SECTION, payload, err);
    // The size test comes first so that memcmp never reads past the end of a file shorter than the
    // header.
    if (file.size() >= PAYLOAD_HEADER_SIZE &&
        std::memcmp(file.data(), PAYLOAD_HEADER, PAYLOAD_HEADER_SIZE) == 0) {
        *payload = file;
        return true;
    }
    *err = "neither a packed executable nor a payload file";
    return false;
}

std::string listing_line(const PayloadRecord& record) {
    const unsigned flags = record.flags;
    if (record.is_link()) {
        // The temporary strings from printable() live until the full expression ends, so their
        // c_str() pointers stay valid during the call.
        return format_line(LISTING_LINK, flags, printable(record.name).c_str(),
                           printable(record.link_target).c_str());
    }
    return format_line(LISTING_FILE, flags, static_cast<unsigned long long>(record.size),
                       printable(record.name).c_str());
}

bool read_image_settings(std::span<const unsigned char> image, RecordSettings* settings, std::string* err) {
    std::span<const unsigned char> record;
    // Short-circuiting keeps the order: the record's kind is checked before its settings are read,
    // and `err` keeps the first failure.
    return find_elf_section(image, RECORD_SECTION, &record, err) && check_record_kind(record, err) &&
           read_record_settings(record, settings, err);
}

bool open_payload_file(const std::filesystem::path& path, MappedFile* file,
                       std::span<const unsigned char>* payload, std::string* err) {
    if (!file->open(path, err) || !check_elf_complete(file->bytes(), path, err)) return false;
    // locate_payload() is not given the path, so its message gets the path here.
    if (!locate_payload(file->bytes(), payload, err)) {
        *err = quote_path(path) + ": " + *err;
        return false;
    }
    return true;
}

bool verify_packed_payload(const std::filesystem::path& executable, std::uint64_t payload_size,
                           std::string* err) {
    MappedFile packed;
    std::span<const unsigned char> found;
    if (!packed.open(executable, err)) return false;
    const std::uint64_t needed = elf_needed_size(packed.bytes());
    if (needed > packed.bytes().size()) {
        *err = "it has " + readable_size(packed.bytes().size()) + " of its " + readable_size(needed);
        return false;
    }
    if (!locate_payload(packed.bytes(), &found, err)) {
        *err = "its payload cannot be found: " + *err;
        return false;
    }
    // Only the length is compared, not the bytes: with a `payload_size` of 4096, a section of 4000
    // bytes fails.
    if (found.size() != payload_size) {
        *err = "its section " + std::string(PAYLOAD_SECTION) + " holds " + readable_size(found.size()) +
               " instead of the payload's " + readable_size(payload_size);
        return false;
    }
    return true;
}

}  // namespace molvex
