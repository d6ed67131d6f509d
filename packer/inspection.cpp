/*
 * Reads packed executables and bare payload files for --list, --info and --verify. inspect_file()
 * maps the file, finds the payload and the record's settings and walks the entries once to count
 * them and note damage; list_payload() and print_info() build on its result, and the former walks
 * the entries again to print them. verify_packed_file() goes its own way and stops at the first
 * check that fails. Both ways share read_entries(), which opens the payload by its encoding and
 * hands each entry to a callback. The payload spans point into the mapping, which must outlive
 * them.
 */
#include "inspection.hpp"

#include <algorithm>
#include <functional>
#include <vector>

#include "build_id.hpp"
#include "elf_section.hpp"
#include "error_text.hpp"
#include "launcher_image.hpp"
#include "listing_format.hpp"
#include "payload_listing.hpp"
#include "payload_writer.hpp"
#include "reuse_format.hpp"
#include "sha256_blocks.hpp"
#include "stream_checksums.hpp"

namespace molvex {

namespace {

Sha256::Digest digest_of(std::span<const unsigned char> bytes) {
    Sha256::Digest digest;
    sha256_digest(bytes.data(), bytes.size(), digest.data());
    return digest;
}

std::string hex_digits(std::span<const unsigned char> bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text += HEX[byte >> 4];
        text += HEX[byte & 0xf];
    }
    return text;
}

void put(std::FILE* out, const std::string& text) { std::fwrite(text.data(), 1, text.size(), out); }

std::uint32_t encoding_of(const InspectedFile& inspected) {
    return inspected.settings ? inspected.settings->encoding : MOLVEX_ENCODING_STORED;
}

// Reads the payload's entries front to back, handing each to `visit` (which
// may read its data through the parser). Fails with the damage as
// InspectedFile tells it, or with what `visit` failed on.
bool read_entries(std::span<const unsigned char> payload, std::uint32_t encoding,
                  const std::function<bool(const PayloadRecord&, PayloadParser*, std::string*)>& visit,
                  std::string* damage, bool* undecodable) {
    // `undecodable` is written on stream or parser failures alone, so callers set it to false
    // first. It tells a stream that does not decode from a readable stream with a bad entry in it.
    StreamReader stream;
    std::string err;
    if (!stream.open(payload, encoding, &err)) {
        *damage = "compressed payload: " + err;
        *undecodable = true;
        return false;
    }
    PayloadParser parser(&stream);
    PayloadRecord record;
    for (bool ended = false;;) {
        if (!parser.next(&record, &ended, &err)) {
            *undecodable = parser.stream_damaged();
            *damage = (*undecodable ? "compressed payload: " : "") + err;
            return false;
        }
        if (ended) return true;
        // A callback may end the walk early by returning false. If it leaves its error text alone,
        // as list_payload()'s does, false comes back with `damage` still empty.
        if (!visit(record, &parser, damage)) return false;
    }
}

// Whether `table` is the checksum table, in blocks of `block_size` bytes,
// of the stream of `payload`, read a block at a time.
bool stream_matches_table(std::span<const unsigned char> payload, std::uint32_t encoding,
                          std::uint32_t block_size, std::span<const unsigned char> table) {
    StreamReader stream;
    std::string err;
    // A stream that cannot be opened or read counts as a mismatch, and its error text is dropped.
    // The block size must not be 0; the caller rules that out.
    if (!stream.open(payload, encoding, &err)) return false;
    StreamChecksums checksums(block_size);
    for (std::span<const unsigned char> piece;;) {
        if (!stream.next(&piece, &err)) return false;
        if (piece.empty()) break;
        checksums.update(piece);
    }
    const std::vector<unsigned char> found = checksums.finish();
    // The form with both ends compares the lengths too, so a table that is too short or too long
    // does not match.
    return std::equal(found.begin(), found.end(), table.begin(), table.end());
}

}  // namespace

