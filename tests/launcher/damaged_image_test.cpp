// Packed files that were damaged or cut short after packing: a record whose
// sizes reach outside the payload's segment, a file shorter than its
// program headers need, and bytes of the payload changed. Each such run
// ends with exit code 2 and its one message before the main program
// starts: a damaged record or a cut file before anything is made, a changed
// block before a byte of it is written, and nothing is left below TMPDIR or
// in the cache root; no run dies of a signal (which is what reading past
// the payload, or a page the file does not have, would do).
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "block_checksum.hpp"
#include "harness.hpp"
#include "image_layout.hpp"
#include "launcher_fixture.hpp"
#include "messages.hpp"
#include "payload_format.hpp"
#include "payload_symbols.h"
#include "self_service.hpp"
#include "size_text.hpp"

namespace molvex::test {
namespace {

constexpr std::uint64_t PAGE = 4096;
constexpr const char LOADER[] = "/lib64/ld-linux-x86-64.so.2";

Result pack_with(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"molvex-pack"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(Launch{MOLVEX_PACK_PATH, argv, {"PATH=/usr/bin:/bin"}, std::nullopt});
}

// Where the parts of a packed file lie, read from its own headers.
struct Layout {
    // File offsets.
    std::uint64_t record = 0;
    std::uint64_t payload = 0;
    // The end of the launcher's own segments (code and data), which all
    // lie before the payload's.
    std::uint64_t launcher_end = 0;
    // The bytes the program headers need (loaded_file_size).
    std::uint64_t needed = 0;
    // File-backed bytes of the payload's segment from the payload's start.
    std::uint64_t room = 0;
    // As the record gives them.
    std::uint64_t payload_size = 0;
    std::uint64_t list_size = 0;
    std::uint64_t table_size = 0;
};

template <typename T>
T read_at(const std::string& image, std::uint64_t offset) {
    T value{};
    if (offset + sizeof value <= image.size()) std::memcpy(&value, image.data() + offset, sizeof value);
    return value;
}

// The header of the section called name, or a zeroed header.
Elf64_Shdr find_section(const std::string& image, const char* name) {
    auto file = read_at<Elf64_Ehdr>(image, 0);
    auto strings =
        read_at<Elf64_Shdr>(image, file.e_shoff + std::uint64_t{file.e_shstrndx} * sizeof(Elf64_Shdr));
    for (std::uint64_t i = 0; i < file.e_shnum; ++i) {
        auto section = read_at<Elf64_Shdr>(image, file.e_shoff + i * sizeof(Elf64_Shdr));
        std::uint64_t at = strings.sh_offset + section.sh_name;
        if (at < image.size() && std::strcmp(image.c_str() + at, name) == 0) return section;
    }
    return Elf64_Shdr{};
}

std::uint64_t le64_at(const std::string& image, std::uint64_t offset) {
    return read_le64(reinterpret_cast<const unsigned char*>(image.data()) + offset);
}

Layout read_layout(const std::string& image) {
    Layout layout;
    auto file = read_at<Elf64_Ehdr>(image, 0);
    std::vector<Elf64_Phdr> segments;
    for (std::uint64_t i = 0; i < file.e_phnum; ++i) {
        segments.push_back(read_at<Elf64_Phdr>(image, file.e_phoff + i * sizeof(Elf64_Phdr)));
    }
    layout.needed = loaded_file_size(segments.data(), segments.size());
    Elf64_Shdr payload = find_section(image, ".lrodata");
    layout.payload = payload.sh_offset;
    const Elf64_Phdr* holding = segment_holding(segments.data(), segments.size(), payload.sh_addr);
    if (holding != nullptr) layout.room = holding->p_filesz - (payload.sh_addr - holding->p_vaddr);
    for (const Elf64_Phdr& segment : segments) {
        if (segment.p_type == PT_LOAD && &segment != holding &&
            segment.p_offset + segment.p_filesz <= layout.payload) {
            layout.launcher_end = std::max(layout.launcher_end, segment.p_offset + segment.p_filesz);
        }
    }
    layout.record = find_section(image, ".molvex_record").sh_offset;
    layout.payload_size = le64_at(image, layout.record + MOLVEX_RECORD_PAYLOAD_SIZE_OFFSET);
    layout.list_size = le64_at(image, layout.record + MOLVEX_RECORD_LIST_SIZE_OFFSET);
    layout.table_size = le64_at(image, layout.record + MOLVEX_RECORD_CHECK_TABLE_OFFSET);
    return layout;
}

enum class Mode { per_run, reuse };

const char* mode_name(Mode mode) { return mode == Mode::per_run ? "per-run" : "reuse"; }

// A tree of the probe (the main program) and 2.5 MiB of data, a payload of
// a few checked blocks, packed per run and for reuse (with a cache root of
// its own), once for every case.
class PackedFiles {
public:
    PackedFiles() : root_(fs::canonical(home_.path())) {
        // A run that dies of a signal is a failure here, not a core file.
        disable_core_files();
        fs::path tree = root_ / "tree";
        fs::create_directory(tree);
        write_file(tree / "probe", probe_binary());
        fs::permissions(tree / "probe", fs::perms::owner_all);
        std::string data(std::size_t{5} * CHECK_BLOCK_SIZE / 2, '\0');
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 7);
        write_file(tree / "data", data);
        Result per_run = pack_with({"--main", "probe", tree.string(), "-o", path(Mode::per_run).string()});
        Result reuse = pack_with({"--cache", "--cache-dir", cache_root().string(), "--main", "probe",
                                  tree.string(), "-o", path(Mode::reuse).string()});
        pack_errors_ = per_run.err + reuse.err;
        packed_ = per_run.exit_code() == 0 && reuse.exit_code() == 0;
        if (packed_) {
            images_[0] = read_file(path(Mode::per_run));
            images_[1] = read_file(path(Mode::reuse));
            layouts_[0] = read_layout(images_[0]);
            layouts_[1] = read_layout(images_[1]);
        }
    }

