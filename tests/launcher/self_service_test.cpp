// Self-service from the file alone: MOLVEX_ONEFILE_INFO, _LIST and _VERIFY
// make a packed file describe and check itself, running nothing, and say
// what molvex-pack says of it. Files are packed by molvex-pack and damaged
// byte by byte here; digests are computed by sha256sum, not by the code
// under test.
#include "self_service.hpp"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "launcher_fixture.hpp"
#include "listing_format.hpp"
#include "messages.hpp"
#include "payload_format.hpp"
#include "payload_symbols.h"

namespace molvex::test {
namespace {

Result pack_with(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"molvex-pack"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(Launch{MOLVEX_PACK_PATH, argv, {"PATH=/usr/bin:/bin"}, std::nullopt});
}

std::string sha256sum(const std::string& bytes, const fs::path& scratch) {
    fs::path file = scratch / "digest-input";
    write_file(file, bytes);
    Result summed = run(Launch{"/usr/bin/sha256sum", {"sha256sum", file.string()}, {}, std::nullopt});
    EXPECT_EQ(summed.exit_code(), 0) << summed.err;
    return summed.out.substr(0, 64);
}

// The tree packed in per-run and in reuse mode, and a payload packed with
// --raw with bytes after its end in the section.
enum class Kind { per_run, reuse, padded };

// What --raw packs for Kind::padded: a payload, then PADDING.
const std::string PADDING = "bytes after the payload's end";

class SelfService : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::canonical(work_.path());
        fs::create_directories(root_ / "tree" / "lib");
        fs::create_directory(tmpdir());
        write_file(root_ / "tree" / "main", "#!/bin/sh\nenv | grep '^MOLVEX_ONEFILE_[ILV]' ; echo ran\n");
        fs::permissions(root_ / "tree" / "main", fs::perms::owner_all);
        write_file(root_ / "tree" / "lib" / "data", "the data of the application\n");
        fs::create_symlink("data", root_ / "tree" / "lib" / "link");
        ASSERT_EQ(pack_with({"--main", "main", (root_ / "tree").string(), "-o", file(Kind::per_run).string()})
                      .exit_code(),
                  0);
        ASSERT_EQ(pack_with({"--cache", "--cache-dir", cache().string(), "--main", "main",
                             (root_ / "tree").string(), "-o", file(Kind::reuse).string()})
                      .exit_code(),
                  0);
        write_file(root_ / "padded.payload", Payload()
                                                     .file("main", "#!/bin/sh\necho ran\n", 0x01)
                                                     .file("lib/data", "the data of the application\n")
                                                     .bytes() +
                                                 PADDING);
        ASSERT_EQ(pack_with({"--raw", (root_ / "padded.payload").string(), "-o", file(Kind::padded).string()})
                      .exit_code(),
                  0);
    }

    fs::path tmpdir() const { return root_ / "tmp"; }
    fs::path cache() const { return root_ / "cache"; }
    fs::path file(Kind kind) const {
        return root_ / (kind == Kind::per_run ? "app.run"
                        : kind == Kind::reuse ? "cached.run"
                                              : "padded.run");
    }

    Result ask(const fs::path& executable, const std::string& variable) const {
        Launch launch{executable, {"app.run"}, base_environment(tmpdir()), std::nullopt};
        launch.env.push_back(variable + "=1");
        return run(launch);
    }

    // Nothing was unpacked or made by a run that only answered.
    void expect_nothing_made() const {
        EXPECT_EQ(list_directory(tmpdir()), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(cache()));
    }

    TempDir work_;
    fs::path root_;
};