// Damage in the payload is a result here, not a failure: the function returns true with `damage`
// set, so that callers can show what was readable before they report it.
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
    const std::uint32_t encoding = encoding_of(*inspected);
    if (encoding != MOLVEX_ENCODING_STORED) {
        StreamReader stream;
        // Opened just for the block count and the unpacked size. A failure is passed over, because
        // read_entries() opens the stream again and records it as damage; `err` may then hold a
        // text despite the true result.
        if (stream.open(inspected->payload, encoding, err)) {
            inspected->compressed = true;
            inspected->block_count = stream.block_count();
            inspected->stream_size = stream.size();
        }
    }
    auto count = [&](const PayloadRecord&, PayloadParser*, std::string*) {
        ++inspected->entries;
        return true;
    };
    read_entries(inspected->payload, encoding, count, &inspected->damage, &inspected->undecodable);
    // Entries counted before a stream broke off are dropped: with three read and then a bad block,
    // the count is 0 and list_payload() prints none. Damage in an entry of a readable stream keeps
    // the count.
    if (inspected->undecodable) inspected->entries = 0;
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
                              static_cast<unsigned long long>(inspected.entries));
        if (inspected.compressed) {
            header += format_text(LISTING_COMPRESSED, static_cast<unsigned long long>(inspected.block_count),
                                  readable_size(inspected.stream_size).c_str());
        }
    }
    // For a payload file the digest is computed from its bytes now; for a packed executable the
    // recorded one is shown without comparing it, which is left to verify_packed_file().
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
    // The entries as the first reading found them: up to the damage, and
    // none of a payload that does not decode.
    if (!inspected.undecodable) {
        // Counts down the entries that the first walk found readable, so this walk ends before it
        // meets the damage again. With two entries, the first leaves 1 and goes on, the second
        // leaves 0 and stops.
        std::uint64_t left = inspected.entries;
        std::string damage;
        bool undecodable = false;
        auto print = [&](const PayloadRecord& record, PayloadParser*, std::string*) {
            put(out, listing_line(record) + "\n");
            return --left > 0;
        };
        if (left > 0) read_entries(inspected.payload, encoding_of(inspected), print, &damage, &undecodable);
    }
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
    // `problem` may be `err`'s own string, as in fail(*err). The message is put together in a new
    // string before it is assigned, so the text is not lost.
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

    // In reuse mode the list follows the payload in its segment, and holds
    // each entry without its data, then the terminator.
    const std::uint64_t list_offset =
        static_cast<std::uint64_t>(payload.data() - bytes.data()) + payload.size();
    // Runs to the end of the file, not of the entry list, whose true length is known once the
    // payload has been walked. An offset beyond the file gives an empty span.
    const std::span<const unsigned char> list =
        list_offset <= bytes.size() ? bytes.subspan(list_offset) : std::span<const unsigned char>();
    std::uint64_t list_at = 0;
    bool list_matches = true;
    // Builds the list's bytes for one entry at a time and compares them in place. It returns true
    // on a mismatch as well: damage in the payload is then reported first, and in per-run mode,
    // where the result is not used, the walk still covers the whole payload.
    auto compare = [&](const PayloadRecord& record, PayloadParser*, std::string*) {
        const std::vector<unsigned char> expected = entry_list(std::span(&record, 1));
        const std::size_t length = expected.size() - 1;  // without the terminator
        // `list_at` moves on after a match alone, so it never passes list.size() and the
        // subtraction cannot wrap.
        list_matches = list_matches && list.size() - list_at >= length &&
                       std::equal(expected.begin(), expected.end() - 1,
                                  list.begin() + static_cast<std::ptrdiff_t>(list_at));
        if (list_matches) list_at += length;
        return true;
    };
    std::string damage;
    bool undecodable = false;
    if (!read_entries(payload, settings.encoding, compare, &damage, &undecodable)) {
        if (undecodable) return fail("damaged " + damage);
        return fail("damaged payload: " + damage);
    }
    if (settings.mode == MOLVEX_MODE_REUSE) {
        // Entries that take 40 and 50 bytes in the list bring `list_at` to 90; the record must
        // then give a size of 91, and byte 90 must be the 0 that ends the list. The length is
        // tested before that byte is read.
        list_matches = list_matches && settings.entry_list_size == list_at + 1 && list.size() > list_at &&
                       list[list_at] == 0;
        if (!list_matches) return fail("its entry list does not match its payload");
    }
    const Sha256::Digest payload_digest = digest_of(payload);
    const std::string actual = digest_text(payload_digest);
    const std::string recorded = digest_text(*settings.digest);
    if (actual != recorded) {
        return fail("its payload's sha256 is " + actual + ", not the " + recorded +
                    " recorded when it was packed");
    }
    // The checksum table follows the entry list (records from version 6):
    // the stream is read again, a block at a time, and each block's
    // checksum compared.
    if (settings.check_block_size != 0 || settings.checksum_table_size != 0) {
        const std::uint64_t table_offset = static_cast<std::uint64_t>(payload.data() - bytes.data()) +
                                           payload.size() + settings.entry_list_size;
        // The order matters: the offset is tested before it is subtracted, so the difference
        // cannot wrap, and subspan() is reached once the table is known to lie inside the file.
        if (settings.check_block_size == 0 || table_offset > bytes.size() ||
            bytes.size() - table_offset < settings.checksum_table_size ||
            !stream_matches_table(payload, settings.encoding, settings.check_block_size,
                                  bytes.subspan(table_offset, settings.checksum_table_size))) {
            return fail("its checksum table does not match its payload");
        }
    }
    // The content key names the cache entry, and the build id leaves it
    // out: it is written last.
    if (settings.mode == MOLVEX_MODE_REUSE) {
        // The hash takes the domain text without its terminating zero and then the payload, as
        // content_key_text() expects; another order or the extra byte would give another key.
        Sha256 key_hash;
        key_hash.update(
            {reinterpret_cast<const unsigned char*>(CACHE_KEY_DOMAIN), sizeof CACHE_KEY_DOMAIN - 1});
        key_hash.update(payload);
        const std::string key = content_key_text(key_hash.finish());
        if (key != settings.content_key) {
            return fail(
                format_text(VERIFY_KEY_MISMATCH, printable(settings.content_key).c_str(), key.c_str()));
        }
    }
    // The rest of the file: the launcher, its record and settings, the
    // entry list and the section headers.
    BuildIdPlaces places{static_cast<std::uint64_t>(payload.data() - bytes.data()), payload.size(), 0, 0, 0};
    std::span<const unsigned char> record;
    if (!find_elf_section(bytes, RECORD_SECTION, &record, err) ||
        !find_build_id(bytes, &places.build_id_offset, &places.build_id_size, err)) {
        return fail(*err);
    }
    // The places have to be complete before the hash starts, since build_id_start() takes them
    // ahead of the bytes.
    places.record_offset = static_cast<std::uint64_t>(record.data() - bytes.data());
    BuildIdHash hash;
    build_id_start(&hash, places);
    build_id_update(&hash, bytes.data(), bytes.size());
    unsigned char found[SHA1_DIGEST_SIZE];
    build_id_finish(&hash, payload_digest.data(), found);
    const std::span<const unsigned char> written =
        bytes.subspan(places.build_id_offset, places.build_id_size);
    if (!std::equal(written.begin(), written.end(), found)) {
        return fail(format_text(VERIFY_BUILD_ID_MISMATCH,
                                hex_digits(std::span(found, places.build_id_size)).c_str(),
                                hex_digits(written).c_str()));
    }
    *verdict = format_text(VERIFY_INTACT, printable(path.string()).c_str(), actual.c_str(),
                           printable(settings.packer_version.value_or("")).c_str());
    // `verdict` is set on this path alone; a failure leaves it as it was.
    return true;
}

}  // namespace molvex