    bool packed() const { return packed_; }
    const std::string& pack_errors() const { return pack_errors_; }
    fs::path path(Mode mode) const { return root_ / (std::string(mode_name(mode)) + ".run"); }
    const std::string& image(Mode mode) const { return images_[mode == Mode::reuse]; }
    const Layout& layout(Mode mode) const { return layouts_[mode == Mode::reuse]; }
    // Baked into the reuse-mode file; no damaged run may make it.
    fs::path cache_root() const { return root_ / "cache"; }

private:
    TempDir home_;
    fs::path root_;
    bool packed_ = false;
    std::string pack_errors_;
    std::string images_[2];
    Layout layouts_[2];
};

const PackedFiles& packed_files() {
    static const PackedFiles files;
    return files;
}

class DamagedImage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(packed_files().packed()) << packed_files().pack_errors();
        tmpdir_ = fs::canonical(tmp_.path());
        report_ = scratch_.path() / "report";
    }

    // A run that made the cache root must not fail the tests after it.
    void TearDown() override { fs::remove_all(packed_files().cache_root()); }

    // Writes image as an executable file of this test's own.
    fs::path install(const std::string& image) const {
        fs::path file = scratch_.path() / "app.run";
        write_file(file, image);
        fs::permissions(file, fs::perms::owner_all);
        return file;
    }

    Launch launch(const fs::path& file) const {
        return Launch{file, {"app.run"}, probe_environment(tmpdir_, report_, "exit:0"), std::nullopt};
    }

    // A run that must end before anything is made, with exactly this
    // message on standard error.
    void expect_refused(const Launch& launch, const std::string& message) {
        Result result = run(launch);
        EXPECT_TRUE(result.exited()) << "ended by signal " << result.term_signal();
        EXPECT_EQ(result.exit_code(), LAUNCHER_FAILURE);
        EXPECT_EQ(result.err, message);
        EXPECT_EQ(result.out, "");
        EXPECT_FALSE(fs::exists(report_)) << "the main program was started";
        EXPECT_EQ(list_directory(tmpdir_), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(packed_files().cache_root())) << "the cache root was made";
    }

    TempDir tmp_, scratch_;
    fs::path tmpdir_, report_;
};