TEST_F(SelfService, InfoAndListSayWhatMolvexPackSays) {
    for (Kind kind : {Kind::per_run, Kind::reuse}) {
        SCOPED_TRACE(kind == Kind::per_run ? "per-run" : "reuse");
        for (auto [variable, option] : {std::pair{ENV_INFO, "--info"}, std::pair{ENV_LIST, "--list"}}) {
            Result packer = pack_with({option, file(kind).string()});
            ASSERT_EQ(packer.exit_code(), 0) << packer.err;
            Result own = ask(file(kind), variable);
            EXPECT_EQ(own.exit_code(), 0) << own.err;
            EXPECT_EQ(own.err, "");
            EXPECT_EQ(own.out, packer.out) << variable;
        }
    }
    expect_nothing_made();
}

// Set but empty, the variables ask for nothing; either way the main program
// never sees them.
TEST_F(SelfService, VariablesNeverReachTheMainProgram) {
    Launch launch{file(Kind::per_run), {"app.run"}, base_environment(tmpdir()), std::nullopt};
    for (const char* variable : {ENV_INFO, ENV_LIST, ENV_VERIFY})
        launch.env.push_back(std::string(variable) + "=");
    Result result = run(launch);
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_EQ(result.out, "ran\n");
}

// A file whose record is of the version before (no digest, no packer
// version) starts as ever: a start reads neither.
TEST_F(SelfService, FileOfThePreviousRecordVersionStillRuns) {
    std::string bytes = read_file(file(Kind::per_run));
    const std::size_t record = bytes.find(MOLVEX_RECORD_MAGIC);
    ASSERT_NE(record, std::string::npos);
    bytes[record + MOLVEX_RECORD_VERSION_OFFSET] = 3;
    bytes.replace(record + MOLVEX_RECORD_DIGEST_OFFSET,
                  MOLVEX_RECORD_DIGEST_FIELD + MOLVEX_RECORD_PACKER_FIELD,
                  std::string(MOLVEX_RECORD_DIGEST_FIELD + MOLVEX_RECORD_PACKER_FIELD, '\0'));
    const fs::path older = root_ / "older.run";
    write_file(older, bytes);
    fs::permissions(older, fs::perms::owner_all);
    Result result = run(Launch{older, {"older.run"}, base_environment(tmpdir()), std::nullopt});
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_EQ(result.out, "ran\n");
    Result listed = pack_with({"--info", older.string()});
    EXPECT_EQ(listed.exit_code(), 0) << listed.err;
    char packer_line[128];
    std::snprintf(packer_line, sizeof packer_line, LISTING_PACKER_UNKNOWN, 3u);
    EXPECT_NE(listed.out.find(packer_line), std::string::npos) << listed.out;
}

TEST_F(SelfService, OneRequestAtATime) {
    Launch launch{file(Kind::per_run), {"app.run"}, base_environment(tmpdir()), std::nullopt};
    launch.env.push_back(std::string(ENV_INFO) + "=1");
    launch.env.push_back(std::string(ENV_VERIFY) + "=1");
    Result result = run(launch);
    EXPECT_EQ(result.exit_code(), 1);
    EXPECT_EQ(result.err, MSG_SELF_SERVICE_ONE_ONLY);
    EXPECT_EQ(result.out, "");
}

// Where the parts of a packed file lie, found in its bytes.
struct Layout {
    std::size_t payload;  // "KAX" and the main program's name
    std::size_t record;
    std::size_t data;                          // the bytes of lib/data
    std::size_t list;                          // reuse mode: the entry list, behind the payload
    std::pair<std::size_t, std::size_t> text;  // the launcher's code: offset and size
};

// The file offset and size of the section .text, from the section headers.
std::pair<std::size_t, std::size_t> text_section(const std::string& bytes) {
    Elf64_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    std::memcpy(sections.data(), bytes.data() + header.e_shoff, sections.size() * sizeof(Elf64_Shdr));
    const char* names = bytes.data() + sections[header.e_shstrndx].sh_offset;
    for (const Elf64_Shdr& section : sections) {
        if (std::strcmp(names + section.sh_name, ".text") == 0) return {section.sh_offset, section.sh_size};
    }
    ADD_FAILURE() << "no .text";
    return {0, 0};
}

