#include "inspection.hpp"

#include <algorithm>

#include "elf_section.hpp"
#include "error_text.hpp"
#include "listing_format.hpp"
#include "payload_listing.hpp"
#include "payload_writer.hpp"
#include "sha256_blocks.hpp"
#include "stream_checksums.hpp"

namespace molvex {

namespace {

Sha256::Digest digest_of(std::span<const unsigned char> bytes) {
    Sha256::Digest digest;
    sha256_digest(bytes.data(), bytes.size(), digest.data());
    return digest;
}

void put(std::FILE* out, const std::string& text) { std::fwrite(text.data(), 1, text.size(), out); }

}  // namespace

bool inspect_file(const std::filesystem::path& path, InspectedFile* inspected, std::string* err) {
    if (!open_payload_file(path, &inspected->file, &inspected->payload, err)) return false;
    inspected->payload_offset =
        static_cast<std::uint64_t>(inspected->payload.data() - inspected->file.bytes().data());
    if (is_elf_image(inspected->file.bytes())) {
        RecordSettings settings;
        if (!read_image_settings(inspected->file.bytes(), &settings, err)) {
            *err = quote_path(path) + ": " + *err;
            return false;
        }
        inspected->settings = std::move(settings);
    }
    const std::uint32_t encoding = inspected->settings ? inspected->settings->encoding : MOLVEX_ENCODING_STORED;
    std::string damage;
    if (!payload_stream(inspected->payload, encoding, &inspected->decoded, &inspected->stream, &damage)) {
        inspected->damage = "compressed payload: " + damage;
        return true;
    }
    // parse_payload() names every damage it fails on.
    parse_payload(inspected->stream, &inspected->records, &inspected->damage);
    return true;
}

std::string info_header(const InspectedFile& inspected) {
    std::string header;
    if (inspected.settings) {
        const RecordSettings& settings = *inspected.settings;
        header += settings_line(settings) + "\n" + stop_settings_line(settings.stop) + "\n" +
                  packer_line(settings) + "\n";
    }
    if (inspected.damage.empty()) {
        header += format_text(LISTING_PAYLOAD, readable_size(inspected.payload.size()).c_str(),
                              static_cast<unsigned long long>(inspected.payload_offset),
                              static_cast<unsigned long long>(inspected.records.size()));
        if (inspected.stream.data() != inspected.payload.data()) {
            header += format_text(LISTING_COMPRESSED, static_cast<unsigned long long>(inspected.decoded.block_count()),
                                  readable_size(inspected.stream.size()).c_str());
        }
    }
    if (!inspected.settings) {
        header += format_text(LISTING_DIGEST, digest_text(digest_of(inspected.payload)).c_str());
    } else if (inspected.settings->digest) {
        header += format_text(LISTING_DIGEST, digest_text(*inspected.settings->digest).c_str());
    } else {
        header += LISTING_NO_DIGEST;
    }
    return header;
}

bool list_payload(const std::filesystem::path& path, std::FILE* out, std::string* err) {
    InspectedFile inspected;
    if (!inspect_file(path, &inspected, err)) return false;
    if (inspected.settings) put(out, info_header(inspected));
    for (const PayloadRecord& record : inspected.records) put(out, listing_line(record) + "\n");
    if (!inspected.damage.empty()) {
        *err = quote_path(path) + ": damaged payload: " + inspected.damage;
        return false;
    }
    return true;
}

bool print_info(const std::filesystem::path& path, std::FILE* out, std::string* err) {
    InspectedFile inspected;
    if (!inspect_file(path, &inspected, err)) return false;
    put(out, info_header(inspected));
    if (!inspected.damage.empty()) {
        *err = quote_path(path) + ": damaged payload: " + inspected.damage;
        return false;
    }
    return true;
}

bool verify_packed_file(const std::filesystem::path& path, std::string* verdict, std::string* err) {
    MappedFile file;
    if (!file.open(path, err) || !check_elf_complete(file.bytes(), path, err)) return false;
    const std::span<const unsigned char> bytes = file.bytes();
    auto fail = [&](const std::string& problem) {
        *err = quote_path(path) + ": " + problem;
        return false;
    };
    std::span<const unsigned char> payload;
    if (!is_elf_image(bytes)) {
        if (!locate_payload(bytes, &payload, err)) return fail(*err);
        return fail(
            "a payload file holds no record to verify it against; verify the executable it was packed into");
    }

    RecordSettings settings;
    if (!read_image_settings(bytes, &settings, err)) return fail(*err);
    if (!find_elf_section(bytes, PAYLOAD_SECTION, &payload, err)) return fail(*err);
    if (payload.size() != settings.payload_size) {
        return fail("damaged record: it gives the payload " + readable_size(settings.payload_size) +
                    ", but its section " + std::string(PAYLOAD_SECTION) + " holds " +
                    readable_size(payload.size()));
    }
    if (!settings.digest) {
        return fail("it was packed with record version " + std::to_string(settings.version) +
                    ", which records no digest; its contents cannot be verified");
    }

    DecodedPayload decoded;
    std::span<const unsigned char> stream;
    if (!payload_stream(payload, settings.encoding, &decoded, &stream, err)) {
        return fail("damaged compressed payload: " + *err);
    }
    std::vector<PayloadRecord> records;
    if (!parse_payload(stream, &records, err)) return fail("damaged payload: " + *err);
    if (settings.mode == MOLVEX_MODE_REUSE) {
        // The list follows the payload in its segment.
        const std::uint64_t list_offset =
            static_cast<std::uint64_t>(payload.data() - bytes.data()) + payload.size();
        const std::vector<unsigned char> expected = entry_list(records);
        if (settings.entry_list_size != expected.size() || list_offset > bytes.size() ||
            bytes.size() - list_offset < expected.size() ||
            !std::equal(expected.begin(), expected.end(),
                        bytes.begin() + static_cast<std::ptrdiff_t>(list_offset))) {
            return fail("its entry list does not match its payload");
        }
    }
    const std::string actual = digest_text(digest_of(payload));
    const std::string recorded = digest_text(*settings.digest);
    if (actual != recorded) {
        return fail("its payload's sha256 is " + actual + ", not the " + recorded +
                    " recorded when it was packed");
    }
    // The checksum table follows the entry list (records from version 6);
    // a payload changed since packing was told by its digest.
    if (settings.check_block_size != 0 || settings.checksum_table_size != 0) {
        const std::uint64_t table_offset = static_cast<std::uint64_t>(payload.data() - bytes.data()) +
                                           payload.size() + settings.entry_list_size;
        if (table_offset > bytes.size() || bytes.size() - table_offset < settings.checksum_table_size ||
            !checksum_table_matches(stream, settings.check_block_size,
                                    bytes.subspan(table_offset, settings.checksum_table_size))) {
            return fail("its checksum table does not match its payload");
        }
    }
    *verdict = format_text(VERIFY_INTACT, printable(path.string()).c_str(), actual.c_str(),
                           printable(settings.packer_version.value_or("")).c_str());
    return true;
}

}  // namespace molvex
