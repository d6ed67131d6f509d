// Compressed payloads through real launcher processes: trees packed with
// and without --compress come out the same from the launcher, from
// molvex-pack --extract and from the file's own MOLVEX_ONEFILE_EXTRACT;
// damaged block tables and frames end a start with exit code 2 and leave
// nothing; the self-service says what molvex-pack says of such files; and
// reuse mode decodes only on the first start.
//
// The compressed layout (compressed_format.hpp) is read from the packed
// file's bytes here, at the offset that `molvex-pack --info` names, so that
// damage lands in a chosen frame or table field.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "block_checksum.hpp"
#include "compressed_format.hpp"
#include "launcher_fixture.hpp"
#include "listing_format.hpp"
#include "messages.hpp"
#include "payload_format.hpp"
#include "payload_stream.hpp"
#include "payload_symbols.h"
#include "sample_bytes.hpp"
#include "self_service.hpp"
#include "size_text.hpp"

namespace molvex::test {
namespace {

constexpr std::uint64_t BLOCK = COMPRESSED_BLOCK_SIZE;

Result pack_with(const std::vector<std::string>& arguments, Packer packer = Packer::shipped) {
    std::vector<std::string> argv{"molvex-pack"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(Launch{packer_path(packer), argv, {"PATH=/usr/bin:/bin"}, std::nullopt});
}

std::string message(const char* format, unsigned long long first, unsigned long long second,
                    const char* why) {
    char text[512];
    std::snprintf(text, sizeof text, format, first, second, why);
    return text;
}

std::uint32_t le32_at(const std::string& bytes, std::size_t at) {
    return read_le32(reinterpret_cast<const unsigned char*>(bytes.data()) + at);
}

void put_le32(std::string& bytes, std::size_t at, std::uint32_t value) {
    write_le32(reinterpret_cast<unsigned char*>(bytes.data()) + at, value);
}

// --- what a tree holds ------------------------------------------------------

// One entry of a tree on disk: its kind, owner-execute bit, and its data's
// size and hash or a link's target.
struct Node {
    char kind = '?';  // 'f' file, 'l' link, 'd' directory
    bool executable = false;
    std::uint64_t size = 0;
    std::size_t hash = 0;
    std::string target;
    bool operator==(const Node&) const = default;
};

using TreeImage = std::map<std::string, Node>;

// A hash of a file's bytes, read in pieces: some files are large.
std::size_t content_hash(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    static std::string piece(1 << 20, '\0');
    std::size_t hash = 0;
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
        hash = hash * 1000003u ^ std::hash<std::string_view>{}(
                                     std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())));
    }
    return hash;
}

TreeImage image_of(const fs::path& root) {
    TreeImage image;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        Node node;
        struct stat status {};
        lstat(entry.path().c_str(), &status);
        if (S_ISLNK(status.st_mode)) {
            node.kind = 'l';
            node.target = fs::read_symlink(entry.path()).string();
        } else if (S_ISDIR(status.st_mode)) {
            node.kind = 'd';
        } else if (S_ISREG(status.st_mode)) {
            node.kind = 'f';
            node.executable = (status.st_mode & S_IXUSR) != 0;
            node.size = static_cast<std::uint64_t>(status.st_size);
            node.hash = content_hash(entry.path());
        }
        image[entry.path().lexically_relative(root).string()] = node;
    }
    return image;
}

// The first few differences between two trees, one line each.
std::string differences(const TreeImage& expected, const TreeImage& actual) {
    std::string text;
    int shown = 0;
    auto note = [&](const std::string& line) {
        if (shown++ < 8) text += line + "\n";
    };
    for (const auto& [name, node] : expected) {
        auto found = actual.find(name);
        if (found == actual.end()) {
            note("missing: " + name);
        } else if (!(found->second == node)) {
            note("differs: " + name + " (kind " + found->second.kind + ", size " +
                 std::to_string(found->second.size) + " of " + std::to_string(node.size) + ", target '" +
                 found->second.target + "')");
        }
    }
    for (const auto& [name, node] : actual) {
        if (!expected.contains(name)) note("unexpected: " + name);
    }
    if (shown > 8) text += std::to_string(shown - 8) + " more\n";
    return text;
}

// --- the compressed layout of a packed file ---------------------------------

struct CompressedLayout {
    std::size_t payload = 0;  // file offset of the compressed payload
    std::uint32_t block_size = 0;
    std::uint64_t stream_size = 0;
    std::vector<std::uint32_t> table;
    std::vector<std::size_t> stored_at;  // file offset of each block's bytes

    std::size_t field(std::size_t block) const {
        return payload + COMPRESSED_TABLE_OFFSET + block * COMPRESSED_TABLE_FIELD;
    }
    bool stored(std::size_t block) const { return (table[block] & COMPRESSED_BLOCK_STORED) != 0; }
    std::size_t count(std::size_t block) const { return table[block] & COMPRESSED_BLOCK_COUNT_MASK; }
};

// Reads the layout at the offset that --info names; fails the test where
// the file does not hold a compressed payload there.
CompressedLayout compressed_layout(const fs::path& file, const std::string& bytes) {
    CompressedLayout at;
    Result info = pack_with({"--info", file.string()});
    EXPECT_EQ(info.exit_code(), 0) << info.err;
    const std::string marker = " at offset ";
    const std::size_t found = info.out.find(marker);
    if (found == std::string::npos) {
        ADD_FAILURE() << "no payload offset in --info:\n" << info.out;
        return at;
    }
    at.payload = std::stoull(info.out.substr(found + marker.size()));
    if (bytes.compare(at.payload, COMPRESSED_HEADER_SIZE, reinterpret_cast<const char*>(COMPRESSED_HEADER),
                      COMPRESSED_HEADER_SIZE) != 0) {
        ADD_FAILURE() << "no compressed payload at offset " << at.payload;
        return at;
    }
    const auto* base = reinterpret_cast<const unsigned char*>(bytes.data()) + at.payload;
    at.block_size = read_le32(base + COMPRESSED_BLOCK_SIZE_OFFSET);
    at.stream_size = read_le64(base + COMPRESSED_STREAM_SIZE_OFFSET);
    const std::uint64_t blocks = compressed_block_count(at.stream_size, at.block_size);
    std::size_t next = at.field(blocks);
    for (std::uint64_t block = 0; block < blocks; ++block) {
        at.table.push_back(le32_at(bytes, at.field(block)));
        at.stored_at.push_back(next);
        next += at.count(block);
    }
    return at;
}

