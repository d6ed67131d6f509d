// The prebuilt launcher that every packed executable starts with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "elf_section.hpp"
#include "mapped_file.hpp"

namespace molvex {

/// The file name of the prebuilt launcher for stored payloads, or of the
/// one with the decoder, for compressed payloads.
std::string_view launcher_file(bool compressed);

/// Where molvex-pack looks for the prebuilt launcher `file`, relative to
/// the directory `exe_dir` that holds molvex-pack: beside it in the build
/// tree, then in ../lib for an installed layout with bin/ and lib/ side by
/// side.
std::vector<std::filesystem::path> launcher_candidates(const std::filesystem::path& exe_dir,
                                                       std::string_view file);

/// The first candidate for the running executable (/proc/self/exe) that
/// exists, of the launcher for compressed or for stored payloads.
bool find_launcher(bool compressed, std::filesystem::path* launcher, std::string* err);

/// Where the build id's bytes lie in the ELF image `image` (a launcher or
/// a packed executable): the note that ld --build-id writes, of at most
/// SHA1_DIGEST_SIZE bytes.
bool find_build_id(std::span<const unsigned char> image, std::uint64_t* offset, std::size_t* size,
                   std::string* err);

/// The prebuilt launcher, mapped, with the places in it that packing fills
/// in. The launcher was linked with a placeholder payload in the section
/// .lrodata, alone in the last loadable segment; everything that follows it
/// in the file (sections that are not loaded and the section header table)
/// moves behind the payload.
class LauncherImage {
public:
    /// Maps the launcher at `path` and checks that it has the layout
    /// described above, the record of payload_symbols.h and a build id.
    bool open(const std::filesystem::path& path, std::string* err);

    std::span<const unsigned char> bytes() const { return file_.bytes(); }
    const ElfHeaders& headers() const { return headers_; }
    /// Indexes of the payload's segment and section.
    std::size_t payload_segment() const { return payload_segment_; }
    std::size_t payload_section() const { return payload_section_; }
    /// Where the payload starts in the file, and the placeholder's size.
    std::uint64_t payload_offset() const { return payload_offset_; }
    std::uint64_t placeholder_size() const { return placeholder_size_; }
    /// File offset of the record.
    std::uint64_t record_offset() const { return record_offset_; }
    /// File offset and size of the build id's bytes.
    std::uint64_t build_id_offset() const { return build_id_offset_; }
    std::size_t build_id_size() const { return build_id_size_; }

private:
    bool find_payload_place(std::string* err);
    bool find_record(std::string* err);
    bool find_build_id(std::string* err);

    MappedFile file_;
    ElfHeaders headers_;
    std::size_t payload_segment_ = 0;
    std::size_t payload_section_ = 0;
    std::uint64_t payload_offset_ = 0;
    std::uint64_t placeholder_size_ = 0;
    std::uint64_t record_offset_ = 0;
    std::uint64_t build_id_offset_ = 0;
    std::size_t build_id_size_ = 0;
};

}  // namespace molvex