// The packed files are as the cases below take them to be: the payload's
// segment holds the payload, in reuse mode its entry list behind it, then
// the checksum table, and nothing more; and they run.
TEST_F(DamagedImage, UndamagedFilesRun) {
    for (Mode mode : {Mode::per_run, Mode::reuse}) {
        SCOPED_TRACE(mode_name(mode));
        const Layout& layout = packed_files().layout(mode);
        EXPECT_EQ(layout.room, layout.payload_size + layout.list_size + layout.table_size);
        EXPECT_GT(layout.payload_size, 2 * CHECK_BLOCK_SIZE);
        EXPECT_EQ(layout.table_size, checksum_table_bytes(layout.payload_size, CHECK_BLOCK_SIZE));
        EXPECT_EQ(layout.list_size == 0, mode == Mode::per_run);
        EXPECT_EQ(layout.needed, layout.payload + layout.room) << "the payload's segment is not the last";

        Result result = run(launch(install(packed_files().image(mode))));
        EXPECT_EQ(result.exit_code(), 0) << result.err;
        EXPECT_TRUE(fs::exists(report_));
        fs::remove(report_);
    }
}

struct DamagedRecord {
    const char* name;
    Mode mode;
    // MOLVEX_RECORD_PAYLOAD_SIZE_OFFSET, MOLVEX_RECORD_LIST_SIZE_OFFSET, or
    // the checksum table's fields.
    std::size_t field;
    std::function<std::uint64_t(const Layout&)> value;
    const char* message;
};

void PrintTo(const DamagedRecord& record_case, std::ostream* os) { *os << record_case.name; }

class DamagedRecords : public DamagedImage, public ::testing::WithParamInterface<DamagedRecord> {};

TEST_P(DamagedRecords, AreRefusedBeforeAnythingIsMade) {
    const DamagedRecord& damage = GetParam();
    std::string image = packed_files().image(damage.mode);
    const Layout& layout = packed_files().layout(damage.mode);
    write_le64(reinterpret_cast<unsigned char*>(image.data()) + layout.record + damage.field,
               damage.value(layout));
    expect_refused(launch(install(image)), damage.message);
}

constexpr std::size_t PAYLOAD_SIZE = MOLVEX_RECORD_PAYLOAD_SIZE_OFFSET;
constexpr std::size_t LIST_SIZE = MOLVEX_RECORD_LIST_SIZE_OFFSET;
constexpr std::size_t TABLE_SIZE = MOLVEX_RECORD_CHECK_TABLE_OFFSET;
// 8 bytes from here: the 4 of the block size and the 4 zero ones after it.
constexpr std::size_t CHECK_BLOCK = MOLVEX_RECORD_CHECK_BLOCK_OFFSET;