std::uint32_t record_encoding(const std::string& bytes) {
    const std::size_t record = bytes.find(MOLVEX_RECORD_MAGIC);
    EXPECT_NE(record, std::string::npos);
    return record == std::string::npos ? ~0u : le32_at(bytes, record + MOLVEX_RECORD_ENCODING_OFFSET);
}

// --- trees for the round trips -------------------------------------------

// Builds a tree on disk whose main program is the probe, keeping count of
// the payload stream that molvex-pack makes of it (payload_format.hpp), so
// that entries can be placed at chosen stream offsets. Entries must be
// added in payload order: by the bytes of their paths.
class TreeBuilder {
public:
    explicit TreeBuilder(const fs::path& root) : root_(root) {
        fs::create_directories(root);
        file("probe", probe_binary(), true);
    }
    void file(const std::string& name, const std::string& data, bool executable = false) {
        fs::create_directories((root_ / name).parent_path());
        write_file(root_ / name, data);
        fs::permissions(root_ / name, executable ? fs::perms(0755) : fs::perms(0644));
        entries_ += name.size() + 1 + 1 + PAYLOAD_SIZE_FIELD + data.size();
    }
    // A file of `size` zero bytes that takes no room on disk.
    void zeros(const std::string& name, std::uint64_t size) {
        fs::create_directories((root_ / name).parent_path());
        write_file(root_ / name, "");
        fs::resize_file(root_ / name, size);
        entries_ += name.size() + 1 + 1 + PAYLOAD_SIZE_FIELD + size;
    }
    void link(const std::string& name, const std::string& target) {
        fs::create_directories((root_ / name).parent_path());
        fs::create_symlink(target, root_ / name);
        entries_ += name.size() + 1 + 1 + target.size() + 1;
    }
    // The stream offset at which the next entry starts.
    std::uint64_t offset() const { return PAYLOAD_HEADER_SIZE + entries_; }
    // The whole stream's size: entries, terminator and length field.
    std::uint64_t stream_size() const { return offset() + 1 + PAYLOAD_LENGTH_FIELD; }
    // A file `name` whose data ends where the next entry is to start, at
    // stream offset `next`; its data is made by `fill`.
    void filler(const std::string& name, std::uint64_t next,
                const std::function<std::string(std::size_t)>& fill) {
        const std::uint64_t overhead = name.size() + 1 + 1 + PAYLOAD_SIZE_FIELD;
        ASSERT_GE(next, offset() + overhead) << name;
        file(name, fill(static_cast<std::size_t>(next - offset() - overhead)));
    }

private:
    fs::path root_;
    std::uint64_t entries_ = 0;
};

// What the block table of a tree's compressed payload must show, so that
// each tree takes the path through the decoder it is meant to.
enum class Blocks { any, full_blocks_framed, some_stored, tiny };

struct TreeCase {
    const char* name;
    std::function<void(TreeBuilder&)> build;
    Blocks blocks;
};

void PrintTo(const TreeCase& tree, std::ostream* out) { *out << tree.name; }

// The first block boundary in the stream at least 4 KiB past the next
// entry's start (the probe's size differs from build to build).
std::uint64_t next_boundary(const TreeBuilder& tree) { return ((tree.offset() + 4096) / BLOCK + 1) * BLOCK; }

// A name of about `length` bytes in components of 200 that starts with
// `prefix`.
std::string long_name(const std::string& prefix, std::size_t length) {
    std::string name = prefix;
    while (name.size() < length)
        name += "/" + std::string(std::min<std::size_t>(200, length - name.size()), 'n');
    return name;
}

// Every field of the format meets a block boundary once: a name, a size
// field and a link target spanning two blocks, a flags byte and a name's
// terminator as the first byte of a block, and the payload's terminator and
// length field across the last boundary. The fillers' data decides whether
// the blocks are frames or stored.
void fields_across_blocks(TreeBuilder& tree, const std::function<std::string(std::size_t)>& fill) {
    const std::uint64_t first = next_boundary(tree) - BLOCK;
    const std::string name1 = long_name("01_name", 700);
    tree.filler("00_fill", first + 1 * BLOCK - 300, fill);
    tree.file(name1, "a name across the first boundary");
    const std::string name2 = "03_size_field";
    tree.filler("02_fill", first + 2 * BLOCK - (name2.size() + 1 + 1 + 3), fill);
    tree.file(name2, "a size field across the second boundary");
    const std::string name3 = "05_link", target3 = long_name("no/such", 400);
    tree.filler("04_fill", first + 3 * BLOCK - (name3.size() + 1 + 1 + 100), fill);
    tree.link(name3, target3);
    const std::string name4 = "07_flags";
    tree.filler("06_fill", first + 4 * BLOCK - (name4.size() + 1), fill);
    tree.file(name4, "a flags byte first in the fifth block", true);
    const std::string name5 = "09_terminator";
    tree.filler("08_fill", first + 5 * BLOCK - name5.size(), fill);
    tree.file(name5, "");
    // The terminator and the length field: 5 bytes before the boundary, 4
    // behind it.
    tree.filler("10_fill", first + 6 * BLOCK - 5, fill);
    ASSERT_EQ(tree.stream_size(), first + 6 * BLOCK + 4);
}

// A tree whose stream ends `past` bytes after a block boundary (before it
// when negative): the probe and a file of text.
std::function<void(TreeBuilder&)> stream_ending_at(std::int64_t past, unsigned seed) {
    return [past, seed](TreeBuilder& tree) {
        const std::uint64_t end = next_boundary(tree) + past;
        tree.filler("fill", end - 1 - PAYLOAD_LENGTH_FIELD,
                    [seed](std::size_t n) { return text_bytes(n, seed); });
        ASSERT_EQ(tree.stream_size(), end);
    };
}

