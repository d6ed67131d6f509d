#include "payload_listing.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "elf_section.hpp"
#include "error_text.hpp"
#include "mapped_file.hpp"
#include "payload_format.hpp"

namespace molvex {

namespace {

// The payload ends its section, but payload_image.S aligns it, so the
// linker may pad the section with zero bytes in front of it. The length
// field at the very end of a well-formed payload says where it begins;
// anything else is shown whole, as it stands in the section.
std::span<const unsigned char> without_leading_padding(std::span<const unsigned char> section) {
    if (section.size() < PAYLOAD_LENGTH_FIELD) return section;
    std::uint64_t length = read_le64(section.data() + section.size() - PAYLOAD_LENGTH_FIELD);
    if (length > section.size() - PAYLOAD_LENGTH_FIELD) return section;
    auto payload = section.last(static_cast<std::size_t>(length) + PAYLOAD_LENGTH_FIELD);
    auto padding = section.first(section.size() - payload.size());
    bool starts_payload = payload.size() >= PAYLOAD_HEADER_SIZE &&
                          std::memcmp(payload.data(), PAYLOAD_HEADER, PAYLOAD_HEADER_SIZE) == 0;
    bool all_zero = std::all_of(padding.begin(), padding.end(), [](unsigned char b) { return b == 0; });
    return starts_payload && all_zero ? payload : section;
}

}  // namespace

bool locate_payload(std::span<const unsigned char> file, std::span<const unsigned char>* payload,
                    std::string* err) {
    if (is_elf_image(file)) {
        std::span<const unsigned char> section;
        if (!find_elf_section(file, PAYLOAD_SECTION, &section, err)) return false;
        *payload = without_leading_padding(section);
        return true;
    }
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

bool list_payload(const std::filesystem::path& path, std::FILE* out, std::string* err) {
    MappedFile file;
    if (!file.open(path, err)) return false;
    std::span<const unsigned char> payload;
    if (!locate_payload(file.bytes(), &payload, err)) {
        *err = quote_path(path) + ": " + *err;
        return false;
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

bool verify_packed_payload(const std::filesystem::path& executable,
                           const std::filesystem::path& payload_file, std::string* err) {
    MappedFile packed;
    MappedFile expected;
    std::span<const unsigned char> found;
    if (!packed.open(executable, err) || !expected.open(payload_file, err)) return false;
    if (!locate_payload(packed.bytes(), &found, err)) {
        *err = "the linked launcher " + quote_path(executable) + " is unusable: " + *err;
        return false;
    }
    if (!std::equal(found.begin(), found.end(), expected.bytes().begin(), expected.bytes().end())) {
        *err = "the linked launcher " + quote_path(executable) + " does not carry the payload as its " +
               std::string(PAYLOAD_SECTION) + " section";
        return false;
    }
    return true;
}

}  // namespace molvex
