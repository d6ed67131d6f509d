/*
 * Writes the launcher's head, the payload, an optional entry list, the checksum table, the moved
 * sections and the section header table in one forward pass. lay_out_tail() fixes the offsets
 * before the first byte goes out, because the head already holds the section table's offset and
 * the segment's size. Hash taps on the FileWriter see the bytes as they pass, while the fields
 * that depend on the payload are still zero. Once the stream is flushed, write_at() fills in the
 * digest, the content key if there is one, and last the build id.
 */
#include "packed_executable.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "build_id.hpp"
#include "error_text.hpp"
#include "pack_config.hpp"
#include "payload_format.hpp"
#include "payload_symbols.h"
#include "reuse_format.hpp"
#include "sha256.hpp"
#include "stream_checksums.hpp"

namespace molvex {

namespace {

// Rounds up to a multiple of `alignment`; 0 and 1 both mean no constraint, as in ELF section
// headers. For example, 13 aligned to 8 gives 20 / 8 * 8 = 16.
std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
    if (alignment <= 1) return value;
    return (value + alignment - 1) / alignment * alignment;
}

// Copies through memcpy because `offset` need not be aligned for Header. The buffer must already
// reach offset + sizeof header, as nothing here grows it.
template <typename Header>
void store(std::vector<unsigned char>* bytes, std::uint64_t offset, const Header& header) {
    std::memcpy(bytes->data() + offset, &header, sizeof header);
}

// What follows the payload: the sections that are not loaded, at their new
// offsets, then the section header table.
struct Tail {
    std::vector<std::size_t> moved;   // section indexes, in file order
    std::vector<Elf64_Shdr> headers;  // every section header, updated
    std::uint64_t table_offset = 0;
};

// `list_size` is everything between the payload and the first moved section, which the caller
// passes as entry list plus checksum table. With the payload at 4096, 100 payload bytes and 24
// list bytes, the cursor starts at 4220, and a section aligned to 16 lands at 4224.
Tail lay_out_tail(const LauncherImage& launcher, std::uint64_t payload_size, std::uint64_t list_size) {
    const ElfHeaders& headers = launcher.headers();
    Tail tail;
    for (const ElfSection& section : headers.sections) tail.headers.push_back(section.header);
    // The payload's section covers the payload alone; the list and the table behind it belong only
    // to the segment.
    tail.headers[launcher.payload_section()].sh_size = payload_size;
    // Index 0 is the reserved null section, which has no bytes to move.
    for (std::size_t index = 1; index < headers.sections.size(); ++index) {
        const Elf64_Shdr& header = headers.sections[index].header;
        // SHT_NOBITS sections take no space in the file, and sections before the payload are
        // already part of the copied head.
        if (index != launcher.payload_section() && header.sh_type != SHT_NOBITS &&
            header.sh_offset >= launcher.payload_offset()) {
            tail.moved.push_back(index);
        }
    }
    // A section table need not be in file order, so sorting by the old offsets keeps the moved
    // sections in their old sequence.
    std::sort(tail.moved.begin(), tail.moved.end(), [&](std::size_t a, std::size_t b) {
        return headers.sections[a].header.sh_offset < headers.sections[b].header.sh_offset;
    });
    std::uint64_t cursor = launcher.payload_offset() + payload_size + list_size;
    for (std::size_t index : tail.moved) {
        Elf64_Shdr& header = tail.headers[index];
        cursor = align_up(cursor, header.sh_addralign);
        header.sh_offset = cursor;
        cursor += header.sh_size;
    }
    tail.table_offset = align_up(cursor, alignof(Elf64_Shdr));
    return tail;
}

// The launcher's bytes up to the payload, with the headers, the record and
// the build id set for a payload of `payload_size` bytes; the build id is
// zero, and so are the key and the digest, which only the payload's bytes
// decide.
bool head_bytes(const LauncherImage& launcher, std::uint64_t payload_size, std::uint32_t encoding,
                std::uint64_t table_size, const Tail& tail, const StopSettings& stop,
                const ReuseSettings* reuse, std::vector<unsigned char>* head_out, std::string* err) {
    // The file header, program headers, record and build id are all patched inside this copy, so
    // each of them has to lie before the payload.
    auto bytes = launcher.bytes().first(launcher.payload_offset());
    std::vector<unsigned char> head(bytes.begin(), bytes.end());
    const ElfHeaders& headers = launcher.headers();

    Elf64_Ehdr file_header = headers.file_header;
    file_header.e_shoff = tail.table_offset;
    store(&head, 0, file_header);

    // The payload's entry list, if any, and its checksum table follow it
    // in the same segment.
    std::uint64_t list_size = reuse != nullptr ? reuse->entry_list.size() : 0;
    Elf64_Phdr segment = headers.segments[launcher.payload_segment()];
    // The segment takes in the list and the checksum table too, so they are loaded along with the
    // payload. Equal file and memory sizes leave no zero-filled part at its end.
    segment.p_filesz = payload_size + list_size + table_size;
    segment.p_memsz = segment.p_filesz;
    store(&head, file_header.e_phoff + launcher.payload_segment() * sizeof(Elf64_Phdr), segment);

    std::span<unsigned char> record(head.data() + launcher.record_offset(), MOLVEX_RECORD_SIZE);
    write_le64(record.data() + MOLVEX_RECORD_PAYLOAD_SIZE_OFFSET, payload_size);
    write_le64(record.data() + MOLVEX_RECORD_LIST_SIZE_OFFSET, list_size);
    store_checksum_table(record, CHECK_BLOCK_SIZE, table_size);
    store_encoding(record, encoding);
    store_stop_settings(record, stop);
    if (!store_packer_version(record, pack_config::VERSION, err)) return false;
    if (reuse != nullptr && !store_reuse_settings(record, *reuse, err)) return false;
    // Clearing comes after the settings are stored and before anything is hashed. The hashes then
    // see zeros here, whatever the launcher held in these fields.
    std::fill_n(record.begin() + MOLVEX_RECORD_KEY_OFFSET, MOLVEX_RECORD_KEY_FIELD, 0);
    std::fill_n(record.begin() + MOLVEX_RECORD_DIGEST_OFFSET, MOLVEX_RECORD_DIGEST_FIELD, 0);
    std::fill_n(head.begin() + static_cast<std::ptrdiff_t>(launcher.build_id_offset()),
                launcher.build_id_size(), 0);
    *head_out = std::move(head);
    return true;
}

// pwrite leaves the descriptor's position alone and goes past the FileWriter, so the taps see
// nothing of these bytes.
bool write_at(int fd, const void* bytes, std::size_t size, std::uint64_t offset, const std::string& out_name,
              std::string* err) {
    if (::pwrite(fd, bytes, size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size)) {
        *err = with_errno("cannot write " + quote_path(out_name), errno);
        return false;
    }
    return true;
}

// Pads with zeros up to each offset that lay_out_tail() chose, then copies the section from its
// old place in the launcher. The writer must stand exactly behind the checksum table on entry: the
// gaps are unsigned differences, and a writer already past an offset would make one wrap round to
// a huge count.
bool write_tail(const LauncherImage& launcher, const Tail& tail, FileWriter* out, std::string* err) {
    const ElfHeaders& headers = launcher.headers();
    for (std::size_t index : tail.moved) {
        const Elf64_Shdr& from = headers.sections[index].header;
        const Elf64_Shdr& to = tail.headers[index];
        if (!out->put_zeros(to.sh_offset - out->written(), err) ||
            !out->put(launcher.bytes().data() + from.sh_offset, from.sh_size, err)) {
            return false;
        }
    }
    if (!out->put_zeros(tail.table_offset - out->written(), err)) return false;
    return out->put(tail.headers.data(), tail.headers.size() * sizeof(Elf64_Shdr), err);
}

}  // namespace