const TreeCase TREES[] = {
    {"EmptyFilesAndLinks",
     [](TreeBuilder& tree) {
         tree.file("a/empty", "");
         tree.file("a/empty-executable", "", true);
         tree.link("a/link-to-empty", "empty");
         tree.link("b/absolute", "/nonexistent/target");
         tree.link("b/dangling", "../no/such/file");
         tree.link("b/to-folder", "../a");
         tree.file("z", "");
     },
     Blocks::any},
    // Streams that end just before, at and just after a block boundary;
    // the last one leaves a block of one byte.
    {"StreamOneByteShortOfABoundary", stream_ending_at(-1, 1), Blocks::full_blocks_framed},
    {"StreamEndingOnABoundary", stream_ending_at(0, 2), Blocks::full_blocks_framed},
    {"StreamOneBytePastABoundary", stream_ending_at(1, 3), Blocks::full_blocks_framed},
    {"FilesAroundTheBlockSize",
     [](TreeBuilder& tree) {
         tree.file("size/a-block-less-one", text_bytes(BLOCK - 1, 4));
         tree.file("size/b-block", random_bytes(BLOCK, 5));
         tree.file("size/c-block-and-one", text_bytes(BLOCK + 1, 6), true);
         tree.file("size/d-three-blocks", random_bytes(3 * BLOCK, 7));
     },
     Blocks::some_stored},
    {"ThousandsOfSmallFiles",
     [](TreeBuilder& tree) {
         for (unsigned i = 0; i < 2000; ++i) {
             char name[32];
             std::snprintf(name, sizeof name, "d%02u/f%04u", i / 100, i);
             tree.file(name, i % 7 == 0 ? std::string() : text_bytes(i % 1400, i), i % 5 == 0);
         }
     },
     Blocks::full_blocks_framed},
    {"IncompressibleData", [](TreeBuilder& tree) { tree.file("random", random_bytes(3 * BLOCK + 12345, 8)); },
     Blocks::some_stored},
    {"SixteenMiBOfZeros", [](TreeBuilder& tree) { tree.zeros("zeros", 16 * BLOCK); }, Blocks::tiny},
    {"FieldsAcrossFrameBoundaries",
     [](TreeBuilder& tree) { fields_across_blocks(tree, [](std::size_t n) { return text_bytes(n, 9); }); },
     Blocks::full_blocks_framed},
    {"FieldsAcrossStoredBoundaries",
     [](TreeBuilder& tree) { fields_across_blocks(tree, [](std::size_t n) { return random_bytes(n, 10); }); },
     Blocks::some_stored},
    // Several times what the reading keeps mapped behind it, so that pages
    // are handed back between the files: blocks stored in place and framed
    // ones, with small files between them.
    {"LongerThanWhatStaysMappedBehindTheReading",
     [](TreeBuilder& tree) {
         for (unsigned i = 0; tree.offset() < 4 * RELEASE_STEP; ++i) {
             const std::string part = "part" + std::to_string(10 + i) + "/";
             tree.file(part + "a-random", random_bytes(2 * BLOCK + std::size_t{4097} * i, 20 + i));
             tree.file(part + "b-small", text_bytes(100 + i, 40 + i));
             tree.file(part + "c-text", text_bytes(BLOCK + std::size_t{333} * i, 60 + i));
         }
     },
     Blocks::some_stored},
};

class RoundTrip : public ::testing::TestWithParam<std::tuple<TreeCase, bool>> {
protected:
    void SetUp() override {
        root_ = fs::canonical(work_.path());
        fs::create_directory(tmpdir());
    }
    fs::path tmpdir() const { return root_ / "tmp"; }

    TempDir work_;
    fs::path root_;
};

