// molvex-pack --compress as a real process: the options it takes and
// refuses, the launcher and record it writes, output that is the same
// whatever the number of threads, and what --info, --list and --verify say
// of a compressed file, checked against objcopy, readelf and sha256sum.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "compressed_format.hpp"
#include "error_text.hpp"
#include "harness.hpp"
#include "listing_format.hpp"
#include "pack_config.hpp"
#include "pack_fixture.hpp"
#include "payload_format.hpp"
#include "payload_symbols.h"
#include "sample_bytes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace molvex::test;

constexpr std::size_t BLOCK = COMPRESSED_BLOCK_SIZE;

std::string format(const char* format, auto... values) {
    char text[512];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

std::uint32_t encoding_of(const fs::path& executable) {
    const std::string record = record_of(executable);
    return read_le32(reinterpret_cast<const unsigned char*>(record.data()) + MOLVEX_RECORD_ENCODING_OFFSET);
}

fs::path zstd_launcher() {
    return fs::path(MOLVEX_PACK_PATH).parent_path() / molvex::pack_config::LAUNCHER_LIBDIR_NAME /
           molvex::pack_config::LAUNCHER_ZSTD_FILE;
}

void make_small_tree(const fs::path& root) {
    make_file(root / "app", "#!/bin/sh\necho packed\n", EXECUTABLE);
    make_file(root / "share/data", "some data\n");
    make_link(root / "share/link", "data");
}

// --- option errors -----------------------------------------------------------

struct OptionError {
    const char* label;
    std::vector<std::string> args;  // "TREE" and "OUT" stand for the paths
    std::string message;            // the first line, after "molvex-pack: "
    // Whether the message is the whole line or only its start.
    bool whole = true;
};

void PrintTo(const OptionError& c, std::ostream* os) { *os << c.label; }

class CompressOptionError : public testing::TestWithParam<OptionError> {};

// A usage error: status 1, its message and the usage on standard error, and
// no output.
TEST_P(CompressOptionError, IsAUsageErrorThatMakesNothing) {
    TempDir work;
    const fs::path tree = work.path() / "tree", out = work.path() / "app.run";
    make_small_tree(tree);
    std::vector<std::string> args;
    for (const std::string& arg : GetParam().args) {
        args.push_back(arg == "TREE" ? tree.string() : arg == "OUT" ? out.string() : arg);
    }
    Result result = pack(args);
    EXPECT_EQ(result.exit_code(), 1) << result.err;
    EXPECT_EQ(result.out, "");
    const std::string line = result.err.substr(0, result.err.find('\n'));
    const std::string expected = "molvex-pack: " + GetParam().message;
    EXPECT_EQ(GetParam().whole ? line : line.substr(0, expected.size()), expected);
    EXPECT_NE(result.err.find("Usage:"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(out));
}

const std::string LEVEL_RANGE = "LEVEL must be a whole number from " + std::to_string(COMPRESSION_MIN_LEVEL) +
                                " to " + std::to_string(COMPRESSION_MAX_LEVEL);
const std::string MAKES_EXECUTABLE =
    "--compress applies to making an executable; --payload-only writes the payload uncompressed, as --list, "
    "--info, --verify and --extract read it";

INSTANTIATE_TEST_SUITE_P(
    Cases, CompressOptionError,
    testing::Values(
        OptionError{"LevelZero", {"--compress=0", "TREE", "-o", "OUT"}, "--compress=0: " + LEVEL_RANGE},
        OptionError{"LevelTwenty", {"--compress=20", "TREE", "-o", "OUT"}, "--compress=20: " + LEVEL_RANGE},
        OptionError{
            "LevelNotANumber", {"--compress=abc", "TREE", "-o", "OUT"}, "--compress=abc: " + LEVEL_RANGE},
        OptionError{"LevelNegative", {"--compress=-3", "TREE", "-o", "OUT"}, "--compress=-3: " + LEVEL_RANGE},
        // As every option that takes a value refuses an empty one.
        OptionError{"LevelEmpty", {"--compress=", "TREE", "-o", "OUT"}, "--compress", false},
        OptionError{"GivenTwice",
                    {"--compress", "--compress=5", "TREE", "-o", "OUT"},
                    "--compress is given more than once"},
        OptionError{
            "ThreadsWithoutCompress", {"--threads", "2", "TREE", "-o", "OUT"}, "--threads needs --compress"},
        OptionError{"ThreadsZero",
                    {"--compress", "--threads", "0", "TREE", "-o", "OUT"},
                    "--threads 0: N must be a whole number from 1 to 256"},
        OptionError{"ThreadsTooMany",
                    {"--compress", "--threads=257", "TREE", "-o", "OUT"},
                    "--threads 257: N must be a whole number from 1 to 256"},
        OptionError{
            "WithPayloadOnly", {"--compress", "--payload-only", "TREE", "-o", "OUT"}, MAKES_EXECUTABLE},
        OptionError{"WithList", {"--compress", "--list", "TREE"}, MAKES_EXECUTABLE}),
    [](const testing::TestParamInfo<OptionError>& info) { return info.param.label; });

// --- what a compressed file is made of -------------------------------------

// Without --compress the file carries the launcher without the decoder, as
// before compression existed, and its record says "stored"; with it, the
// launcher with the decoder and a record that says zstd, for a tree as for
// a raw payload.
TEST(Compression, EachEncodingGetsItsLauncherAndRecord) {
    TempDir work;
    const fs::path tree = work.path() / "tree", payload = work.path() / "app.payload";
    make_small_tree(tree);
    ASSERT_EQ(pack({"--payload-only", tree.string(), "-o", payload.string()}).exit_code(), 0);
    const std::uintmax_t zstd_launcher_size = fs::file_size(zstd_launcher());

    struct Made {
        const char* label;
        std::vector<std::string> args;
        bool compressed;
    };
    const fs::path out = work.path() / "app.run";
    for (const Made& made :
         {Made{"tree", {tree.string(), "-o", out.string()}, false},
          Made{"compressed tree", {"--compress", tree.string(), "-o", out.string()}, true},
          Made{"compressed raw payload",
               {"--compress=1", "--raw", payload.string(), "-o", out.string()},
               true},
          Made{"compressed for reuse", {"--compress", "--cache", tree.string(), "-o", out.string()}, true}}) {
        SCOPED_TRACE(made.label);
        Result packed = pack(made.args);
        ASSERT_EQ(packed.exit_code(), 0) << packed.err;
        EXPECT_EQ(encoding_of(out), made.compressed ? MOLVEX_ENCODING_ZSTD : MOLVEX_ENCODING_STORED);
        const std::string section = payload_section(out).value_or("");
        const auto* header = made.compressed ? COMPRESSED_HEADER : PAYLOAD_HEADER;
        EXPECT_EQ(section.substr(0, 3), std::string(reinterpret_cast<const char*>(header), 3));
        if (made.compressed) {
            EXPECT_GT(fs::file_size(out), zstd_launcher_size);
        } else {
            EXPECT_LT(fs::file_size(out), zstd_launcher_size) << "a stored payload carries the decoder";
            EXPECT_EQ(section, read_file(payload));
        }
    }
}

// Blocks are compressed in parallel, yet the file is the same byte for
// byte whatever the number of threads and from run to run. The tree has
// more blocks than a round of four threads takes, frames and stored blocks
// mixed.
TEST(Compression, OutputIsTheSameWhateverTheThreads) {
    TempDir work;
    const fs::path tree = work.path() / "tree";
    make_file(tree / "app", "#!/bin/sh\n", EXECUTABLE);
    for (unsigned i = 0; i < 6; ++i) {
        make_file(tree / ("text" + std::to_string(i)), text_bytes(3 * BLOCK + std::size_t{1000} * i, i));
        make_file(tree / ("random" + std::to_string(i)), random_bytes(BLOCK / 2 + i, i));
    }
    std::vector<std::string> files;
    for (const std::vector<std::string>& threads :
         {std::vector<std::string>{"--threads", "1"}, {"--threads", "4"}, {"--threads=4"}, {}}) {
        const fs::path out = work.path() / ("app" + std::to_string(files.size()) + ".run");
        std::vector<std::string> args{"--compress"};
        args.insert(args.end(), threads.begin(), threads.end());
        args.insert(args.end(), {tree.string(), "-o", out.string()});
        Result packed = pack(args);
        ASSERT_EQ(packed.exit_code(), 0) << packed.err;
        files.push_back(read_file(out));
    }
    const std::string payload = payload_section(work.path() / "app0.run").value_or("");
    ASSERT_GE(payload.size(), COMPRESSED_TABLE_OFFSET);
    const std::uint64_t stream =
        read_le64(reinterpret_cast<const unsigned char*>(payload.data()) + COMPRESSED_STREAM_SIZE_OFFSET);
    EXPECT_GT(compressed_block_count(stream, COMPRESSED_BLOCK_SIZE), 16u);
    for (std::size_t i = 1; i < files.size(); ++i) {
        EXPECT_TRUE(files[i] == files[0]) << "run " << i << " differs from the one with one thread";
    }
}

// LEVEL reaches the compressor: a higher level makes a smaller file of the
// same tree.
TEST(Compression, LevelIsTheCompressors) {
    TempDir work;
    const fs::path tree = work.path() / "tree";
    make_file(tree / "app", "#!/bin/sh\n", EXECUTABLE);
    std::string text;
    for (unsigned i = 0; text.size() < 2 * BLOCK; ++i) text += text_bytes(997 + i % 13, i % 50);
    make_file(tree / "text", text);
    std::vector<std::uintmax_t> sizes;
    for (const char* level : {"--compress=1", "--compress=19"}) {
        const fs::path out = work.path() / (std::string(level + 11) + ".run");
        Result packed = pack({level, "--threads", "2", tree.string(), "-o", out.string()});
        ASSERT_EQ(packed.exit_code(), 0) << packed.err;
        sizes.push_back(fs::file_size(out));
    }
    EXPECT_LT(sizes[1], sizes[0]);
}

// --info, --list and --verify of a compressed file: the header has the
// line of the compression with the stream's block count and size, the
// payload line and digest describe the compressed bytes as objcopy,
// readelf and sha256sum find them, and the entries are those of the tree.
TEST(Compression, InfoListAndVerifyDescribeTheCompressedFile) {
    TempDir work;
    const fs::path tree = work.path() / "tree", stream = work.path() / "app.payload",
                   plain = work.path() / "plain.run", out = work.path() / "app.run";
    make_small_tree(tree);
    make_file(tree / "share/text", text_bytes(2 * BLOCK + 5, 1));
    make_file(tree / "share/random", random_bytes(BLOCK, 2));
    ASSERT_EQ(pack({"--payload-only", tree.string(), "-o", stream.string()}).exit_code(), 0);
    ASSERT_EQ(pack({tree.string(), "-o", plain.string()}).exit_code(), 0);
    Result packed = pack({"--compress", tree.string(), "-o", out.string()});
    ASSERT_EQ(packed.exit_code(), 0) << packed.err;

    const std::string section = payload_section(out).value_or("");
    const std::uint64_t stream_size = fs::file_size(stream);
    const std::string digest = sha256_hex(section);
    const std::string expected_info =
        "# mode per-run, extraction directory {TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}\n"
        "# stop signal SIGINT, grace period 5 s\n" +
        format(LISTING_PACKER, std::string(molvex::pack_config::VERSION).c_str(),
               unsigned{MOLVEX_RECORD_VERSION}) +
        format(LISTING_PAYLOAD, molvex::readable_size(section.size()).c_str(),
               static_cast<unsigned long long>(section_offset(out, ".lrodata")), 5ull) +
        format(LISTING_COMPRESSED,
               static_cast<unsigned long long>(compressed_block_count(stream_size, BLOCK)),
               molvex::readable_size(stream_size).c_str()) +
        format(LISTING_DIGEST, digest.c_str());
    EXPECT_EQ(compressed_block_count(stream_size, BLOCK), 4u);

    Result info = pack({"--info", out.string()});
    EXPECT_EQ(info.exit_code(), 0) << info.err;
    EXPECT_EQ(info.out, expected_info);

    // The entries, as --list shows them of the stored file.
    Result list = pack({"--list", out.string()});
    Result plain_list = pack({"--list", plain.string()});
    EXPECT_EQ(list.exit_code(), 0) << list.err;
    const std::string plain_info = pack({"--info", plain.string()}).out;
    ASSERT_EQ(plain_list.out.rfind(plain_info, 0), 0u);
    EXPECT_EQ(list.out, expected_info + plain_list.out.substr(plain_info.size()));

    Result verify = pack({"--verify", out.string()});
    EXPECT_EQ(verify.exit_code(), 0) << verify.err;
    EXPECT_EQ(verify.out, format(VERIFY_INTACT, out.c_str(), digest.c_str(),
                                 std::string(molvex::pack_config::VERSION).c_str()));
}

}  // namespace

// --- inspection in bounded memory ------------------------------------------

// The address space that inspection gets below: a tenth of what decoding
// the payload whole would take.
constexpr const char* ADDRESS_SPACE_KIB = "262144";
constexpr std::uint64_t TWO_GIB = std::uint64_t{2} << 30;

// A packed file whose compressed payload of about 100 KiB holds one file of
// 2 GiB of zeros, made once for the tests below (zeros_file.cpp).
const fs::path& two_gib_of_zeros() {
    static TempDir home;
    static const fs::path file = [] {
        fs::path made = home.path() / "zeros.run";
        Result result =
            run(Launch{MOLVEX_ZEROS_FILE_TOOL,
                       {"zeros-file", MOLVEX_ZSTD_LAUNCHER, made.string(), std::to_string(TWO_GIB)},
                       {},
                       std::nullopt});
        EXPECT_EQ(result.exit_code(), 0) << result.err;
        return made;
    }();
    return file;
}

// molvex-pack run with its address space limited by ulimit -v.
Result pack_limited(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"sh", "-c",
                                  std::string("ulimit -v ") + ADDRESS_SPACE_KIB + " && exec \"$0\" \"$@\"",
                                  MOLVEX_PACK_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(Launch{"/bin/sh", argv, {"PATH=/usr/bin:/bin"}, std::nullopt});
}

// --info, --list, --verify and --extract read the payload a block at a
// time: they all succeed in an address space of 256 MB, and say of the
// 2 GiB what they say of any compressed file.
TEST(Compression, InspectionOfTwoGiBOfZerosFitsInABoundedAddressSpace) {
#ifdef MOLVEX_SANITIZE_BUILD
    GTEST_SKIP() << "the sanitizers' shadow memory takes more address space than the limit";
#endif
    const fs::path& file = two_gib_of_zeros();
    // The static launcher of compressed files and a few kilobytes of frames.
    ASSERT_LT(fs::file_size(file), 2u << 20);
    const std::uint64_t stream_size = TWO_GIB + 3 + 6 + 1 + 8 + 1 + 8;
    const std::string compressed_line = format(
        LISTING_COMPRESSED, static_cast<unsigned long long>(compressed_block_count(stream_size, BLOCK)),
        molvex::readable_size(stream_size).c_str());

    Result info = pack_limited({"--info", file.string()});
    EXPECT_EQ(info.exit_code(), 0) << info.err;
    EXPECT_NE(info.out.find(compressed_line), std::string::npos) << info.out;
    EXPECT_NE(info.out.find(" in the file, 1 entries\n"), std::string::npos) << info.out;

    Result list = pack_limited({"--list", file.string()});
    EXPECT_EQ(list.exit_code(), 0) << list.err;
    EXPECT_EQ(list.out,
              info.out + format(LISTING_FILE, 1u, static_cast<unsigned long long>(TWO_GIB), "zeros"));

    Result verify = pack_limited({"--verify", file.string()});
    EXPECT_EQ(verify.exit_code(), 0) << verify.err;
    EXPECT_NE(verify.out.find(": intact, payload sha256 "), std::string::npos) << verify.out;

    TempDir work;
    const fs::path into = work.path() / "into";
    Result extract = pack_limited({"--extract", file.string(), into.string()});
    EXPECT_EQ(extract.exit_code(), 0) << extract.err;
    EXPECT_EQ(list_directory(into), std::vector<std::string>{"zeros"});
    EXPECT_EQ(fs::file_size(into / "zeros"), TWO_GIB);
    // Its first and last bytes, which the blocks of the head and the tail
    // decode to.
    std::ifstream zeros(into / "zeros", std::ios::binary);
    std::string head(4096, 'x'), tail(4096, 'x');
    zeros.read(head.data(), static_cast<std::streamsize>(head.size()));
    zeros.seekg(static_cast<std::streamoff>(TWO_GIB - tail.size()));
    zeros.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    EXPECT_EQ(head, std::string(head.size(), '\0'));
    EXPECT_EQ(tail, std::string(tail.size(), '\0'));
}