Layout layout_of(const std::string& bytes) {
    Layout at{};
    at.payload = bytes.find(std::string("KAX") + "main" + '\0');
    at.text = text_section(bytes);
    at.record = bytes.find(MOLVEX_RECORD_MAGIC);
    at.data = bytes.find("the data of the application");
    at.list = bytes.find(std::string("main") + '\0', at.data);
    return at;
}

struct Damage {
    const char* name;
    Kind kind;
    std::function<void(std::string& bytes, const Layout& at)> apply;
    // The message, from the intact file's digest (empty for the intact row).
    std::function<std::string(const std::string& digest)> message;
    // Whether the file's LIST and molvex-pack --list read the damaged file
    // alike: they do not where the record's payload size and the payload's
    // section disagree, as the launcher sees only the first.
    bool listed_alike = true;
};

void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

class DamagedFile : public SelfService, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedFile, VerifyAndListAgreeWithMolvexPack) {
    const Damage& damage = GetParam();
    const std::string intact = read_file(file(damage.kind));
    const Layout at = layout_of(intact);
    ASSERT_NE(at.payload, std::string::npos);
    ASSERT_NE(at.record, std::string::npos);
    ASSERT_NE(at.data, std::string::npos);
    const std::uint64_t payload_size = read_le64(reinterpret_cast<const unsigned char*>(intact.data()) +
                                                 at.record + MOLVEX_RECORD_PAYLOAD_SIZE_OFFSET);
    const std::string digest = sha256sum(intact.substr(at.payload, payload_size), root_);
    ASSERT_GT(at.text.second, 4096u);

    std::string bytes = intact;
    damage.apply(bytes, at);
    const fs::path damaged = root_ / "damaged.run";
    write_file(damaged, bytes);
    fs::permissions(damaged, fs::perms::owner_all);

    Result own = ask(damaged, ENV_VERIFY);
    Result packer = pack_with({"--verify", damaged.string()});
    // One verdict from both, whatever the damage.
    EXPECT_EQ(own.exit_code(), packer.exit_code()) << own.err << packer.err;
    const std::string expected = damage.message(digest);
    if (expected.empty()) {
        EXPECT_EQ(own.exit_code(), 0) << own.err;
        EXPECT_EQ(own.out, format_message(VERIFY_INTACT, damaged.string(), digest, MOLVEX_ONEFILE_VERSION));
        EXPECT_EQ(own.err, "");
        EXPECT_EQ(packer.exit_code(), 0) << packer.err;
    } else {
        EXPECT_EQ(own.exit_code(), 1);
        EXPECT_EQ(own.out, "");
        EXPECT_EQ(own.err.rfind(expected, 0), 0u) << own.err;
        EXPECT_EQ(packer.exit_code(), 1) << packer.out;
    }
    // Listed alike, as far as each can read the file.
    if (damage.listed_alike) {
        Result own_list = ask(damaged, ENV_LIST);
        Result packer_list = pack_with({"--list", damaged.string()});
        EXPECT_EQ(own_list.out, packer_list.out);
        EXPECT_EQ(own_list.exit_code(), packer_list.exit_code()) << own_list.err << packer_list.err;
    }
    expect_nothing_made();
}

void flip(std::string& bytes, std::size_t at) { bytes[at] = static_cast<char>(bytes[at] ^ 0x20); }

std::string intact(const std::string&) { return ""; }

std::string mismatch(const std::string&) { return "Error, this file is damaged: its payload's sha256 is "; }

std::string incomplete(const std::string&) { return "Error, this file is incomplete: "; }

// Damage outside the payload, which only the build id covers.
std::string outside(const std::string&) {
    const std::string whole = format_message(MSG_FILE_DAMAGED, "the SHA-1 of everything but its payload is ");
    return whole.substr(0, whole.size() - 2);  // without ".\n"
}