// The tree comes out whole, byte for byte and with its modes and links,
// whichever way it is unpacked, and compressed as its data allows.
TEST_P(RoundTrip, EveryWayOfUnpackingGivesTheTree) {
    const auto& [tree_case, compress] = GetParam();
    const fs::path source = root_ / "tree";
    TreeBuilder builder(source);
    tree_case.build(builder);
    if (HasFatalFailure()) return;
    const TreeImage expected = image_of(source);
    const fs::path app = root_ / "app.run";
    std::vector<std::string> args{"--main", "probe", source.string(), "-o", app.string()};
    if (compress) args.insert(args.begin(), "--compress");
    Result packed = pack_with(args);
    ASSERT_EQ(packed.exit_code(), 0) << packed.err;

    const std::string bytes = read_file(app);
    EXPECT_EQ(record_encoding(bytes), compress ? MOLVEX_ENCODING_ZSTD : MOLVEX_ENCODING_STORED);
    if (compress) {
        const CompressedLayout at = compressed_layout(app, bytes);
        ASSERT_FALSE(at.table.empty());
        EXPECT_EQ(at.stream_size, builder.stream_size()) << "the tree is not laid out as counted";
        const auto stored = static_cast<std::size_t>(std::count_if(
            at.table.begin(), at.table.end(), [](std::uint32_t f) { return f & COMPRESSED_BLOCK_STORED; }));
        std::uint64_t payload = at.stored_at.back() + at.count(at.table.size() - 1) - at.payload;
        switch (tree_case.blocks) {
            case Blocks::any:
                break;
            case Blocks::full_blocks_framed:
                // A short last block may not shrink enough to be framed.
                EXPECT_EQ(
                    stored - (at.stored(at.table.size() - 1) && at.stream_size % at.block_size != 0 ? 1 : 0),
                    0u);
                break;
            case Blocks::some_stored:
                EXPECT_GT(stored, 0u);
                break;
            case Blocks::tiny:
                EXPECT_LT(payload, at.stream_size / 100) << "zeros barely compressed";
                break;
        }
    }

    // molvex-pack --extract.
    const fs::path extracted = root_ / "extracted";
    Result extract = pack_with({"--extract", app.string(), extracted.string()});
    ASSERT_EQ(extract.exit_code(), 0) << extract.err;
    EXPECT_EQ(differences(expected, image_of(extracted)), "") << "molvex-pack --extract";
    fs::remove_all(extracted);

    // The file's own MOLVEX_ONEFILE_EXTRACT.
    const fs::path own = root_ / "own";
    Launch self{app, {"app.run"}, base_environment(tmpdir()), std::nullopt};
    self.env.push_back(std::string(ENV_EXTRACT) + "=" + own.string());
    Result served = run(self);
    ASSERT_EQ(served.exit_code(), 0) << served.err;
    EXPECT_EQ(differences(expected, image_of(own)), "") << ENV_EXTRACT;
    fs::remove_all(own);

    // A start: the tree as the probe finds it beside itself.
    const fs::path report = root_ / "report";
    HeldProbe held = hold_probe(
        Launch{app, {"app.run"}, probe_environment(tmpdir(), report, "wait"), std::nullopt}, report);
    ASSERT_TRUE(held.ready) << held.process->wait().err;
    EXPECT_EQ(differences(expected, image_of(held.directory)), "") << "a start";
    Result stopped = held.stop();
    EXPECT_EQ(stopped.exit_code(), 0) << stopped.err;
    EXPECT_EQ(list_directory(tmpdir()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Trees, RoundTrip, ::testing::Combine(::testing::ValuesIn(TREES), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<TreeCase, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Compressed" : "Stored");
                         });

// --- damaged compressed payloads ---------------------------------------------

// A compressed file of frames and stored blocks, packed once by each packer
// (the injectable one carries the launcher whose decoding ahead a test can
// force on or off); each case damages a copy of it.
struct DamageFixture {
    TempDir home;
    fs::path tree;
    fs::path file;
    std::string bytes;
    CompressedLayout at;
    std::size_t first_stored = 0;
};

const DamageFixture& damage_fixture(Packer packer = Packer::shipped) {
    static std::unique_ptr<DamageFixture> fixtures[2];
    std::unique_ptr<DamageFixture>& fixture = fixtures[packer == Packer::injectable ? 1 : 0];
    if (fixture == nullptr)
        fixture = [packer] {
            auto made = std::make_unique<DamageFixture>();
            const fs::path root = fs::canonical(made->home.path());
            made->tree = root / "tree";
            TreeBuilder tree(made->tree);
            tree.file("a_text", text_bytes(3 * BLOCK, 11));
            tree.file("b_random", random_bytes(2 * BLOCK, 12));
            tree.file("c_text", text_bytes(BLOCK, 13));
            made->file = root / "app.run";
            Result packed = pack_with(
                {"--compress", "--main", "probe", (root / "tree").string(), "-o", made->file.string()},
                packer);
            EXPECT_EQ(packed.exit_code(), 0) << packed.err;
            made->bytes = read_file(made->file);
            made->at = compressed_layout(made->file, made->bytes);
            const auto& table = made->at.table;
            made->first_stored = static_cast<std::size_t>(
                std::find_if(table.begin(), table.end(),
                             [](std::uint32_t f) { return f & COMPRESSED_BLOCK_STORED; }) -
                table.begin());
            return made;
        }();
    return *fixture;
}

struct Damage {
    const char* name;
    std::function<void(std::string& bytes, const DamageFixture& fixture)> apply;
    // A damaged header or block table: its COMPRESSED_DAMAGE_* text. Else
    // the block (counted from 1) that does not decode, and why, where the
    // text is ours and not zstd's.
    const char* layout;
    unsigned block = 0;
    const char* why = nullptr;
};

void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

// What the launcher says of the damage: all of it, or (for zstd's own
// texts) the part up to the reason.
std::string launcher_message(const Damage& damage, std::size_t blocks) {
    if (damage.layout != nullptr) return format_message(MSG_COMPRESSED_LAYOUT_DAMAGED, damage.layout);
    std::string text =
        message(MSG_BLOCK_DAMAGED, damage.block, blocks, damage.why != nullptr ? damage.why : "");
    return damage.why != nullptr ? text : text.substr(0, text.find('(') + 1);
}

// What molvex-pack says after "damaged compressed payload: ".
std::string packer_damage(const Damage& damage, std::size_t blocks) {
    if (damage.layout != nullptr) return damage.layout;
    std::string text =
        "block " + std::to_string(damage.block) + " of " + std::to_string(blocks) + " does not decode (";
    return damage.why != nullptr ? text + damage.why + ")" : text;
}

bool begins_with(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

// A frame of `data` compressed as molvex-pack does, with its checksum and,
// where `content_size`, its content size.
std::string frame_of(const std::string& data, bool content_size) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, content_size ? 1 : 0);
    std::string frame(ZSTD_compressBound(data.size()), '\0');
    std::size_t size = ZSTD_compress2(context, frame.data(), frame.size(), data.data(), data.size());
    ZSTD_freeCCtx(context);
    EXPECT_FALSE(ZSTD_isError(size));
    frame.resize(ZSTD_isError(size) ? 0 : size);
    return frame;
}

// The stream bytes of the fixture's first block, decoded from its frame.
std::string first_block(const DamageFixture& f) {
    std::string block(f.at.block_size, '\0');
    std::size_t size =
        ZSTD_decompress(block.data(), block.size(), f.bytes.data() + f.at.stored_at[0], f.at.count(0));
    EXPECT_EQ(size, block.size());
    return block;
}

// Replaces the stored bytes at `at` with `bytes`.
void put_bytes(std::string& image, std::size_t at, const std::string& bytes) {
    image.replace(at, bytes.size(), bytes);
}

// The first block's frame followed by `extra` in the same block: the
// second block gives its first bytes up for it.
void append_to_first_block(std::string& bytes, const DamageFixture& f, const std::string& extra) {
    put_le32(bytes, f.at.field(0), f.at.table[0] + static_cast<std::uint32_t>(extra.size()));
    put_le32(bytes, f.at.field(1), f.at.table[1] - static_cast<std::uint32_t>(extra.size()));
    put_bytes(bytes, f.at.stored_at[1], extra);
}

// A skippable frame's header (magic 0x184D2A50, then the byte count that
// follows it).
std::string skippable_frame_header(std::uint32_t count) {
    std::string header("\x50\x2A\x4D\x18\0\0\0\0", 8);
    write_le32(reinterpret_cast<unsigned char*>(header.data()) + 4, count);
    return header;
}

// Writes the fixture's file with the damage to path.
void write_damaged(const DamageFixture& fixture, const Damage& damage, const fs::path& path) {
    ASSERT_GE(fixture.at.table.size(), 6u);
    ASSERT_FALSE(fixture.at.stored(0));
    ASSERT_FALSE(fixture.at.stored(1));
    ASSERT_LT(fixture.first_stored + 1, fixture.at.table.size()) << "no stored block before the last";
    std::string bytes = fixture.bytes;
    damage.apply(bytes, fixture);
    ASSERT_NE(bytes, fixture.bytes);
    write_file(path, bytes);
    fs::permissions(path, fs::perms::owner_all);
}

class DamagedPayload : public ::testing::TestWithParam<Damage> {
protected:
    void SetUp() override {
        root_ = fs::canonical(work_.path());
        fs::create_directory(tmpdir());
        damaged_ = root_ / "damaged.run";
        ASSERT_NO_FATAL_FAILURE(write_damaged(damage_fixture(), GetParam(), damaged_));
    }
    fs::path tmpdir() const { return root_ / "tmp"; }
    std::size_t blocks() const { return damage_fixture().at.table.size(); }

    TempDir work_;
    fs::path root_;
    fs::path damaged_;
};

// How a start decodes: as the prebuilt launcher chooses (ahead, on a
// machine with a CPU to spare), or with the injectable launcher's test
// switch forcing decoding ahead on or off.
struct Decoding {
    const char* name;
    Packer packer;
    const char* forced;
};

void PrintTo(const Decoding& decoding, std::ostream* out) { *out << decoding.name; }

const Decoding DECODINGS[] = {{"AsChosen", Packer::shipped, nullptr},
                              {"Ahead", Packer::injectable, "always"},
                              {"BlockByBlock", Packer::injectable, "never"}};

class DamagedPayloadStart : public ::testing::TestWithParam<std::tuple<Damage, Decoding>> {
protected:
    void SetUp() override {
        root_ = fs::canonical(work_.path());
        fs::create_directory(tmpdir());
        damaged_ = root_ / "damaged.run";
        ASSERT_NO_FATAL_FAILURE(write_damaged(damage_fixture(decoding().packer), damage(), damaged_));
    }
    const Damage& damage() const { return std::get<0>(GetParam()); }
    const Decoding& decoding() const { return std::get<1>(GetParam()); }
    fs::path tmpdir() const { return root_ / "tmp"; }
    std::size_t blocks() const { return damage_fixture(decoding().packer).at.table.size(); }

    TempDir work_;
    fs::path root_;
    fs::path damaged_;
};

// A start says what is damaged, ends with exit code 2 and leaves nothing
// below TMPDIR; the main program never starts.
TEST_P(DamagedPayloadStart, EndsWithTheDamageAndLeavesNothing) {
    const Damage& damage = this->damage();
    const fs::path report = root_ / "report";
    Launch launch{damaged_, {"app.run"}, probe_environment(tmpdir(), report, "exit:0"), std::nullopt};
    if (decoding().forced != nullptr)
        launch.env.push_back(std::string("MOLVEX_TEST_DECODE_AHEAD=") + decoding().forced);
    Result result = run(launch);
    EXPECT_EQ(result.exit_code(), LAUNCHER_FAILURE) << "wait status " << result.status;
    const std::string expected = launcher_message(damage, blocks());
    EXPECT_TRUE(begins_with(result.err, expected)) << "expected: " << expected << "\ngot: " << result.err;
    if (damage.layout != nullptr || damage.why != nullptr) {
        EXPECT_EQ(result.err, expected);
    }
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(fs::exists(report)) << "the main program started";
    EXPECT_EQ(list_directory(tmpdir()), std::vector<std::string>{});
}

// molvex-pack --verify and --list, and the file's own MOLVEX_ONEFILE_VERIFY
// and _LIST, refuse it with status 1, naming the damage; the two listings
// agree as far as each could read the file, as they do for a stored
// payload.
TEST_P(DamagedPayload, InspectionRefusesItNamingTheDamage) {
    const Damage& damage = GetParam();
    const std::string why = packer_damage(damage, blocks());
    const std::string path = "'" + damaged_.string() + "'";

    Result verify = pack_with({"--verify", damaged_.string()});
    EXPECT_EQ(verify.exit_code(), 1);
    EXPECT_TRUE(begins_with(verify.err, "molvex-pack: " + path + ": damaged compressed payload: " + why))
        << verify.err;
    Result list = pack_with({"--list", damaged_.string()});
    EXPECT_EQ(list.exit_code(), 1);
    EXPECT_NE(list.err.find(why), std::string::npos) << list.err;

    for (const char* variable : {ENV_VERIFY, ENV_LIST}) {
        SCOPED_TRACE(variable);
        Launch launch{damaged_, {"app.run"}, base_environment(tmpdir()), std::nullopt};
        launch.env.push_back(std::string(variable) + "=1");
        Result own = run(launch);
        EXPECT_EQ(own.exit_code(), 1) << own.err;
        EXPECT_TRUE(begins_with(own.err, launcher_message(damage, blocks()))) << own.err;
        if (variable == ENV_LIST) {
            EXPECT_EQ(own.out, list.out);
        }
    }
    EXPECT_EQ(list_directory(tmpdir()), std::vector<std::string>{});
}

const Damage DAMAGES[] = {
        Damage{"ByteFlippedInAFrame",
               [](std::string& bytes, const DamageFixture& f) {
                   const std::size_t at = f.at.stored_at[1] + f.at.count(1) / 2;
                   bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
               },
               nullptr, 2},
        // Decoded ahead, the later damage may be found first: the first
        // in stream order is the one named all the same.
        Damage{"TwoFramesFlipped",
               [](std::string& bytes, const DamageFixture& f) {
                   std::size_t later = f.at.table.size() - 1;
                   while (later > f.first_stored && f.at.stored(later)) --later;
                   ASSERT_GT(later, f.first_stored) << "no frame behind the stored blocks";
                   for (std::size_t block : {std::size_t{2}, later}) {
                       const std::size_t at = f.at.stored_at[block] + f.at.count(block) / 2;
                       bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
                   }
               },
               nullptr, 3},
        // The first frame loses its end to the second: the sizes still add up.
        Damage{"FrameCutShort",
               [](std::string& bytes, const DamageFixture& f) {
                   put_le32(bytes, f.at.field(0), f.at.table[0] - 16);
                   put_le32(bytes, f.at.field(1), f.at.table[1] + 16);
               },
               nullptr, 1},
        Damage{"FrameWithoutChecksum",
               [](std::string& bytes, const DamageFixture& f) {
                   // The frame header descriptor follows the 4-byte magic;
                   // bit 2 says that a checksum ends the frame.
                   const std::size_t descriptor = f.at.stored_at[0] + 4;
                   bytes[descriptor] = static_cast<char>(bytes[descriptor] & ~0x04);
               },
               nullptr, 1, BLOCK_DAMAGE_NO_CHECKSUM},
        Damage{"FrameMagicOverwritten",
               [](std::string& bytes, const DamageFixture& f) { bytes[f.at.stored_at[0]] ^= 0x7F; }, nullptr, 1,
               BLOCK_DAMAGE_FRAME_HEADER},
        // A block is one frame of the block's content size, and no more.
        Damage{"SkippableFrameAsABlock",
               [](std::string& bytes, const DamageFixture& f) {
                   put_bytes(bytes, f.at.stored_at[0], skippable_frame_header(f.at.table[0] - 8));
               },
               nullptr, 1, BLOCK_DAMAGE_SKIPPABLE_FRAME},
        Damage{"SkippableFrameAfterTheFrame",
               [](std::string& bytes, const DamageFixture& f) {
                   append_to_first_block(bytes, f, skippable_frame_header(0));
               },
               nullptr, 1, BLOCK_DAMAGE_TRAILING},
        Damage{"SecondFrameInTheBlock",
               [](std::string& bytes, const DamageFixture& f) {
                   append_to_first_block(bytes, f, frame_of("more", true));
               },
               nullptr, 1, BLOCK_DAMAGE_TRAILING},
        // The frames are shorter than the block's: the bytes after them
        // are not reached.
        Damage{"FrameWithoutContentSize",
               [](std::string& bytes, const DamageFixture& f) {
                   const std::string frame = frame_of(first_block(f), false);
                   ASSERT_LE(frame.size(), f.at.count(0));
                   put_bytes(bytes, f.at.stored_at[0], frame);
               },
               nullptr, 1, BLOCK_DAMAGE_NO_CONTENT_SIZE},
        Damage{"FrameOfHalfTheBlock",
               [](std::string& bytes, const DamageFixture& f) {
                   const std::string frame = frame_of(first_block(f).substr(0, f.at.block_size / 2), true);
                   ASSERT_LE(frame.size(), f.at.count(0));
                   put_bytes(bytes, f.at.stored_at[0], frame);
               },
               nullptr, 1, BLOCK_DAMAGE_CONTENT_SIZE},
        Damage{"TableSizeTooLarge",
               [](std::string& bytes, const DamageFixture& f) {
                   put_le32(bytes, f.at.field(1), f.at.table[1] + 1);
               },
               COMPRESSED_DAMAGE_SIZES},
        Damage{"TableSizeTooSmall",
               [](std::string& bytes, const DamageFixture& f) {
                   put_le32(bytes, f.at.field(2), f.at.table[2] - 1);
               },
               COMPRESSED_DAMAGE_SIZES},
        // A stored block one byte short, the next one byte longer.
        Damage{"StoredBlockOfWrongSize",
               [](std::string& bytes, const DamageFixture& f) {
                   const std::size_t s = f.first_stored;
                   put_le32(bytes, f.at.field(s), f.at.table[s] - 1);
                   put_le32(bytes, f.at.field(s + 1), f.at.table[s + 1] + 1);
               },
               COMPRESSED_DAMAGE_SIZES},
        // A frame marked stored: its size is not its block's.
        Damage{"FrameMarkedStored",
               [](std::string& bytes, const DamageFixture& f) {
                   put_le32(bytes, f.at.field(0), f.at.table[0] | COMPRESSED_BLOCK_STORED);
               },
               COMPRESSED_DAMAGE_SIZES},
        Damage{"BlockSizeZero",
               [](std::string& bytes, const DamageFixture& f) {
                   put_le32(bytes, f.at.payload + COMPRESSED_BLOCK_SIZE_OFFSET, 0);
               },
               COMPRESSED_DAMAGE_BLOCK_SIZE},
        Damage{"BlockSizeBeyondCapacity",
               [](std::string& bytes, const DamageFixture& f) {
                   put_le32(bytes, f.at.payload + COMPRESSED_BLOCK_SIZE_OFFSET, COMPRESSED_BLOCK_CAPACITY + 1);
               },
               COMPRESSED_DAMAGE_BLOCK_SIZE},
        Damage{"StreamSizeBeyondTheTable",
               [](std::string& bytes, const DamageFixture& f) {
                   write_le64(reinterpret_cast<unsigned char*>(bytes.data()) + f.at.payload +
                                  COMPRESSED_STREAM_SIZE_OFFSET,
                              std::uint64_t{1} << 50);
               },
               COMPRESSED_DAMAGE_TABLE}};

INSTANTIATE_TEST_SUITE_P(Cases, DamagedPayload, ::testing::ValuesIn(DAMAGES),
                         [](const ::testing::TestParamInfo<Damage>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Cases, DamagedPayloadStart,
                         ::testing::Combine(::testing::ValuesIn(DAMAGES), ::testing::ValuesIn(DECODINGS)),
                         [](const ::testing::TestParamInfo<std::tuple<Damage, Decoding>>& info) {
                             return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

// A byte changed in a block stored as it is, which no frame checks, per
// run and in reuse mode: the start ends naming the block before the main
// program runs, leaving nothing below TMPDIR and no cache entry.
TEST(StoredBlockDamage, IsRefusedByItsChecksum) {
    const DamageFixture& f = damage_fixture();
    ASSERT_LT(f.first_stored, f.at.table.size());
    TempDir work;
    const fs::path root = fs::canonical(work.path());
    const fs::path tmpdir = root / "tmp", cache = root / "cache";
    fs::create_directory(tmpdir);
    for (bool reuse : {false, true}) {
        SCOPED_TRACE(reuse ? "reuse" : "per-run");
        fs::path app = f.file;
        if (reuse) {
            app = root / "cached.run";
            Result packed = pack_with({"--compress", "--cache", "--cache-dir", cache.string(), "--main",
                                       "probe", f.tree.string(), "-o", app.string()});
            ASSERT_EQ(packed.exit_code(), 0) << packed.err;
        }
        std::string bytes = read_file(app);
        const CompressedLayout at = compressed_layout(app, bytes);
        ASSERT_TRUE(at.stored(f.first_stored));
        bytes[at.stored_at[f.first_stored] + at.count(f.first_stored) / 3] ^= 0x01;
        const fs::path damaged = root / "damaged.run";
        write_file(damaged, bytes);
        fs::permissions(damaged, fs::perms::owner_all);
        const fs::path report = root / "report";
        Result result =
            run(Launch{damaged, {"app.run"}, probe_environment(tmpdir, report, "exit:0"), std::nullopt});
        EXPECT_EQ(result.exit_code(), LAUNCHER_FAILURE) << "wait status " << result.status;
        char expected[256];
        std::snprintf(expected, sizeof expected, MSG_BLOCK_CHECKSUM_MISMATCH,
                      static_cast<unsigned long long>(f.first_stored) + 1,
                      static_cast<unsigned long long>(at.table.size()));
        EXPECT_EQ(result.err, expected);
        EXPECT_FALSE(fs::exists(report)) << "the main program started";
        EXPECT_EQ(list_directory(tmpdir), std::vector<std::string>{});
        if (fs::exists(cache)) {
            for (const auto& item : fs::directory_iterator(cache))
                EXPECT_FALSE(item.is_directory()) << item.path();
        }
    }
}

// --- damaged streams inside intact compressed payloads -------------------

struct DamagedStream {
    const char* name;
    std::function<std::string()> payload;
};

void PrintTo(const DamagedStream& stream, std::ostream* out) { *out << stream.name; }

class StreamDamage : public ::testing::TestWithParam<DamagedStream> {};

// A payload that is itself damaged is refused the same way whether it is
// stored or compressed, also where the damage lies blocks away from where
// the entry starts.
TEST_P(StreamDamage, IsToldAsForAStoredPayload) {
    TempDir work;
    const fs::path root = fs::canonical(work.path());
    const fs::path raw = root / "payload";
    write_file(raw, GetParam().payload());
    std::map<bool, Result> results;
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "compressed" : "stored");
        const fs::path app = root / (compress ? "compressed.run" : "stored.run");
        const fs::path tmpdir = root / (compress ? "tmp-compressed" : "tmp-stored");
        fs::create_directory(tmpdir);
        std::vector<std::string> args{"--raw", raw.string(), "-o", app.string()};
        if (compress) args.insert(args.begin(), "--compress");
        Result packed = pack_with(args);
        ASSERT_EQ(packed.exit_code(), 0) << packed.err;
        const fs::path report = root / "report";
        results[compress] =
            run(Launch{app, {"app.run"}, probe_environment(tmpdir, report, "exit:0"), std::nullopt});
        EXPECT_EQ(results[compress].exit_code(), LAUNCHER_FAILURE) << results[compress].err;
        EXPECT_FALSE(fs::exists(report)) << "the main program started";
        EXPECT_EQ(list_directory(tmpdir), std::vector<std::string>{});
    }
    EXPECT_EQ(results[true].err, results[false].err);
    EXPECT_EQ(results[true].out, results[false].out);
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamDamage,
                         ::testing::Values(
                             // A size field that claims a byte more than the payload holds after it,
                             // two blocks before the end.
                             DamagedStream{"FileDataRunsPastTheEnd",
                                           [] {
                                               Payload payload = probe_payload();
                                               const std::string data = text_bytes(2 * BLOCK + 500, 14);
                                               std::string entry = std::string("big") + '\0' + '\0';
                                               unsigned char size[8];
                                               write_le64(size, data.size() + 1);
                                               entry.append(reinterpret_cast<const char*>(size), 8);
                                               return payload.raw(entry + data).unterminated();
                                           }},
                             // 2000 bytes without a terminator, starting shortly before the
                             // first boundary.
                             DamagedStream{"NameTooLongAcrossABoundary",
                                           [] {
                                               Payload payload = probe_payload();
                                               const std::size_t used =
                                                   payload.unterminated().size() + 4 + 1 + 1 + 8;
                                               const std::size_t boundary =
                                                   (used + 4096) / BLOCK * BLOCK + BLOCK;
                                               payload.file("fill", text_bytes(boundary - 200 - used, 15));
                                               return payload.raw(std::string(2000, 'n')).unterminated();
                                           }},
                             DamagedStream{"NameUnterminatedAtTheEnd",
                                           [] {
                                               Payload payload = probe_payload();
                                               payload.file("fill", text_bytes(BLOCK + 10, 16));
                                               return payload.raw("last").unterminated();
                                           }}),
                         [](const ::testing::TestParamInfo<DamagedStream>& info) { return info.param.name; });

// --- the self-service on intact compressed files ---------------------------

class CompressedFile : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::canonical(work_.path());
        fs::create_directories(root_ / "tree" / "lib");
        fs::create_directory(tmpdir());
        write_file(root_ / "tree" / "main", "#!/bin/sh\necho \"ran in $MOLVEX_ONEFILE_UNPACKED\"\nexit 7\n");
        fs::permissions(root_ / "tree" / "main", fs::perms::owner_all);
        write_file(root_ / "tree" / "lib" / "text", text_bytes(2 * BLOCK + 77, 17));
        fs::create_symlink("text", root_ / "tree" / "lib" / "link");
    }
    fs::path tmpdir() const { return root_ / "tmp"; }
    fs::path cache() const { return root_ / "cache"; }

    fs::path pack_app(const std::string& name, bool reuse) {
        fs::path app = root_ / name;
        std::vector<std::string> args{"--compress", "--main",    "main", (root_ / "tree").string(),
                                      "-o",         app.string()};
        if (reuse) args.insert(args.end(), {"--cache", "--cache-dir", cache().string()});
        Result packed = pack_with(args);
        EXPECT_EQ(packed.exit_code(), 0) << packed.err;
        return app;
    }

    Result ask(const fs::path& app, const char* variable) const {
        Launch launch{app, {"app.run"}, base_environment(tmpdir()), std::nullopt};
        launch.env.push_back(std::string(variable) + "=1");
        return run(launch);
    }

    TempDir work_;
    fs::path root_;
};