INSTANTIATE_TEST_SUITE_P(
    Launcher, DamagedRecords,
    ::testing::Values(
        // The payload size reaches past the segment's file-backed bytes.
        DamagedRecord{"payload_one_byte_past", Mode::per_run, PAYLOAD_SIZE,
                      [](const Layout& l) { return l.room + 1; }, MSG_RECORD_OUTSIDE_IMAGE},
        DamagedRecord{"payload_one_page_past", Mode::per_run, PAYLOAD_SIZE,
                      [](const Layout& l) { return l.room + PAGE; }, MSG_RECORD_OUTSIDE_IMAGE},
        DamagedRecord{"payload_32_mib_past", Mode::per_run, PAYLOAD_SIZE,
                      [](const Layout& l) { return l.room + (std::uint64_t{32} << 20); },
                      MSG_RECORD_OUTSIDE_IMAGE},
        DamagedRecord{"payload_1_gib_past", Mode::per_run, PAYLOAD_SIZE,
                      [](const Layout& l) { return l.room + (std::uint64_t{1} << 30); },
                      MSG_RECORD_OUTSIDE_IMAGE},
        // Sizes whose end, added to the payload's address, wraps around:
        // to just before the start, and to a page before it.
        DamagedRecord{"payload_size_wraps", Mode::per_run, PAYLOAD_SIZE,
                      [](const Layout&) { return UINT64_MAX; }, MSG_RECORD_OUTSIDE_IMAGE},
        DamagedRecord{"payload_size_wraps_by_a_page", Mode::per_run, PAYLOAD_SIZE,
                      [](const Layout&) { return UINT64_MAX - PAGE + 1; }, MSG_RECORD_OUTSIDE_IMAGE},
        DamagedRecord{"payload_1_gib_past_reuse", Mode::reuse, PAYLOAD_SIZE,
                      [](const Layout& l) { return l.room + (std::uint64_t{1} << 30); },
                      MSG_RECORD_OUTSIDE_IMAGE},
        // A payload one byte longer pushes the entry list one byte out.
        DamagedRecord{"payload_into_the_list_reuse", Mode::reuse, PAYLOAD_SIZE,
                      [](const Layout& l) { return l.payload_size + 1; }, MSG_RECORD_OUTSIDE_IMAGE},
        // The entry list, which a per-run file does not have.
        DamagedRecord{"list_of_one_byte_per_run", Mode::per_run, LIST_SIZE, [](const Layout&) { return 1; },
                      MSG_RECORD_OUTSIDE_IMAGE},
        DamagedRecord{"list_one_page_past_per_run", Mode::per_run, LIST_SIZE,
                      [](const Layout&) { return PAGE; }, MSG_RECORD_OUTSIDE_IMAGE},
        DamagedRecord{"list_size_wraps_per_run", Mode::per_run, LIST_SIZE,
                      [](const Layout&) { return UINT64_MAX; }, MSG_RECORD_OUTSIDE_IMAGE},
        DamagedRecord{"list_one_byte_past_reuse", Mode::reuse, LIST_SIZE,
                      [](const Layout& l) { return l.list_size + 1; }, MSG_RECORD_OUTSIDE_IMAGE},
        DamagedRecord{"list_one_page_past_reuse", Mode::reuse, LIST_SIZE,
                      [](const Layout& l) { return l.list_size + PAGE; }, MSG_RECORD_OUTSIDE_IMAGE},
        DamagedRecord{"list_32_mib_past_reuse", Mode::reuse, LIST_SIZE,
                      [](const Layout& l) { return l.list_size + (std::uint64_t{32} << 20); },
                      MSG_RECORD_OUTSIDE_IMAGE},
        DamagedRecord{"list_size_wraps_reuse", Mode::reuse, LIST_SIZE,
                      [](const Layout&) { return UINT64_MAX; }, MSG_RECORD_OUTSIDE_IMAGE},
        // The checksum table: past the segment's end, or not of the
        // payload's block count.
        DamagedRecord{"checksum_table_one_byte_past", Mode::per_run, TABLE_SIZE,
                      [](const Layout& l) { return l.table_size + 1; }, MSG_RECORD_OUTSIDE_IMAGE},
        DamagedRecord{"checksum_table_size_wraps_reuse", Mode::reuse, TABLE_SIZE,
                      [](const Layout&) { return UINT64_MAX; }, MSG_RECORD_OUTSIDE_IMAGE},
        DamagedRecord{"checksum_table_a_block_short", Mode::per_run, TABLE_SIZE,
                      [](const Layout& l) { return l.table_size - CHECKSUM_FIELD; },
                      MSG_CHECKSUM_TABLE_DAMAGED},
        DamagedRecord{"checksum_table_without_block_size_reuse", Mode::reuse, CHECK_BLOCK,
                      [](const Layout&) { return 0; }, MSG_CHECKSUM_TABLE_DAMAGED},
        DamagedRecord{"check_block_size_changed", Mode::per_run, CHECK_BLOCK,
                      [](const Layout&) { return CHECK_BLOCK_SIZE / 2; }, MSG_CHECKSUM_TABLE_DAMAGED},
        // Nothing to place: the payload is too short for its header.
        DamagedRecord{"payload_size_zero", Mode::per_run, PAYLOAD_SIZE, [](const Layout&) { return 0; },
                      MSG_PAYLOAD_TOO_SHORT},
        DamagedRecord{"payload_size_zero_reuse", Mode::reuse, PAYLOAD_SIZE, [](const Layout&) { return 0; },
                      MSG_PAYLOAD_TOO_SHORT}),
    [](const ::testing::TestParamInfo<DamagedRecord>& info) { return std::string(info.param.name); });