bool write_packed_executable(const LauncherImage& launcher, std::uint64_t payload_size,
                             std::uint32_t encoding, const PayloadSource& source,
                             const std::vector<unsigned char>* checksum_table, const StopSettings& stop,
                             const ReuseSettings* reuse, int fd, const std::string& out_name,
                             std::string* err) {
    // The table's size is needed before its contents exist: the head records it and the tail is
    // placed behind it. For a stored payload it therefore follows from the payload's size alone.
    const std::uint64_t table_size = checksum_table != nullptr
                                         ? checksum_table->size()
                                         : checksum_table_bytes(payload_size, CHECK_BLOCK_SIZE);
    Tail tail =
        lay_out_tail(launcher, payload_size, (reuse != nullptr ? reuse->entry_list.size() : 0) + table_size);
    std::vector<unsigned char> head;
    if (!head_bytes(launcher, payload_size, encoding, table_size, tail, stop, reuse, &head, err))
        return false;

    // The payload's bytes are hashed once, for its digest; the build id
    // covers the rest of the file and then that digest (build_id.hpp), so
    // that packing costs no second pass over the payload.
    BuildIdHash file_hash;
    // The hash is told where the payload, the record and the build id lie, since it treats those
    // ranges differently from the rest of the file.
    build_id_start(&file_hash, {launcher.payload_offset(), payload_size, launcher.record_offset(),
                                launcher.build_id_offset(), launcher.build_id_size()});
    Sha256 payload_hash;
    const std::uint64_t payload_end = launcher.payload_offset() + payload_size;
    // Each tap is given the file offset where it starts, and the payload's taps also where they
    // end. The lambdas refer to the hash objects by reference, so those must outlive the writer.
    std::vector<HashTap> taps{
        {[&](std::span<const unsigned char> bytes) {
             build_id_update(&file_hash, bytes.data(), bytes.size());
         },
         0},
        {[&](std::span<const unsigned char> bytes) { payload_hash.update(bytes); }, launcher.payload_offset(),
         payload_end},
    };
    StreamChecksums stored_checksums;
    // A given table holds checksums of the uncompressed stream, which cannot be computed from the
    // compressed bytes passing through here.
    if (checksum_table == nullptr) {
        taps.push_back({[&](std::span<const unsigned char> bytes) { stored_checksums.update(bytes); },
                        launcher.payload_offset(), payload_end});
    }
    Sha256 key_hash;
    if (reuse != nullptr) {
        // The domain string goes in ahead of the payload, so the key differs from the payload's
        // plain SHA-256; the - 1 drops the terminating NUL.
        key_hash.update(
            {reinterpret_cast<const unsigned char*>(CACHE_KEY_DOMAIN), sizeof CACHE_KEY_DOMAIN - 1});
        taps.push_back({[&](std::span<const unsigned char> bytes) { key_hash.update(bytes); },
                        launcher.payload_offset(), payload_end});
    }
    FileWriter out(fd, out_name, std::move(taps));
    if (!out.put(head.data(), head.size(), err) || !source(&out, err)) return false;
    // The head has already promised payload_size bytes and the tail's offsets rest on it. A source
    // that wrote 90 bytes of an announced 100 would shift everything behind it.
    if (out.written() != payload_end) {
        *err = "the payload has " + readable_size(out.written() - launcher.payload_offset()) +
               " instead of the " + readable_size(payload_size) + " announced";
        return false;
    }
    if (reuse != nullptr && !out.put(reuse->entry_list.data(), reuse->entry_list.size(), err)) return false;
    // The taps have seen the whole payload once it is written out.
    if (!out.flush(err)) return false;
    // stored_checksums may be finished only after the flush above; earlier, bytes still in the
    // writer's buffer would be missing from the table.
    const std::vector<unsigned char> table =
        checksum_table != nullptr ? *checksum_table : stored_checksums.finish();
    if (!out.put(table.data(), table.size(), err)) return false;
    // The second flush brings the tail past the build id's tap, which has to happen before
    // build_id_finish().
    if (!write_tail(launcher, tail, &out, err) || !out.flush(err)) return false;

    const Sha256::Digest digest = payload_hash.finish();
    if (!write_at(fd, digest.data(), digest.size(), launcher.record_offset() + MOLVEX_RECORD_DIGEST_OFFSET,
                  out_name, err)) {
        return false;
    }
    // The key is not passed to build_id_finish(), so the build id reflects the key field as zeros
    // even when a key is written here.
    if (reuse != nullptr) {
        const std::string key = content_key_text(key_hash.finish());
        if (!write_at(fd, key.data(), key.size(), launcher.record_offset() + MOLVEX_RECORD_KEY_OFFSET,
                      out_name, err)) {
            return false;
        }
    }
    // The buffer holds one SHA-1, and build_id_size() bytes of it are written, so the launcher's
    // build id field must not be longer than that.
    unsigned char build_id[SHA1_DIGEST_SIZE];
    build_id_finish(&file_hash, digest.data(), build_id);
    return write_at(fd, build_id, launcher.build_id_size(), launcher.build_id_offset(), out_name, err);
}

}  // namespace molvex