TEST_F(CompressedFile, InfoListAndVerifySayWhatMolvexPackSays) {
    for (bool reuse : {false, true}) {
        SCOPED_TRACE(reuse ? "reuse" : "per-run");
        const fs::path app = pack_app(reuse ? "cached.run" : "app.run", reuse);
        const std::string bytes = read_file(app);
        const CompressedLayout at = compressed_layout(app, bytes);
        char unpacked[SIZE_TEXT_CAPACITY];
        size_text(unpacked, at.stream_size);
        char line[256];
        std::snprintf(line, sizeof line, LISTING_COMPRESSED, static_cast<unsigned long long>(at.table.size()),
                      unpacked);
        EXPECT_EQ(at.table.size(), 3u);
        for (auto [variable, option] : {std::pair{ENV_INFO, "--info"}, std::pair{ENV_LIST, "--list"},
                                        std::pair{ENV_VERIFY, "--verify"}}) {
            SCOPED_TRACE(option);
            Result packer = pack_with({option, app.string()});
            ASSERT_EQ(packer.exit_code(), 0) << packer.err;
            Result own = ask(app, variable);
            EXPECT_EQ(own.exit_code(), 0) << own.err;
            EXPECT_EQ(own.err, "");
            EXPECT_EQ(own.out, packer.out);
            if (variable != ENV_VERIFY) {
                EXPECT_NE(packer.out.find(line), std::string::npos) << packer.out;
            }
        }
    }
    EXPECT_EQ(list_directory(tmpdir()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(cache()));
}

// Reuse mode: the first start decodes the payload into the cache entry; a
// later one starts from the entry without touching the payload, which a
// frame damaged in between shows: it still runs, and the entry is as the
// first start left it.
TEST_F(CompressedFile, ReuseModeDecodesOnlyOnTheFirstStart) {
    const fs::path app = pack_app("cached.run", true);
    Result first = run(Launch{app, {"app.run"}, base_environment(tmpdir()), std::nullopt});
    ASSERT_EQ(first.exit_code(), 7) << first.err;
    const std::string prefix = "ran in ";
    ASSERT_TRUE(begins_with(first.out, prefix)) << first.out;
    const fs::path entry = first.out.substr(prefix.size(), first.out.size() - prefix.size() - 1);
    EXPECT_EQ(entry.parent_path(), cache());
    EXPECT_EQ(differences(image_of(root_ / "tree"), image_of(entry)), "");

    std::map<std::string, std::tuple<ino_t, long, long>> before;
    auto identities = [&] {
        std::map<std::string, std::tuple<ino_t, long, long>> seen;
        for (const auto& item : fs::recursive_directory_iterator(entry)) {
            struct stat status {};
            lstat(item.path().c_str(), &status);
            seen[item.path().string()] = {status.st_ino,
                                          status.st_mtim.tv_sec * 1000000000L + status.st_mtim.tv_nsec,
                                          status.st_ctim.tv_sec * 1000000000L + status.st_ctim.tv_nsec};
        }
        return seen;
    };
    before = identities();

    std::string bytes = read_file(app);
    const CompressedLayout at = compressed_layout(app, bytes);
    ASSERT_GE(at.table.size(), 2u);
    ASSERT_FALSE(at.stored(1));
    bytes[at.stored_at[1] + at.count(1) / 2] ^= 0x5A;
    write_file(app, bytes);

    Result later = run(Launch{app, {"app.run"}, base_environment(tmpdir()), std::nullopt});
    EXPECT_EQ(later.exit_code(), 7) << later.err;
    EXPECT_EQ(later.out, first.out);
    EXPECT_EQ(later.err, "");
    EXPECT_EQ(identities(), before) << "a later start wrote the entry again";
    EXPECT_EQ(list_directory(tmpdir()), std::vector<std::string>{});

    // Without its entry the damaged file must decode again, and refuses to.
    fs::remove_all(entry);
    Result without = run(Launch{app, {"app.run"}, base_environment(tmpdir()), std::nullopt});
    EXPECT_EQ(without.exit_code(), LAUNCHER_FAILURE);
    const Damage frame_damage{"", nullptr, nullptr, 2};
    EXPECT_TRUE(begins_with(without.err, launcher_message(frame_damage, at.table.size()))) << without.err;
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(list_directory(tmpdir()), std::vector<std::string>{});
}

// --- the self-service in bounded memory ---------------------------------------

// A file whose compressed payload of about 100 KiB decodes to one file of
// 2 GiB of zeros (tests/support/zeros_file.cpp): the file's own INFO, LIST
// and VERIFY read it a block at a time, in an address space of 256 MB, and
// say what molvex-pack says.
TEST(BoundedSelfService, TwoGiBOfZerosAreInspectedInAnAddressSpaceOf256MB) {
#ifdef MOLVEX_SANITIZE_BUILD
    GTEST_SKIP() << "the sanitizers' shadow memory takes more address space than the limit";
#endif
    TempDir work;
    const fs::path root = fs::canonical(work.path());
    const fs::path file = root / "zeros.run";
    Result made = run(
        Launch{MOLVEX_ZEROS_FILE_TOOL,
               {"zeros-file", MOLVEX_ZSTD_LAUNCHER, file.string(), std::to_string(std::uint64_t{2} << 30)},
               {},
               std::nullopt});
    ASSERT_EQ(made.exit_code(), 0) << made.err;
    fs::create_directory(root / "tmp");
    for (auto [variable, option] :
         {std::pair{ENV_INFO, "--info"}, std::pair{ENV_LIST, "--list"}, std::pair{ENV_VERIFY, "--verify"}}) {
        SCOPED_TRACE(variable);
        std::vector<std::string> env = base_environment(root / "tmp");
        env.push_back(std::string(variable) + "=1");
        Result own = run(Launch{
            "/bin/sh", {"sh", "-c", "ulimit -v 262144 && exec \"$0\"", file.string()}, env, std::nullopt});
        EXPECT_EQ(own.exit_code(), 0) << own.err;
        EXPECT_EQ(own.err, "");
        Result packer = pack_with({option, file.string()});
        EXPECT_EQ(own.out, packer.out);
    }
    EXPECT_EQ(list_directory(root / "tmp"), std::vector<std::string>{});
}

}  // namespace
}  // namespace molvex::test
