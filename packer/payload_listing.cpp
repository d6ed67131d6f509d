#include "payload_listing.hpp"

#include <cstring>
#include <vector>

#include "elf_section.hpp"
#include "error_text.hpp"
#include "image_record.hpp"
#include "mapped_file.hpp"
#include "payload_format.hpp"

namespace molvex {

bool locate_payload(std::span<const unsigned char> file, std::span<const unsigned char>* payload,
                    std::string* err) {
    if (is_elf_image(file)) return find_elf_section(file, PAYLOAD_SECTION, payload, err);
    if (file.size() >= PAYLOAD_HEADER_SIZE &&
        std::memcmp(file.data(), PAYLOAD_HEADER, PAYLOAD_HEADER_SIZE) == 0) {
        *payload = file;
        return true;
    }
    *err = "neither a packed executable nor a payload file";
    return false;
}

std::string listing_line(const PayloadRecord& record) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string line = record.is_link() ? "link\t0x" : "file\t0x";
    line += HEX[record.flags >> 4];
    line += HEX[record.flags & 0xf];
    line += '\t';
    line += record.is_link() ? std::string("-") : std::to_string(record.size);
    line += '\t';
    line += printable(record.name);
    if (record.is_link()) line += " -> " + printable(record.link_target);
    return line;
}

bool read_image_settings(std::span<const unsigned char> image, RecordSettings* settings, std::string* err) {
    std::span<const unsigned char> record;
    return find_elf_section(image, RECORD_SECTION, &record, err) && check_record_kind(record, err) &&
           read_record_settings(record, settings, err);
}

bool open_payload_file(const std::filesystem::path& path, MappedFile* file,
                       std::span<const unsigned char>* payload, std::string* err) {
    if (!file->open(path, err) || !check_elf_complete(file->bytes(), path, err)) return false;
    if (!locate_payload(file->bytes(), payload, err)) {
        *err = quote_path(path) + ": " + *err;
        return false;
    }
    return true;
}

bool list_payload(const std::filesystem::path& path, std::FILE* out, std::string* err) {
    MappedFile file;
    std::span<const unsigned char> payload;
    if (!open_payload_file(path, &file, &payload, err)) return false;
    if (is_elf_image(file.bytes())) {
        RecordSettings settings;
        if (!read_image_settings(file.bytes(), &settings, err)) {
            *err = quote_path(path) + ": " + *err;
            return false;
        }
        std::string line = settings_line(settings) + "\n" + stop_settings_line(settings.stop) + "\n";
        std::fwrite(line.data(), 1, line.size(), out);
    }
    std::vector<PayloadRecord> records;
    bool complete = parse_payload(payload, &records, err);
    for (const PayloadRecord& record : records) {
        std::string line = listing_line(record) + "\n";
        std::fwrite(line.data(), 1, line.size(), out);
    }
    if (!complete) {
        *err = quote_path(path) + ": damaged payload: " + *err;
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
    if (found.size() != payload_size) {
        *err = "its section " + std::string(PAYLOAD_SECTION) + " holds " + readable_size(found.size()) +
               " instead of the payload's " + readable_size(payload_size);
        return false;
    }
    return true;
}

}  // namespace molvex