std::string incomplete(std::uint64_t has, std::uint64_t needs) {
    char has_text[SIZE_TEXT_CAPACITY], needs_text[SIZE_TEXT_CAPACITY];
    size_text(has_text, has);
    size_text(needs_text, needs);
    return format_message(MSG_FILE_INCOMPLETE, has_text, needs_text, INCOMPLETE_FILE_HINT);
}

struct Cut {
    const char* name;
    Mode mode;
    // The length the file is cut to.
    std::function<std::uint64_t(const Layout&)> length;
};

void PrintTo(const Cut& cut, std::ostream* os) { *os << cut.name; }

class CutFiles : public DamagedImage, public ::testing::WithParamInterface<Cut> {};

TEST_P(CutFiles, SayHowMuchIsThere) {
    const Cut& cut = GetParam();
    const Layout& layout = packed_files().layout(cut.mode);
    std::uint64_t length = cut.length(layout);
    ASSERT_LT(length, layout.needed);
    expect_refused(launch(install(packed_files().image(cut.mode).substr(0, length))),
                   incomplete(length, layout.needed));
}

// Cuts inside the launcher's own segments are not among them: those pages
// are read by the kernel and the dynamic loader before any of the
// launcher's code runs.
INSTANTIATE_TEST_SUITE_P(
    Launcher, CutFiles,
    ::testing::Values(
        Cut{"between_launcher_and_payload", Mode::per_run,
            [](const Layout& l) { return l.launcher_end + (l.payload - l.launcher_end) / 2; }},
        Cut{"at_the_payloads_start", Mode::per_run, [](const Layout& l) { return l.payload; }},
        Cut{"inside_the_payload", Mode::per_run, [](const Layout& l) { return l.payload + l.room / 2; }},
        // The file still has part of the last page: reading it gives zeros,
        // not SIGBUS, so only the check tells.
        Cut{"in_the_payloads_last_page", Mode::per_run,
            [](const Layout& l) { return ((l.needed - 1) & ~(PAGE - 1)) + ((l.needed - 1) % PAGE) / 2; }},
        Cut{"one_byte_short", Mode::per_run, [](const Layout& l) { return l.needed - 1; }},
        Cut{"inside_the_payload_reuse", Mode::reuse, [](const Layout& l) { return l.payload + l.room / 2; }},
        // The payload whole, its entry list missing.
        Cut{"just_after_the_payload_reuse", Mode::reuse,
            [](const Layout& l) { return l.payload + l.payload_size; }},
        Cut{"one_byte_short_reuse", Mode::reuse, [](const Layout& l) { return l.needed - 1; }}),
    [](const ::testing::TestParamInfo<Cut>& info) { return std::string(info.param.name); });

// Started through the dynamic loader, /proc/self/exe names the loader, not
// the launcher: the launcher finds its file through the path it was
// started by, relative or absolute.
TEST_F(DamagedImage, CutFileStartedThroughTheDynamicLoader) {
    if (!fs::exists(LOADER)) GTEST_SKIP() << "no dynamic loader at " << LOADER;
    const Layout& layout = packed_files().layout(Mode::per_run);
    std::uint64_t length = layout.payload + layout.room / 2;
    fs::path file = install(packed_files().image(Mode::per_run).substr(0, length));
    Launch absolute = launch(file);
    absolute.executable = LOADER;
    absolute.argv = {LOADER, file.string()};
    expect_refused(absolute, incomplete(length, layout.needed));

    Launch relative = absolute;
    relative.cwd = file.parent_path();
    relative.argv = {LOADER, "./" + file.filename().string()};
    expect_refused(relative, incomplete(length, layout.needed));
}

// Bytes past those the program headers need (the section header table) are
// not needed to run: a file cut there still starts its main program.
TEST_F(DamagedImage, CutAfterTheLoadedBytesStillRuns) {
    const std::string& image = packed_files().image(Mode::per_run);
    const Layout& layout = packed_files().layout(Mode::per_run);
    ASSERT_LT(layout.needed, image.size());
    Result result = run(launch(install(image.substr(0, layout.needed))));
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(fs::exists(report_)) << "the main program did not start";
    EXPECT_EQ(list_directory(tmpdir_), std::vector<std::string>{});
}