std::uint64_t record_le64(const std::string& bytes, const Layout& at, std::size_t field) {
    return read_le64(reinterpret_cast<const unsigned char*>(bytes.data()) + at.record + field);
}

// The SHA-256 of `bytes` as 32 bytes, through sha256sum.
std::string sha256_bytes(const std::string& bytes) {
    TempDir scratch;
    const std::string hex = sha256sum(bytes, scratch.path());
    std::string digest;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        digest += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return digest;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedFile,
    ::testing::Values(
        Damage{"Intact", Kind::per_run, [](std::string&, const Layout&) {}, intact},
        Damage{"IntactReuse", Kind::reuse, [](std::string&, const Layout&) {}, intact},
        Damage{"CutInThePayload", Kind::per_run,
               [](std::string& bytes, const Layout& at) { bytes.resize(at.data); }, incomplete},
        Damage{"CutByOneByte", Kind::per_run, [](std::string& bytes, const Layout&) { bytes.pop_back(); },
               incomplete},
        Damage{"ByteOfFileData", Kind::per_run,
               [](std::string& bytes, const Layout& at) { flip(bytes, at.data); }, mismatch},
        Damage{"ByteOfAName", Kind::per_run,
               [](std::string& bytes, const Layout& at) { flip(bytes, at.payload + 3); }, mismatch},
        Damage{"SizeFieldPastTheEnd", Kind::per_run,
               [](std::string& bytes, const Layout& at) {
                   // The main program's size field, just after its name and flags.
                   bytes[at.payload + 3 + 5 + 1 + 7] = '\x7f';
               },
               [](const std::string&) {
                   char text[256];
                   std::snprintf(text, sizeof text, MSG_PAYLOAD_DAMAGED_AT, 3ULL, DAMAGE_RUNS_PAST);
                   return std::string(text);
               }},
        Damage{"UnknownModeInTheRecord", Kind::per_run,
               [](std::string& bytes, const Layout& at) { bytes[at.record + MOLVEX_RECORD_MODE_OFFSET] = 7; },
               [](const std::string&) { return std::string(MSG_SETTINGS_DAMAGED); }},
        Damage{"RecordedDigest", Kind::per_run,
               [](std::string& bytes, const Layout& at) {
                   flip(bytes, at.record + MOLVEX_RECORD_DIGEST_OFFSET);
               },
               mismatch},
        Damage{"ByteOfTheEntryList", Kind::reuse,
               [](std::string& bytes, const Layout& at) { flip(bytes, at.list); },
               [](const std::string&) { return std::string(MSG_ENTRY_LIST_MISMATCH); }},
        // Code that a check of the file does not run: the last 64 bytes but
        // 256 of .text, which the supervision's code ends with.
        Damage{"CodeBytesOverwrittenWithInt3", Kind::per_run,
               [](std::string& bytes, const Layout& at) {
                   bytes.replace(at.text.first + at.text.second - 320, 64, std::string(64, '\xcc'));
               },
               outside},
        Damage{
            "GracePeriodInTheRecord", Kind::per_run,
            [](std::string& bytes, const Layout& at) { bytes[at.record + MOLVEX_RECORD_GRACE_OFFSET] ^= 1; },
            outside},
        Damage{
            "PackerVersionInTheRecord", Kind::per_run,
            [](std::string& bytes, const Layout& at) { bytes[at.record + MOLVEX_RECORD_PACKER_OFFSET] ^= 1; },
            outside},
        // Left out of the build id, written last: checked on its own.
        Damage{"ContentKeyInTheRecord", Kind::reuse,
               [](std::string& bytes, const Layout& at) {
                   bytes[at.record + MOLVEX_RECORD_KEY_OFFSET + 3] ^= 1;
               },
               [](const std::string&) {
                   const std::string whole = format_message(MSG_FILE_DAMAGED, "its cache key is ");
                   return whole.substr(0, whole.size() - 2);
               }},
        Damage{
            "CacheNameInTheRecord", Kind::reuse,
            [](std::string& bytes, const Layout& at) { flip(bytes, at.record + MOLVEX_RECORD_NAME_OFFSET); },
            outside},
        // The record gives the payload without the bytes after its end, with
        // their digest: the payload reads whole and matches its digest, but
        // the record is not the one packed, and the checksum table, made for
        // the payload's whole size, no longer fits it.
        Damage{"PayloadSizeSmallerThanItsSection", Kind::padded,
               [](std::string& bytes, const Layout& at) {
                   const std::uint64_t size =
                       record_le64(bytes, at, MOLVEX_RECORD_PAYLOAD_SIZE_OFFSET) - PADDING.size();
                   write_le64(reinterpret_cast<unsigned char*>(bytes.data()) + at.record +
                                  MOLVEX_RECORD_PAYLOAD_SIZE_OFFSET,
                              size);
                   bytes.replace(at.record + MOLVEX_RECORD_DIGEST_OFFSET, MOLVEX_RECORD_DIGEST_FIELD,
                                 sha256_bytes(bytes.substr(at.payload, size)));
               },
               [](const std::string&) { return std::string(MSG_CHECKSUM_TABLE_MISMATCH); }, false}),
    [](const ::testing::TestParamInfo<Damage>& info) { return info.param.name; });

