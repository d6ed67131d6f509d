/*
 * Finds the prebuilt launcher near the running executable and maps it, then works out where in it
 * the payload, the record and the build id lie. open() reads the ELF headers first, since the
 * private finders look their sections up in them, and stops at the first finder that fails. Each
 * finder stores the offsets of its own part, so the accessors can be relied on only after open()
 * has returned true. The layout checks look for loaded parts that a larger payload would overlap
 * or move.
 */
#include "launcher_image.hpp"

#include <cstring>
#include <system_error>

#include "error_text.hpp"
#include "image_record.hpp"
#include "pack_config.hpp"
#include "payload_format.hpp"
#include "payload_symbols.h"
#include "sha1_blocks.hpp"

namespace fs = std::filesystem;

namespace molvex {

namespace {

constexpr std::string_view BUILD_ID_SECTION = ".note.gnu.build-id";

}  // namespace

std::string_view launcher_file(bool compressed) {
    return compressed ? pack_config::LAUNCHER_ZSTD_FILE : pack_config::LAUNCHER_FILE;
}

// With exe_dir /opt/m/bin the second candidate is in a directory under /opt/m: lexically_normal()
// drops the bin/.. by text alone, without looking at the file system or following links.
std::vector<fs::path> launcher_candidates(const fs::path& exe_dir, std::string_view file) {
    return {exe_dir / pack_config::LAUNCHER_LIBDIR_NAME / file,
            (exe_dir / ".." / pack_config::LAUNCHER_LIBDIR_NAME / file).lexically_normal()};
}

bool find_launcher(bool compressed, fs::path* launcher, std::string* err) {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        *err = "cannot find molvex-pack's own file through /proc/self/exe: " + ec.message();
        return false;
    }
    std::vector<fs::path> candidates = launcher_candidates(exe.parent_path(), launcher_file(compressed));
    for (const fs::path& candidate : candidates) {
        if (fs::is_regular_file(candidate, ec)) {
            *launcher = candidate;
            return true;
        }
    }
    *err = "cannot find the prebuilt launcher: neither " + quote_path(candidates[0]) + " nor " +
           quote_path(candidates[1]) + " exists";
    return false;
}

bool LauncherImage::open(const fs::path& path, std::string* err) {
    std::string why;
    // A launcher cut short while it was installed or copied is named as such.
    if (!file_.open(path, err) || !check_elf_complete(bytes(), path, err)) return false;
    if (!read_elf_headers(bytes(), &headers_, &why) || !find_payload_place(&why) || !find_record(&why) ||
        !find_build_id(&why)) {
        *err = quote_path(path) + " is not a launcher that molvex-pack can use: " + why;
        return false;
    }
    return true;
}

// The payload section, the one segment that holds it, and nothing loaded or
// referred to by a program header behind it.
bool LauncherImage::find_payload_place(std::string* err) {
    const ElfSection* payload = headers_.section(PAYLOAD_SECTION);
    if (!payload || payload->header.sh_type != SHT_PROGBITS || !(payload->header.sh_flags & SHF_ALLOC)) {
        *err = "it has no loaded section " + std::string(PAYLOAD_SECTION);
        return false;
    }
    payload_section_ = static_cast<std::size_t>(payload - headers_.sections.data());
    payload_offset_ = payload->header.sh_offset;
    placeholder_size_ = payload->header.sh_size;
    const std::uint64_t end = payload_offset_ + placeholder_size_;
    if (placeholder_size_ == 0 || end > bytes().size()) {
        *err = "its section " + std::string(PAYLOAD_SECTION) + " is empty or lies outside the file";
        return false;
    }

    bool found = false;
    for (std::size_t index = 0; index < headers_.segments.size(); ++index) {
        const Elf64_Phdr& segment = headers_.segments[index];
        // The segment must start with the section in the file and in memory, and end with it too.
        // Equal file and memory sizes also rule out a zero-filled tail.
        bool holds_payload = segment.p_type == PT_LOAD && segment.p_offset == payload_offset_ &&
                             segment.p_vaddr == payload->header.sh_addr &&
                             segment.p_filesz == placeholder_size_ && segment.p_memsz == placeholder_size_;
        if (holds_payload) {
            payload_segment_ = index;
            found = true;
            continue;
        }
        // Every other segment lies wholly before the payload, in the file
        // and in memory, so that the payload can grow.
        if (segment.p_filesz > 0 && segment.p_offset + segment.p_filesz > payload_offset_) {
            *err = "a segment other than the payload's reaches into the payload's place in the file";
            return false;
        }
        // Ending exactly at the payload's address is allowed: 0x4000 + 0x1000 passes against
        // 0x5000, one byte more does not. p_memsz counts here, as it includes zero-filled data
        // that takes no room in the file.
        if (segment.p_type == PT_LOAD && segment.p_vaddr + segment.p_memsz > payload->header.sh_addr) {
            *err = "a loaded segment lies behind the payload in memory";
            return false;
        }
    }
    if (!found) {
        *err = "no loadable segment of its own holds the section " + std::string(PAYLOAD_SECTION);
        return false;
    }
    for (const ElfSection& section : headers_.sections) {
        if (&section == payload || section.header.sh_type == SHT_NULL) continue;
        // A section without bytes in the file (SHT_NOBITS) cannot be in the way, whatever offset
        // it states. With a payload of 0x10 bytes at 0x5000, an unloaded section at 0x5010 passes
        // and one at 0x5008 is refused.
        bool behind = section.header.sh_offset >= payload_offset_ && section.header.sh_type != SHT_NOBITS;
        if (behind && ((section.header.sh_flags & SHF_ALLOC) || section.header.sh_offset < end)) {
            *err = "the section " + section.name + " lies in the payload's place or is loaded behind it";
            return false;
        }
    }
    // The section header table has to follow the payload, where it can move, and the program
    // header table has to start before it, where it stays put.
    if (headers_.file_header.e_shoff < end || headers_.file_header.e_phoff >= payload_offset_) {
        *err = "its header tables are not where the linker puts them";
        return false;
    }
    return true;
}