// --- changed bytes of the payload -----------------------------------------

// Where a byte of the payload is changed: a payload offset picked from the
// layout, and the checked block (counted from 1) that holds it.
struct ChangedByte {
    const char* name;
    Mode mode;
    std::function<std::uint64_t(const Layout&)> offset;
};

void PrintTo(const ChangedByte& change, std::ostream* os) { *os << change.name; }

class ChangedBytes : public DamagedImage, public ::testing::WithParamInterface<ChangedByte> {
protected:
    // The cache holds no entry (the lock file may stay: it holds nothing).
    static std::vector<std::string> cache_folders() {
        std::vector<std::string> folders;
        if (!fs::exists(packed_files().cache_root())) return folders;
        for (const auto& item : fs::directory_iterator(packed_files().cache_root())) {
            if (item.is_directory()) folders.push_back(item.path().filename().string());
        }
        return folders;
    }
};

// The start ends with the block named before the main program runs,
// leaving nothing below TMPDIR and no entry in the cache; in reuse mode the
// intact file starts afterwards as if the damaged one had never run, from
// an entry of the intact tree.
TEST_P(ChangedBytes, AreRefusedNamingTheBlock) {
    const ChangedByte& change = GetParam();
    const Layout& layout = packed_files().layout(change.mode);
    const std::uint64_t offset = change.offset(layout);
    ASSERT_LT(offset, layout.payload_size);
    std::string image = packed_files().image(change.mode);
    image[layout.payload + offset] = static_cast<char>(image[layout.payload + offset] ^ 0x10);
    const unsigned long long blocks = layout.table_size / CHECKSUM_FIELD;
    const unsigned long long block = offset / CHECK_BLOCK_SIZE + 1;
    char message[256];
    std::snprintf(message, sizeof message, MSG_BLOCK_CHECKSUM_MISMATCH, block, blocks);

    Result result = run(launch(install(image)));
    EXPECT_TRUE(result.exited()) << "ended by signal " << result.term_signal();
    EXPECT_EQ(result.exit_code(), LAUNCHER_FAILURE);
    EXPECT_EQ(result.err, message);
    EXPECT_FALSE(fs::exists(report_)) << "the main program was started";
    EXPECT_EQ(list_directory(tmpdir_), std::vector<std::string>{});
    EXPECT_EQ(cache_folders(), std::vector<std::string>{});
    if (change.mode != Mode::reuse) return;

    Result intact = run(launch(install(packed_files().image(change.mode))));
    EXPECT_EQ(intact.exit_code(), 0) << intact.err;
    EXPECT_EQ(intact.err, "");
    ASSERT_TRUE(fs::exists(report_)) << "the intact file did not start";
    const std::vector<std::string> entries = cache_folders();
    ASSERT_EQ(entries.size(), 1u);
    const fs::path entry = packed_files().cache_root() / entries[0];
    std::string data(std::size_t{5} * CHECK_BLOCK_SIZE / 2, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 7);
    EXPECT_TRUE(read_file(entry / "data") == data) << "the cache entry's data is not the intact tree's";
    EXPECT_EQ(read_file(entry / "probe"), probe_binary());
    EXPECT_EQ(list_directory(tmpdir_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, ChangedBytes,
    ::testing::Values(
        // The payload's header, the main program's name and its size field:
        // read before any block but the first would be checked.
        ChangedByte{"in_the_header", Mode::per_run, [](const Layout&) { return 1; }},
        ChangedByte{"in_the_first_name", Mode::per_run,
                    [](const Layout&) { return PAYLOAD_HEADER_SIZE + 2; }},
        ChangedByte{"in_the_first_size_field", Mode::per_run,
                    [](const Layout&) { return PAYLOAD_HEADER_SIZE + sizeof "probe" + 1 + 3; }},
        ChangedByte{"in_the_main_program", Mode::per_run, [](const Layout&) { return 4096; }},
        ChangedByte{"in_the_second_block", Mode::per_run,
                    [](const Layout&) { return CHECK_BLOCK_SIZE + 77; }},
        ChangedByte{"first_byte_of_a_block", Mode::per_run,
                    [](const Layout&) { return 2 * CHECK_BLOCK_SIZE; }},
        // The last, short block: the length field at the payload's end.
        ChangedByte{"last_byte", Mode::per_run, [](const Layout& l) { return l.payload_size - 1; }},
        ChangedByte{"in_the_first_block_reuse", Mode::reuse, [](const Layout&) { return 4096; }},
        ChangedByte{"in_the_third_block_reuse", Mode::reuse,
                    [](const Layout&) { return 2 * CHECK_BLOCK_SIZE + 5; }},
        ChangedByte{"last_byte_reuse", Mode::reuse, [](const Layout& l) { return l.payload_size - 1; }}),
    [](const ::testing::TestParamInfo<ChangedByte>& info) { return std::string(info.param.name); });

// A changed checksum table: a start refuses the block it names, and the
// file's own check and molvex-pack --verify find the table not the
// payload's (whose digest still matches).
TEST_F(DamagedImage, ChangedChecksumTableIsDamage) {
    for (Mode mode : {Mode::per_run, Mode::reuse}) {
        SCOPED_TRACE(mode_name(mode));
        std::string image = packed_files().image(mode);
        const Layout& layout = packed_files().layout(mode);
        // The second block's checksum.
        image[layout.payload + layout.payload_size + layout.list_size + CHECKSUM_FIELD + 2] ^= 0x40;
        fs::path file = install(image);
        Result started = run(launch(file));
        EXPECT_EQ(started.exit_code(), LAUNCHER_FAILURE);
        char message[256];
        std::snprintf(message, sizeof message, MSG_BLOCK_CHECKSUM_MISMATCH, 2ULL,
                      static_cast<unsigned long long>(layout.table_size / CHECKSUM_FIELD));
        EXPECT_EQ(started.err, message);
        EXPECT_FALSE(fs::exists(report_)) << "the main program was started";

        Launch own = launch(file);
        own.env.push_back(std::string(ENV_VERIFY) + "=1");
        Result verified = run(own);
        EXPECT_EQ(verified.exit_code(), 1);
        EXPECT_EQ(verified.err, MSG_CHECKSUM_TABLE_MISMATCH);
        Result packer = pack_with({"--verify", file.string()});
        EXPECT_EQ(packer.exit_code(), 1);
        EXPECT_NE(packer.err.find("its checksum table does not match its payload"), std::string::npos)
            << packer.err;
        EXPECT_EQ(list_directory(tmpdir_), std::vector<std::string>{});
        fs::remove_all(packed_files().cache_root());
    }
}

// A record of version 5, which has no checksum table (its room is zero),
// runs as files packed before the table did, and molvex-pack reads it.
TEST_F(DamagedImage, RecordWithoutChecksumTableRuns) {
    for (Mode mode : {Mode::per_run, Mode::reuse}) {
        SCOPED_TRACE(mode_name(mode));
        std::string image = packed_files().image(mode);
        const Layout& layout = packed_files().layout(mode);
        auto* record = reinterpret_cast<unsigned char*>(image.data()) + layout.record;
        write_le32(record + MOLVEX_RECORD_VERSION_OFFSET, 5);
        std::memset(record + MOLVEX_RECORD_CHECK_BLOCK_OFFSET, 0, 16);
        fs::path file = install(image);
        Result result = run(launch(file));
        EXPECT_EQ(result.exit_code(), 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(fs::exists(report_)) << "the main program did not start";
        fs::remove(report_);
        Result info = pack_with({"--info", file.string()});
        EXPECT_EQ(info.exit_code(), 0) << info.err;
        EXPECT_NE(info.out.find("record version 5"), std::string::npos) << info.out;
        fs::remove_all(packed_files().cache_root());
    }
    EXPECT_EQ(list_directory(tmpdir_), std::vector<std::string>{});
}

}  // namespace
}  // namespace molvex::test
