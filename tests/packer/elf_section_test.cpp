// Finding a section through ELF64 section headers, in whole and in damaged
// images. Images are copied into buffers of exactly their size, so the
// address sanitizer notices any read outside them.
#include "elf_section.hpp"

#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "error_text.hpp"
#include "harness.hpp"

namespace {

using Image = std::vector<unsigned char>;

// This test program itself is a fine ELF image with sections of known names.
Image own_image() {
    std::string bytes = molvex::test::read_file("/proc/self/exe");
    return Image(bytes.begin(), bytes.end());
}

// The headers are copied out and back with memcpy, since a byte vector promises no alignment or
// object of the header type. There is no size check: the image must hold at least a whole file
// header, so the tests call this on whole images, never on cut ones.
Elf64_Ehdr file_header(const Image& image) {
    Elf64_Ehdr header;
    std::memcpy(&header, image.data(), sizeof header);
    return header;
}

void set_file_header(Image* image, const Elf64_Ehdr& header) {
    std::memcpy(image->data(), &header, sizeof header);
}

// Entry index starts at e_shoff + index * 64, so entry 2 lies 128 bytes into the table. Neither
// the offset nor the index is checked: call this only while e_shoff still points at the real
// table.
Elf64_Shdr section_header(const Image& image, std::size_t index) {
    Elf64_Shdr header;
    std::memcpy(&header, image.data() + file_header(image).e_shoff + index * sizeof header, sizeof header);
    return header;
}

// The span handed out through found points into the image, so a caller that asks for it must keep
// the image alive; the calls that pass a temporary image leave found null.
bool find(const Image& image, std::string_view name, std::string* err,
          std::span<const unsigned char>* found = nullptr) {
    std::span<const unsigned char> contents;
    bool ok = molvex::find_elf_section(image, name, &contents, err);
    if (found) *found = contents;
    return ok;
}

TEST(ElfSection, FindsASectionByNameAtItsOffset) {
    Image image = own_image();
    std::span<const unsigned char> text;
    std::string err;
    ASSERT_TRUE(find(image, ".text", &err, &text)) << err;

    // The table is walked here independently of the code under test, and the result must be the
    // very bytes inside the image, not a copy of them.
    Elf64_Ehdr header = file_header(image);
    Elf64_Shdr names = section_header(image, header.e_shstrndx);
    bool matched = false;
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section = section_header(image, i);
        if (std::strcmp(reinterpret_cast<const char*>(image.data()) + names.sh_offset + section.sh_name,
                        ".text") == 0) {
            EXPECT_EQ(text.data(), image.data() + section.sh_offset);
            EXPECT_EQ(text.size(), section.sh_size);
            matched = true;
        }
    }
    // Without this, a walk that met no .text at all would pass with nothing compared.
    EXPECT_TRUE(matched);
}

TEST(ElfSection, AMissingSectionIsAnError) {
    std::string err;
    EXPECT_FALSE(find(own_image(), ".lrodata", &err));
    EXPECT_EQ(err,
              "the ELF file has no section .lrodata (it is no packed executable, or its payload is empty)");
    // ".tex" is a prefix of a real name, not a name.
    EXPECT_FALSE(find(own_image(), ".tex", &err));
}

TEST(ElfSection, CutImagesFailWithoutReadingPastTheirEnd) {
    Image whole = own_image();
    std::uint64_t table = file_header(whole).e_shoff;
    // The sizes end the image at nothing, inside the file header, right after it, at the start of
    // the section table, and inside the table's second entry (100 = 64 + 36). The last cut drops a
    // single byte, which the lookup can notice when the section table ends the file.
    for (std::size_t size : {std::size_t{0}, std::size_t{4}, sizeof(Elf64_Ehdr) - 1, sizeof(Elf64_Ehdr),
                             std::size_t(table), std::size_t(table) + 100, whole.size() - 1}) {
        Image cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
        // A fresh string for each cut, so that a message left by an earlier one cannot satisfy the
        // check below.
        std::string err;
        EXPECT_FALSE(find(cut, ".text", &err)) << "cut at " << size;
        EXPECT_FALSE(err.empty());
    }
}