// What a tree holds, by relative path: kind, mode bits, and contents or
// link target.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat status {};
        lstat(entry.path().c_str(), &status);
        std::string what = std::to_string(status.st_mode);
        if (S_ISLNK(status.st_mode)) what += " -> " + fs::read_symlink(entry.path()).string();
        if (S_ISREG(status.st_mode)) what += " " + read_file(entry.path());
        tree[entry.path().lexically_relative(root).string()] = what;
    }
    return tree;
}

TEST_F(SelfService, ExtractGivesWhatMolvexPackExtractGives) {
    for (Kind kind : {Kind::per_run, Kind::reuse}) {
        SCOPED_TRACE(kind == Kind::per_run ? "per-run" : "reuse");
        const fs::path own = root_ / "own", packer = root_ / "packer";
        fs::remove_all(own);
        fs::remove_all(packer);
        Launch launch{file(kind), {"app.run"}, base_environment(tmpdir()), std::nullopt};
        launch.env.push_back(std::string(ENV_EXTRACT) + "=" + own.string());
        Result result = run(launch);
        EXPECT_EQ(result.exit_code(), 0) << result.err;
        EXPECT_EQ(result.out + result.err, "");
        ASSERT_EQ(pack_with({"--extract", file(kind).string(), packer.string()}).exit_code(), 0);
        EXPECT_EQ(tree_of(own), tree_of(packer));
        EXPECT_EQ(tree_of(own).size(), 4u);  // main, lib, lib/data, lib/link
        struct stat status {};
        ASSERT_EQ(stat(own.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0700u);
    }
    expect_nothing_made();
}

// A payload may name a path twice, and the later entry wins: each unpacker
// replaces what it made itself, a file by a file or a link, a link by a
// link.
TEST_F(SelfService, ExtractReplacesWhatAnEarlierEntryMade) {
    const fs::path payload = root_ / "twice.payload", app = root_ / "twice.run";
    write_file(payload, Payload()
                            .file("main", "#!/bin/sh\n", 0x01)
                            .file("same", "the first, longer version")
                            .file("same", "second", 0x01)
                            .file("keeps", "executable", 0x01)
                            .file("keeps", "rewritten")
                            .file("gone", "replaced by a link")
                            .link("gone", "same")
                            .link("link", "first")
                            .link("link", "second")
                            .file("lib/data", "old")
                            .file("lib/data", "new")
                            .bytes());
    ASSERT_EQ(pack_with({"--raw", payload.string(), "-o", app.string()}).exit_code(), 0);
    const fs::path own = root_ / "own", packer = root_ / "packer";
    Launch launch{app, {"twice.run"}, base_environment(tmpdir()), std::nullopt};
    launch.env.push_back(std::string(ENV_EXTRACT) + "=" + own.string());
    Result result = run(launch);
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    Result packed = pack_with({"--extract", app.string(), packer.string()});
    EXPECT_EQ(packed.exit_code(), 0) << packed.err;
    EXPECT_EQ(tree_of(own), tree_of(packer));
    EXPECT_EQ(read_file(own / "same"), "second");
    struct stat kept {};
    ASSERT_EQ(stat((own / "keeps").c_str(), &kept), 0);
    EXPECT_NE(kept.st_mode & S_IXUSR, 0u) << "the earlier entry's mode stays";
    EXPECT_EQ(fs::read_symlink(own / "gone"), "same");
    EXPECT_EQ(fs::read_symlink(own / "link"), "second");
    EXPECT_EQ(read_file(own / "lib" / "data"), "new");
}

struct Refused {
    const char* name;
    // Prepares the payload (and the folder) below root; the folder to
    // unpack into is root/into.
    std::function<std::string(const fs::path& root)> payload;
};

void PrintTo(const Refused& refused, std::ostream* out) { *out << refused.name; }

class ExtractRefusal : public SelfService, public ::testing::WithParamInterface<Refused> {};

// Refused as molvex-pack --extract refuses it, and nothing is written
// outside the folder.
TEST_P(ExtractRefusal, AsMolvexPackRefusesIt) {
    const fs::path into = root_ / "into", outside = root_ / "outside";
    fs::create_directory(outside);
    const fs::path payload = root_ / "crafted.payload", crafted = root_ / "crafted.run";
    write_file(payload, GetParam().payload(root_));
    ASSERT_EQ(pack_with({"--raw", payload.string(), "-o", crafted.string()}).exit_code(), 0);
    for (bool own : {true, false}) {
        SCOPED_TRACE(own ? "the file itself" : "molvex-pack --extract");
        fs::remove_all(into);
        const bool keep = fs::exists(root_ / "keep-into");
        if (keep) {
            fs::create_directory(into);
            write_file(into / "mine", "mine");
        }
        Result result;
        if (own) {
            Launch launch{crafted, {"crafted.run"}, base_environment(tmpdir()), std::nullopt};
            launch.env.push_back(std::string(ENV_EXTRACT) + "=" + into.string());
            result = run(launch);
        } else {
            result = pack_with({"--extract", crafted.string(), into.string()});
        }
        EXPECT_EQ(result.exit_code(), 1) << result.err;
        EXPECT_NE(result.err, "");
        EXPECT_EQ(list_directory(outside), std::vector<std::string>{});
        if (keep) {
            EXPECT_EQ(list_directory(into), std::vector<std::string>{"mine"});
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractRefusal,
    ::testing::Values(
        Refused{"FolderNotEmpty",
                [](const fs::path& root) {
                    write_file(root / "keep-into", "");
                    return Payload().file("main", "#!/bin/sh\n", 0x01).bytes();
                }},
        Refused{"AbsoluteName",
                [](const fs::path& root) {
                    return Payload()
                        .file("main", "#!/bin/sh\n", 0x01)
                        .file((root / "outside" / "x").string(), "x")
                        .bytes();
                }},
        Refused{"ParentComponent",
                [](const fs::path&) {
                    return Payload().file("main", "#!/bin/sh\n", 0x01).file("../outside/x", "x").bytes();
                }},
        Refused{"ThroughALinkOfAnEarlierEntry",
                [](const fs::path& root) {
                    return Payload()
                        .file("main", "#!/bin/sh\n", 0x01)
                        .link("way", (root / "outside").string())
                        .file("way/x", "x")
                        .bytes();
                }}),
    [](const ::testing::TestParamInfo<Refused>& info) { return info.param.name; });

}  // namespace
}  // namespace molvex::test
