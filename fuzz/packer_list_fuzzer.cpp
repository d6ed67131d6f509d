// Fuzzes what `molvex-pack --list` reads: the input is a file, a packed
// executable (an ELF image whose section .lrodata is the payload) or a
// payload file; locate_payload finds the payload in it, parse_payload reads
// it and listing_line prints each entry.
//
// Checked for every input, besides what the sanitizers see (the input is
// libFuzzer's exactly sized copy, so a read past its end is caught):
// - a payload that is found lies inside the file;
// - parse_payload accepts exactly what an independent reading of the format
//   (payload_model) reads whole, with the length field right and nothing
//   after it, and its records are that reading's entries, data included,
//   also those before the damage in a payload it refuses;
// - every listing line is one line: three tabs between the fields and no
//   other control character, whatever bytes the names hold;
// - the record of a packed executable is read or refused with a message,
//   and its settings line is one line that starts with "# mode ".
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "elf_section.hpp"
#include "fuzz_check.hpp"
#include "payload_listing.hpp"
#include "payload_model.hpp"
#include "payload_reader.hpp"

namespace {

bool no_control_characters(const std::string& line) {
    for (char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return false;
    }
    return true;
}

bool one_line(const std::string& line) {
    int tabs = 0;
    for (char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\t') {
            ++tabs;
        } else if (byte < 0x20 || byte == 0x7f) {
            return false;
        }
    }
    return tabs == 3;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace molvex::fuzz;
    const std::span<const unsigned char> file(data, size);
    std::span<const unsigned char> payload;
    std::string err;
    if (!molvex::locate_payload(file, &payload, &err)) {
        FUZZ_CHECK(!err.empty(), "no payload found, and no message");
        return 0;
    }
    FUZZ_CHECK(payload.data() >= file.data() && payload.data() + payload.size() <= file.data() + file.size(),
               "the payload found lies outside the file");

    if (molvex::is_elf_image(file)) {
        molvex::RecordSettings settings;
        err.clear();
        if (molvex::read_image_settings(file, &settings, &err)) {
            const std::string line = molvex::settings_line(settings);
            FUZZ_CHECK(line.starts_with("# mode ") && no_control_characters(line),
                       "settings line '" + line + "'");
        } else {
            FUZZ_CHECK(!err.empty(), "the record refused without a message");
        }
    }

    std::vector<molvex::PayloadRecord> records;
    err.clear();
    const bool parsed = molvex::parse_payload(payload, &records, &err);
    const PayloadWalk walk = walk_payload(payload);
    const bool whole = walk.header && walk.terminated && walk.length_field;
    FUZZ_CHECK(parsed == whole, std::string("parse_payload ") + (parsed ? "accepted" : "refused: " + err));
    FUZZ_CHECK(parsed || !err.empty(), "refused without a message");
    FUZZ_CHECK(records.size() == walk.entries.size(), std::to_string(records.size()) + " records, " +
                                                          std::to_string(walk.entries.size()) + " entries");
    for (std::size_t i = 0; i < records.size(); ++i) {
        const molvex::PayloadRecord& record = records[i];
        const ModelEntry& entry = walk.entries[i];
        FUZZ_CHECK(record.name == entry.name && record.flags == entry.flags && record.is_link() == entry.link,
                   "record " + std::to_string(i) + " is not the entry");
        if (entry.link) {
            FUZZ_CHECK(record.link_target == entry.content, "record " + std::to_string(i) + ": link target");
        } else {
            FUZZ_CHECK(record.size == entry.content.size() && record.data_offset <= payload.size() &&
                           record.size <= payload.size() - record.data_offset,
                       "record " + std::to_string(i) + ": data outside the payload");
            const std::string data(reinterpret_cast<const char*>(payload.data() + record.data_offset),
                                   static_cast<std::size_t>(record.size));
            FUZZ_CHECK(data == entry.content, "record " + std::to_string(i) + ": data");
        }
        const std::string line = molvex::listing_line(record);
        FUZZ_CHECK(one_line(line), "listing line '" + line + "'");
    }
    return 0;
}