bool LauncherImage::find_record(std::string* err) {
    const ElfSection* section = headers_.section(RECORD_SECTION);
    std::span<const unsigned char> record;
    if (!section || !section_bytes(bytes(), *section, &record, err) || record.size() < MOLVEX_RECORD_SIZE) {
        *err = "it has no record section " + std::string(RECORD_SECTION) + " of " +
               std::to_string(MOLVEX_RECORD_SIZE) + " bytes";
        return false;
    }
    if (!check_record_kind(record, err)) return false;
    // Packing writes the newest layout, which only a launcher of that
    // version reads.
    if (record_version(record) != MOLVEX_RECORD_VERSION) {
        *err = "its record is of version " + std::to_string(record_version(record)) + ", not the version " +
               std::to_string(MOLVEX_RECORD_VERSION) + " that this molvex-pack writes";
        return false;
    }
    record_offset_ = section->header.sh_offset;
    return true;
}

// The note that ld --build-id writes: name "GNU", type NT_GNU_BUILD_ID.
bool find_build_id(std::span<const unsigned char> image, std::uint64_t* offset, std::size_t* size,
                   std::string* err) {
    std::span<const unsigned char> note;
    // Three 4-byte words come first (name size, id size, type), then the name with its zero byte,
    // then the id. For a 20-byte id the note needs 12 + 4 + 20 = 36 bytes, and the id starts at
    // byte 16.
    constexpr std::size_t HEADER = 12, NAME = 4;
    std::string why;
    // The size test stands before the reads of the words, which would otherwise run past the end
    // of a short note.
    if (!find_elf_section(image, BUILD_ID_SECTION, &note, &why) || note.size() < HEADER + NAME ||
        read_le32(note.data()) != NAME || read_le32(note.data() + 8) != NT_GNU_BUILD_ID ||
        std::memcmp(note.data() + HEADER, "GNU", NAME) != 0) {
        *err = "it has no build id note";
        return false;
    }
    *size = read_le32(note.data() + 4);
    // Ids shorter than a SHA-1 digest pass too; an empty one, a longer one or one that the note
    // cuts off is refused.
    if (*size == 0 || *size > SHA1_DIGEST_SIZE || note.size() < HEADER + NAME + *size) {
        *err = "its build id is not a SHA-1 sized note";
        return false;
    }
    *offset = static_cast<std::uint64_t>(note.data() - image.data()) + HEADER + NAME;
    return true;
}

bool LauncherImage::find_build_id(std::string* err) {
    const ElfSection* section = headers_.section(BUILD_ID_SECTION);
    if (!section || section->header.sh_type != SHT_NOTE) {
        *err = "it has no build id note";
        return false;
    }
    // The namespace is needed: inside the class the plain name would find this member, which takes
    // other arguments.
    return molvex::find_build_id(bytes(), &build_id_offset_, &build_id_size_, err);
}

}  // namespace molvex