// A file shorter than its headers say is incomplete; headers whose ends
// overflow are damage rather than a cut, which the readers name.
TEST(ElfSection, AFileShorterThanItsHeadersSayIsIncomplete) {
    Image image = own_image();
    // This holds only while nothing follows the last part of the test program that its headers
    // describe.
    EXPECT_EQ(molvex::elf_needed_size(image), image.size());
    std::string err;
    EXPECT_TRUE(molvex::check_elf_complete(image, "own", &err)) << err;
    Image cut(image.begin(), image.end() - 1);
    EXPECT_FALSE(molvex::check_elf_complete(cut, "own", &err));
    EXPECT_EQ(err, "'own' is incomplete: it has " + molvex::readable_size(cut.size()) + " of its " +
                       molvex::readable_size(image.size()) +
                       "; it was probably cut short while it was downloaded or copied");

    // Without section headers, the loadable segments alone say how long
    // the file must be.
    auto header = file_header(image);
    std::uint64_t loaded_end = 0;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        std::memcpy(&segment, image.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        // p_filesz rather than p_memsz: zero-filled memory at a segment's end takes no bytes in
        // the file.
        if (segment.p_type == PT_LOAD) loaded_end = std::max(loaded_end, segment.p_offset + segment.p_filesz);
    }
    // Section data must follow the last segment, or the size expected below could not be told from
    // the whole file's.
    ASSERT_LT(loaded_end, image.size());
    Image unsectioned = image;
    header.e_shoff = 0;
    set_file_header(&unsectioned, header);
    EXPECT_EQ(molvex::elf_needed_size(unsectioned), loaded_end);
    unsectioned.resize(loaded_end - 1);
    EXPECT_FALSE(molvex::check_elf_complete(unsectioned, "own", &err));
    EXPECT_NE(err.find("it has " + molvex::readable_size(loaded_end - 1) + " of its " +
                       molvex::readable_size(loaded_end) + ";"),
              std::string::npos)
        << err;

    // The offset is 2^64 - 9, so adding even one 64-byte entry wraps round to 55, which looks like
    // a place inside the file. The needed size must come out as UINT64_MAX instead, and the
    // completeness check lets that pass so that the lookup can name the damage.
    header.e_shoff = ~0ull - 8;
    set_file_header(&image, header);
    EXPECT_EQ(molvex::elf_needed_size(image), UINT64_MAX);
    EXPECT_TRUE(molvex::check_elf_complete(image, "own", &err));
    EXPECT_FALSE(find(image, ".text", &err));
    EXPECT_EQ(err, "the ELF file's section header table lies outside the file");
}

// One way to damage a whole image in place, with the exact message expected. The label becomes
// part of the test's name, so it must be unique and made of letters, digits or underscores. As
// apply is a plain function pointer, its lambdas cannot capture.
struct Corruption {
    const char* label;
    void (*apply)(Image*);
    const char* err;
};

// GoogleTest finds this by argument-dependent lookup; without it, a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const Corruption& c, std::ostream* os) { *os << c.label; }

class CorruptElf : public testing::TestWithParam<Corruption> {};

TEST_P(CorruptElf, IsRefusedWithAMessage) {
    Image image = own_image();
    GetParam().apply(&image);
    std::string err;
    EXPECT_FALSE(find(image, ".text", &err));
    // The whole message is compared, so a case that is refused by a different check than the one
    // it aims at fails.
    EXPECT_EQ(err, GetParam().err);
}

// The entry is located through the image's current file header, so a case that also changes
// e_shoff would have to patch first.
void patch_section(Image* image, std::size_t index, void (*change)(Elf64_Shdr*)) {
    Elf64_Shdr section = section_header(*image, index);
    change(&section);
    std::memcpy(image->data() + file_header(*image).e_shoff + index * sizeof section, &section,
                sizeof section);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CorruptElf,
    testing::Values(Corruption{"ThirtyTwoBit", [](Image* i) { (*i)[EI_CLASS] = ELFCLASS32; },
                               "not a 64-bit little-endian ELF file"},
                    Corruption{"NoSectionTable",
                               [](Image* i) {
                                   auto h = file_header(*i);
                                   h.e_shoff = 0;
                                   set_file_header(i, h);
                               },
                               "the ELF file has no section headers"},
                    Corruption{"TableBeyondFile",
                               [](Image* i) {
                                   auto h = file_header(*i);
                                   h.e_shoff = ~0ull - 8;
                                   set_file_header(i, h);
                               },
                               "the ELF file's section header table lies outside the file"},
                    Corruption{"TooManySections",
                               [](Image* i) {
                                   auto h = file_header(*i);
                                   // 0xfeff is the largest count below the reserved values from
                                   // 0xff00 on. At 64 bytes each, the entries would take 4177856
                                   // bytes, more than follow the table's start in this program.
                                   h.e_shnum = 0xfeff;
                                   set_file_header(i, h);
                               },
                               "the ELF file's section header table runs past the end of the file"},
                    Corruption{"ManySectionsCountedInFirstHeader",
                               [](Image* i) {
                                   auto h = file_header(*i);
                                   // A count of 0 beside a nonzero table offset means that the
                                   // real count is in sh_size of entry 0. With 2^64 - 1 there,
                                   // count * 64 wraps to 2^64 - 64, and adding e_shoff wraps again
                                   // to 64 bytes before the table: an unguarded sum would seem to
                                   // fit.
                                   h.e_shnum = 0;
                                   set_file_header(i, h);
                                   patch_section(i, 0, [](Elf64_Shdr* s) { s->sh_size = ~0ull; });
                               },
                               "the ELF file's section header table runs past the end of the file"},
                    Corruption{"NameTableIndexOutOfRange",
                               [](Image* i) {
                                   auto h = file_header(*i);
                                   // Valid indexes end at e_shnum - 1, so this is the first one
                                   // out of range.
                                   h.e_shstrndx = h.e_shnum;
                                   set_file_header(i, h);
                               },
                               "the ELF file has no section name table"},
                    Corruption{"NameTableBeyondFile",
                               [](Image* i) {
                                   patch_section(i, file_header(*i).e_shstrndx,
                                                 [](Elf64_Shdr* s) { s->sh_offset = ~0ull - 4; });
                               },
                               "the ELF file's section name table lies outside the file"},
                    Corruption{"WantedSectionBeyondFile",
                               [](Image* i) {
                                   // Every section but the name table claims a huge size;
                                   // the wanted one is among them.
                                   auto h = file_header(*i);
                                   for (std::size_t s = 1; s < h.e_shnum; ++s) {
                                       // The name table stays intact, or the lookup would stop at
                                       // it with the previous case's message.
                                       if (s == h.e_shstrndx) continue;
                                       patch_section(i, s, [](Elf64_Shdr* sh) {
                                           // 2^63 - 1 added to a real offset does not wrap, so
                                           // this is a plain overrun. SHT_NOBITS sections hold no
                                           // file bytes, so their size says nothing about the
                                           // file.
                                           if (sh->sh_type != SHT_NOBITS) sh->sh_size = ~0ull / 2;
                                       });
                                   }
                               },
                               "the ELF file's section .text lies outside the file"}),
    [](const testing::TestParamInfo<Corruption>& info) { return std::string(info.param.label); });

TEST(ElfSection, NameOffsetsPastTheNameTableAreSkipped) {
    Image image = own_image();
    auto h = file_header(image);
    for (std::size_t s = 1; s < h.e_shnum; ++s) {
        // The name table is found by its index, not by its name, so it is still read; but each of
        // these names now starts far past its end. Such entries must count as no match, giving the
        // ordinary missing-section error rather than a read outside the image.
        patch_section(&image, s, [](Elf64_Shdr* sh) { sh->sh_name = 0x7fffffff; });
    }
    std::string err;
    EXPECT_FALSE(find(image, ".text", &err));
    EXPECT_NE(err.find("has no section .text"), std::string::npos) << err;
}

}  // namespace
