// molvex-pack as a real process: what it makes, what it refuses, and what
// it leaves behind when a step fails.
#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error_text.hpp"
#include "harness.hpp"
#include "pack_config.hpp"
#include "pack_fixture.hpp"
#include "payload_format.hpp"
#include "reuse_format.hpp"
#include "sample_bytes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace molvex::test;

// A small application: a main program that reads a data file through a link.
const std::string MAIN_PROGRAM =
    "#!/bin/sh\n"
    "cat \"$(dirname \"$0\")/greeting\"\n"
    "echo \"args: $*\"\n"
    "exit 7\n";

void make_application(const fs::path& root) {
    make_file(root / "app", MAIN_PROGRAM, EXECUTABLE);
    make_file(root / "share/text/hello.txt", "hello from the payload\n");
    make_link(root / "greeting", "share/text/hello.txt");
    make_file(root / "bin/tool", "#!/bin/sh\n", EXECUTABLE);
}

const std::string APPLICATION_LISTING = "file\t0x01\t" + std::to_string(MAIN_PROGRAM.size()) +
                                        "\tapp\n"
                                        "file\t0x01\t10\tbin/tool\n"
                                        "link\t0x02\t-\tgreeting -> share/text/hello.txt\n"
                                        "file\t0x00\t23\tshare/text/hello.txt\n";

// The first lines of --list and --info for an executable packed in per-run
// mode with the default stop settings.
const std::string PER_RUN_HEADER =
    "# mode per-run, extraction directory {TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}\n"
    "# stop signal SIGINT, grace period 5 s\n";

TEST(MolvexPack, PacksATreeThatListsAndRunsAsItsPayload) {
    TempDir work;
    fs::path tree = work.path() / "tree", out = work.path() / "app.run",
             payload = work.path() / "app.payload";
    make_application(tree);
    TempDir tmpdir;
    {
        // The executable's mode is set, not left to the umask; the payload
        // file is an ordinary file.
        UmaskGuard strict(077);
        Result packed = pack({{tree.string(), "-o", out.string()}}, tmpdir.path());
        ASSERT_EQ(packed.exit_code(), 0) << packed.err;
        EXPECT_EQ(packed.err, "");
        Result payload_only =
            pack({{"--payload-only", tree.string(), "-o", payload.string()}}, tmpdir.path());
        ASSERT_EQ(payload_only.exit_code(), 0) << payload_only.err;
    }
    EXPECT_EQ(mode_of(out), 0755u);
    EXPECT_EQ(mode_of(payload), 0600u);
    EXPECT_EQ(molvex::test::list_directory(tmpdir.path()), std::vector<std::string>{});
    EXPECT_EQ(molvex::test::list_directory(work.path()),
              (std::vector<std::string>{"app.payload", "app.run", "tree"}));

    // --list shows --info's header, then the entries; of a payload file
    // only the entries.
    Result list_exe = pack({"--list", out.string()});
    Result list_payload = pack({"--list", payload.string()});
    Result info = pack({"--info", out.string()});
    EXPECT_EQ(list_exe.exit_code(), 0) << list_exe.err;
    EXPECT_EQ(info.exit_code(), 0) << info.err;
    EXPECT_EQ(info.out, expected_info(out, PER_RUN_HEADER, 4));
    EXPECT_EQ(list_exe.out, info.out + APPLICATION_LISTING);
    EXPECT_EQ(list_payload.out, APPLICATION_LISTING);
    EXPECT_EQ(payload_section(out), read_file(payload));

    Result ran = molvex::test::run(
        Launch{out, {"app.run", "one", "two"}, molvex::test::base_environment(tmpdir.path()), std::nullopt});
    EXPECT_EQ(ran.exit_code(), 7) << ran.err;
    EXPECT_EQ(ran.out, "hello from the payload\nargs: one two\n");
}

struct RawCase {
    const char* label;
    std::string bytes;
};

void PrintTo(const RawCase& c, std::ostream* os) { *os << c.label; }

class RawPayload : public testing::TestWithParam<RawCase> {};

TEST_P(RawPayload, IsCarriedByteForByte) {
    TempDir work;
    fs::path input = work.path() / "payload.bin", out = work.path() / "raw.run";
    write_file(input, GetParam().bytes);
    Result result = pack({"--raw", input.string(), "-o", out.string()});
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_EQ(mode_of(out), 0755u);
    std::optional<std::string> section = payload_section(out);
    if (GetParam().bytes.empty()) {
        // The linker drops an empty section altogether.
        EXPECT_TRUE(!section || section->empty());
    } else {
        EXPECT_EQ(section, GetParam().bytes);
    }
}

std::string noise() {
    std::string bytes;
    for (unsigned i = 0; i < 5000; ++i) bytes.push_back(static_cast<char>((i * 2654435761u) >> 24));
    return bytes;
}

const std::string RUN = Payload().file("run", "abc", ENTRY_FLAG_EXECUTABLE).bytes();

INSTANTIATE_TEST_SUITE_P(Cases, RawPayload,
                         testing::Values(RawCase{"Valid", RUN}, RawCase{"Empty", ""},
                                         RawCase{"ShorterThanHeader", "KA"},
                                         RawCase{"CutShort", RUN.substr(0, 17)}, RawCase{"Noise", noise()}),
                         [](const testing::TestParamInfo<RawCase>& info) {
                             return std::string(info.param.label);
                         });

TEST(MolvexPack, ListsADamagedPayloadUpToTheDamage) {
    TempDir work;
    fs::path payload = work.path() / "damaged.payload", out = work.path() / "damaged.run";
    write_file(payload, Payload().file("run", "abc", ENTRY_FLAG_EXECUTABLE).unterminated() + "two");
    ASSERT_EQ(pack({"--raw", payload.string(), "-o", out.string()}).exit_code(), 0);

    // The header has no payload line: the number of entries is not known.
    const std::string digest = "# payload sha256 " + sha256_hex(read_file(payload)) + "\n";
    const std::string header = PER_RUN_HEADER + "# packed by molvex-pack " +
                               std::string(molvex::pack_config::VERSION) + ", record version " +
                               std::to_string(MOLVEX_RECORD_VERSION) + "\n" + digest;
    for (const fs::path& file : {payload, out}) {
        const std::string damage =
            "molvex-pack: '" + file.string() +
            "': damaged payload: offset 19: the entry name runs past the end of the payload\n";
        Result listed = pack({"--list", file.string()});
        EXPECT_EQ(listed.exit_code(), 1);
        EXPECT_EQ(listed.out, (file == out ? header : "") + "file\t0x01\t3\trun\n");
        EXPECT_EQ(listed.err, damage);
        Result info = pack({"--info", file.string()});
        EXPECT_EQ(info.exit_code(), 1);
        EXPECT_EQ(info.out, file == out ? header : digest);
        EXPECT_EQ(info.err, damage);
    }
}

// Refusals: each case builds what it needs below `root` and gives the
// arguments with {T} for the tree root root/tree, {D} for root and {O} for
// the output root/out.
struct Refusal {
    const char* label;
    std::function<void(const fs::path& tree)> setup;
    std::vector<std::string> args;
    std::vector<std::string> messages;
    bool defeated_by_root = false;  // permission bits do not stop root
    bool needs_root = false;        // only root makes device files
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.label; }

class Refused : public testing::TestWithParam<Refusal> {};

std::string expand(std::string text, const fs::path& root) {
    const std::pair<std::string, std::string> names[] = {
        {"{T}", (root / "tree").string()}, {"{D}", root.string()}, {"{O}", (root / "out").string()}};
    for (const auto& [placeholder, value] : names) {
        for (std::size_t at; (at = text.find(placeholder)) != std::string::npos;) {
            text.replace(at, placeholder.size(), value);
        }
    }
    return text;
}

TEST_P(Refused, WithStatusOneAndAMessageAndNoOutput) {
    const Refusal& c = GetParam();
    if (c.defeated_by_root && ::geteuid() == 0) GTEST_SKIP() << "root reads whatever the mode says";
    if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "only root makes device files";
    TempDir work;
    fs::create_directories(work.path() / "tree");
    if (c.setup) c.setup(work.path() / "tree");
    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(expand(arg, work.path()));

    Result result = pack(args);
    EXPECT_EQ(result.exit_code(), 1) << result.err;
    EXPECT_TRUE(result.err.starts_with("molvex-pack: ")) << result.err;
    for (const std::string& message : c.messages) {
        EXPECT_NE(result.err.find(expand(message, work.path())), std::string::npos)
            << "expected: " << expand(message, work.path()) << "\nin: " << result.err;
    }
    // Neither the output nor a partial one beside it.
    for (const std::string& name : molvex::test::list_directory(work.path())) {
        EXPECT_FALSE(name.starts_with("out")) << name;
    }
}

void app(const fs::path& tree) { make_file(tree / "app", "", EXECUTABLE); }

// A listening AF_UNIX socket's file, as a server leaves it behind.
void make_socket(const fs::path& path) {
    fs::create_directories(path.parent_path());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

const std::vector<std::string> PACK = {"{T}", "-o", "{O}"};

std::vector<std::string> pack_with_main(const std::string& main) {
    return {"--main", main, "{T}", "-o", "{O}"};
}

// Directories nested so that the path below the tree is `length` bytes.
fs::path long_name(const fs::path& tree, std::size_t length) {
    fs::path path = tree;
    std::size_t used = 0;
    while (length - used > 201) {
        path /= std::string(200, 'd');
        used += 201;
    }
    return path / std::string(length - used, 'f');
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refused,
    testing::Values(
        Refusal{"MissingDir",
                nullptr,
                {"{D}/absent", "-o", "{O}"},
                {"the directory '{D}/absent' does not exist"}},
        Refusal{"DirIsAFile",
                [](const fs::path& t) { make_file(t / "f", ""); },
                {"{T}/f", "-o", "{O}"},
                {"'{T}/f' is not a directory"}},
        Refusal{"NoMainProgram",
                [](const fs::path& t) {
                    make_file(t / "readme", "");
                    make_file(t / "bin/app", "", EXECUTABLE);
                },
                PACK,
                {"no main program: no regular file directly in '{T}' is executable; name one with --main"}},
        Refusal{"TwoMainPrograms",
                [](const fs::path& t) {
                    make_file(t / "b", "", EXECUTABLE);
                    make_file(t / "a", "", EXECUTABLE);
                    make_file(t / "c", "");
                },
                PACK,
                {"several executable files directly in '{T}' could be the main program: 'a' 'b'; "
                 "choose one with --main"}},
        Refusal{"MainIsADirectory",
                [](const fs::path& t) { make_file(t / "bin/app", ""); },
                pack_with_main("bin"),
                {"main program '{T}/bin' is a directory, not a regular file"}},
        Refusal{"MainIsMissing",
                app,
                pack_with_main("bin/app"),
                {"main program '{T}/bin/app': No such file or directory"}},
        Refusal{"MainOutsideTheTree",
                [](const fs::path& t) {
                    app(t);
                    make_file(t.parent_path() / "escape", "", EXECUTABLE);
                },
                pack_with_main("../escape"),
                {"main program '../escape' must be a path relative to '{T}' that stays inside it"}},
        Refusal{"MainAbsolute",
                app,
                pack_with_main("/bin/sh"),
                {"main program '/bin/sh' must be a path relative to '{T}'"}},
        Refusal{"MainIsALink",
                [](const fs::path& t) {
                    app(t);
                    make_link(t / "run", "app");
                },
                pack_with_main("run"),
                {"main program '{T}/run' is a symbolic link, not a regular file"}},
        Refusal{"MainBehindALinkedDirectory",
                [](const fs::path& t) {
                    make_file(t / "real/app", "", EXECUTABLE);
                    make_link(t / "alias", "real");
                },
                pack_with_main("alias/app"),
                {"main program '{T}/alias/app' is not a regular file inside '{T}'"}},
        Refusal{
            "Fifo",
            [](const fs::path& t) {
                app(t);
                fs::create_directories(t / "sub");
                ASSERT_EQ(::mkfifo((t / "sub/pipe").c_str(), 0600), 0);
            },
            PACK,
            {"'{T}/sub/pipe' is a fifo; only regular files, symbolic links and directories can be packed"}},
        Refusal{"Socket",
                [](const fs::path& t) {
                    app(t);
                    make_socket(t / "run/control");
                },
                PACK,
                {"'{T}/run/control' is a socket; only regular files, symbolic links and directories can be "
                 "packed"}},
        Refusal{"CharacterDevice",
                [](const fs::path& t) {
                    app(t);
                    ASSERT_EQ(::mknod((t / "null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
                },
                PACK,
                {"'{T}/null' is a character device; only regular files, symbolic links and directories can "
                 "be packed"},
                false,
                true},
        Refusal{"BlockDevice",
                [](const fs::path& t) {
                    app(t);
                    ASSERT_EQ(::mknod((t / "disk").c_str(), S_IFBLK | 0600, ::makedev(7, 0)), 0);
                },
                PACK,
                {"'{T}/disk' is a block device"},
                false,
                true},
        Refusal{"NameOf1024Bytes",
                [](const fs::path& t) {
                    app(t);
                    make_file(long_name(t, 1024), "");
                },
                PACK,
                {"its name in the payload is 1024 bytes long; a payload holds at most 1023"}},
        Refusal{"LinkTargetOf1024Bytes",
                [](const fs::path& t) {
                    app(t);
                    make_link(t / "far", std::string(1024, 'x'));
                },
                PACK,
                {"'{T}/far': its link target is 1024 bytes long; a payload holds at most 1023"}},
        Refusal{"UnreadableFile",
                [](const fs::path& t) {
                    app(t);
                    make_file(t / "secret", "", fs::perms::none);
                },
                PACK,
                {"cannot read '{T}/secret': Permission denied"},
                true},
        Refusal{"UnreadableDirectory",
                [](const fs::path& t) {
                    app(t);
                    fs::create_directories(t / "locked");
                    fs::permissions(t / "locked", fs::perms::none);
                },
                PACK,
                {"cannot read the directory '{T}/locked': Permission denied"},
                true},
        Refusal{"PayloadOnlyChecksTheTreeToo",
                nullptr,
                {"--payload-only", "{T}", "-o", "{O}"},
                {"no main program"}},
        Refusal{"UnknownOption", nullptr, {"--frobnicate"}, {"unknown option '--frobnicate'", "Usage:"}},
        Refusal{"NoOutput", app, {"{T}"}, {"no output: give -o"}},
        Refusal{"OutputIsADirectory",
                app,
                {"{T}", "-o", "{T}"},
                {"-o '{T}': OUT must be a file path, not a directory", "Usage:"}},
        Refusal{"OutputEndsWithASlash",
                app,
                {"--raw", "{D}/p", "-o", "{O}/"},
                {"-o '{O}/': OUT must be a file path, not a directory"}},
        Refusal{"OutputFolderMissing",
                app,
                {"--compress", "{T}", "-o", "{D}/none/app.run"},
                {"the output folder '{D}/none' does not exist"}},
        Refusal{"OutputFolderIsAFile",
                app,
                {"{T}", "-o", "{T}/app/app.run"},
                {"the output folder '{T}/app' is not a directory"}},
        Refusal{"NoDir", nullptr, {"-o", "{O}"}, {"no DIR to pack"}},
        Refusal{"TwoDirs", app, {"{T}", "{T}", "-o", "{O}"}, {"more than one input"}},
        Refusal{"TwoModes", nullptr, {"--raw", "{D}/p", "--list", "{D}/p"}, {"choose one mode"}},
        Refusal{"MainWithRaw",
                nullptr,
                {"--raw", "{D}/p", "--main", "x", "-o", "{O}"},
                {"--main needs a DIR to pack"}},
        Refusal{"ListWithOutput", nullptr, {"--list", "{D}/p", "-o", "{O}"}, {"--list takes no -o"}},
        Refusal{"VerifyWithOutput", nullptr, {"--verify", "{D}/p", "-o", "{O}"}, {"--verify takes no -o"}},
        Refusal{"InfoWithoutFile", nullptr, {"--info"}, {"--info needs a file"}},
        Refusal{"InfoAndVerify", nullptr, {"--info", "{D}/p", "--verify", "{D}/p"}, {"choose one mode"}},
        Refusal{"RawInputMissing",
                nullptr,
                {"--raw", "{D}/none", "-o", "{O}"},
                {"cannot read '{D}/none': No such file or directory"}},
        Refusal{"ListNeitherExecutableNorPayload",
                [](const fs::path& t) { make_file(t / "text", "hello"); },
                {"--list", "{T}/text"},
                {"'{T}/text': neither a packed executable nor a payload file"}},
        Refusal{"ExtractIntoANonEmptyDirectory",
                [](const fs::path& t) { write_file(t / "p", RUN); },
                {"--extract", "{T}/p", "{T}"},
                {"'{T}' is not empty; --extract unpacks only into an empty or a new directory"}},
        Refusal{"ExtractIntoAFile",
                [](const fs::path& t) { write_file(t / "p", RUN); },
                {"--extract", "{T}/p", "{T}/p"},
                {"cannot open the directory '{T}/p': Not a directory"}},
        Refusal{"ExtractAnEscapingName",
                [](const fs::path& t) {
                    write_file(t / "p", Payload().file("run", "").file("../escape", "").bytes());
                },
                {"--extract", "{T}/p", "{O}"},
                {"entry '../escape' cannot be unpacked into '{O}': its name has a '..' component"}},
        Refusal{
            "ExtractADamagedPayload",
            [](const fs::path& t) { write_file(t / "p", RUN.substr(0, 10)); },
            {"--extract", "{T}/p", "{O}"},
            {"'{T}/p': damaged payload: offset 8: the payload ends inside the size field (2 of 8 bytes)"}},
        Refusal{"ExtractSomethingElse",
                [](const fs::path& t) { make_file(t / "text", "hello"); },
                {"--extract", "{T}/text", "{O}"},
                {"'{T}/text': neither a packed executable nor a payload file"}},
        Refusal{
            "ExtractWithoutDir", nullptr, {"--extract", "{D}/p"}, {"--extract needs a file and a directory"}},
        Refusal{"ExtractWithOutput",
                nullptr,
                {"--extract", "{D}/p", "{D}/d", "-o", "{O}"},
                {"--extract takes no -o"}},
        Refusal{"CacheDirWithoutCache", app, {"--cache-dir", "/c", "{T}", "-o", "{O}"}, {"--cache-dir needs --cache"}},
        Refusal{"CacheWithPayloadOnly",
                app,
                {"--cache", "--payload-only", "{T}", "-o", "{O}"},
                {"--cache applies to making an executable, not to --payload-only, --list, --info, --verify or --extract"}},
        Refusal{"CacheWithList", nullptr, {"--cache", "--list", "{D}/p"}, {"--cache applies to making an executable"}},
        Refusal{"CacheWithExtract",
                nullptr,
                {"--extract", "{D}/p", "{D}/d", "--cache"},
                {"--cache applies to making an executable"}},
        Refusal{"CacheTemplateRelative",
                app,
                {"--cache", "--cache-dir", "~/.cache/apps", "{T}", "-o", "{O}"},
                {"the cache root template '~/.cache/apps' is not absolute: for a typical user it expands to "
                 "'~/.cache/apps'"}},
        Refusal{"CacheTemplateUnknownVariable",
                app,
                {"--cache", "--cache-dir", "{CACHE_DIR}/{USER}/apps", "{T}", "-o", "{O}"},
                {"the cache root template '{CACHE_DIR}/{USER}/apps' does not expand: '{USER}' is not a variable"}},
        Refusal{"CacheTemplateEmptyVariable",
                app,
                {"--cache", "--cache-dir", "/c/{}", "{T}", "-o", "{O}"},
                {"'{}' is not a variable"}},
        Refusal{"CacheTemplateTooLong",
                app,
                {"--cache", "--cache-dir", "/" + std::string(CACHE_TEMPLATE_MAX, 't'), "{T}", "-o", "{O}"},
                {"has " + std::to_string(CACHE_TEMPLATE_MAX + 1) + " bytes, more than the " +
                 std::to_string(CACHE_TEMPLATE_MAX) + " that a launcher has room for"}},
        // 60 times the program's path of 108 bytes: longer than a launcher's
        // path buffer, and far longer than the expander's own result buffer
        // would be for the template's length.
        Refusal{"CacheTemplateExpandsTooLong",
                app,
                {"--cache", "--cache-dir", [] {
                     std::string t;
                     for (int i = 0; i < 60; ++i) t += "/{PROGRAM}";
                     return t;
                 }(),
                 "{T}", "-o", "{D}/out" + std::string(100, 'o')},
                {"expands to 6540 bytes for a typical user, more than the 4095 of a launcher's path"}},
        Refusal{"CacheRootSharedWithOtherPrograms",
                app,
                {"--cache", "--cache-dir", "{CACHE_DIR}", "{T}", "-o", "{O}"},
                {"the cache root template '{CACHE_DIR}' does not end in a folder name of its own",
                 "give the cache a folder of its own below such a folder, e.g. '{CACHE_DIR}/myapp'"}},
        Refusal{"CacheNameTooLong",
                app,
                {"--cache", "{T}", "-o", "{O}" + std::string(174, 'n') + ".run"},
                {"-o '{O}" + std::string(174, 'n') + ".run': in reuse mode OUT's file name without its extension "
                 "names the cache entry, and it has 177 bytes, more than the 175 of a cache name"}},
        Refusal{"CacheNameDotDot",
                app,
                {"--cache", "--raw", "{D}/p", "-o", "{D}/...run"},
                {"-o '{D}/...run': in reuse mode OUT's file name without its extension names the cache entry, "
                 "and it is '..', which cannot name a folder"}},
        Refusal{"CacheNameDot", app, {"--cache", "{T}", "-o", "{D}/..run"}, {"and it is '.', which cannot name a folder"}},
        Refusal{"EmptyOutputAfterEquals", app, {"{T}", "--output="}, {"--output needs OUT, not an empty value", "Usage:"}},
        Refusal{"EmptyOutputAfterShortOption", app, {"{T}", "-o", ""}, {"-o needs OUT, not an empty value"}},
        Refusal{"EmptyMainAfterEquals", app, {"--main=", "{T}", "-o", "{O}"}, {"--main needs REL, not an empty value"}},
        Refusal{"EmptyCacheDirAfterEquals",
                app,
                {"--cache", "--cache-dir=", "{T}", "-o", "{O}"},
                {"--cache-dir needs TEMPLATE, not an empty value"}},
        Refusal{"EmptyCacheNameAfterEquals",
                app,
                {"--cache", "--cache-name=", "{T}", "-o", "{O}"},
                {"--cache-name needs NAME, not an empty value"}},
        Refusal{"EmptyStopSignalAfterEquals",
                app,
                {"--stop-signal=", "{T}", "-o", "{O}"},
                {"--stop-signal needs SIGINT or received, not an empty value"}},
        Refusal{"EmptyGracePeriodAfterEquals",
                app,
                {"--grace-period=", "{T}", "-o", "{O}"},
                {"--grace-period needs SECONDS or none, not an empty value"}},
        Refusal{"OutputOptionLast", app, {"{T}", "--output"}, {"--output needs OUT", "Usage:"}},
        Refusal{"OutputInTwoForms", app, {"{T}", "-o{O}", "--output={D}/other"}, {"--output is given more than once"}},
        Refusal{"MainTwice", app, {"--main", "app", "--main=app", "{T}", "-o", "{O}"}, {"--main is given more than once"}},
        Refusal{"FlagWithAValue", app, {"--cache=yes", "{T}", "-o", "{O}"}, {"--cache takes no value after '='"}},
        Refusal{"ShortenedLongOption", app, {"--out={O}", "{T}"}, {"unknown option '--out={O}'"}},
        Refusal{"LongOptionWithOneDash", app, {"-main", "app", "{T}", "-o", "{O}"}, {"unknown option '-main'"}},
        Refusal{"CacheNameHasControlCharacter",
                app,
                {"--cache", "{T}", "-o", "{D}/a\x01.run"},
                {"and it is 'a\\x01', which holds a control character; give the entry a name with --cache-name"}},
        Refusal{"GivenCacheNameWithoutCache",
                app,
                {"--cache-name", "app", "{T}", "-o", "{O}"},
                {"--cache-name needs --cache", "Usage:"}},
        Refusal{"BadCacheNameWithoutCache", app, {"--cache-name=a/b", "{T}", "-o", "{O}"}, {"--cache-name needs --cache"}},
        Refusal{"GivenCacheNameWithSlash",
                app,
                {"--cache", "--cache-name", "vendor/app", "{T}", "-o", "{O}"},
                {"--cache-name: the cache name is 'vendor/app', which holds a '/'"}},
        Refusal{"GivenCacheNameDotDot",
                app,
                {"--cache", "--cache-name=..", "--raw", "{D}/p", "-o", "{O}"},
                {"--cache-name: the cache name is '..', which cannot name a folder"}},
        Refusal{"GivenCacheNameTooLong",
                app,
                {"--cache", "--cache-name", std::string(CACHE_NAME_MAX + 1, 'n'), "{T}", "-o", "{O}"},
                {"--cache-name: the cache name has " + std::to_string(CACHE_NAME_MAX + 1) + " bytes, more than the " +
                 std::to_string(CACHE_NAME_MAX) + " of a cache name"}},
        Refusal{"GivenCacheNameWithNewline",
                app,
                {"--cache", "--cache-name", "app\n", "{T}", "-o", "{O}"},
                {"--cache-name: the cache name is 'app\\n', which holds a control character"}},
        Refusal{"StopSignalOtherThanTheTwo",
                app,
                {"--stop-signal", "SIGTERM", "{T}", "-o", "{O}"},
                {"--stop-signal 'SIGTERM' is neither SIGINT (the main program gets SIGINT) nor received (it gets "
                 "the signal that arrived)",
                 "Usage:"}},
        Refusal{"StopSignalNumber", app, {"--stop-signal=2", "{T}", "-o", "{O}"}, {"--stop-signal '2' is neither SIGINT"}},
        Refusal{"GracePeriodNegative",
                app,
                {"--grace-period", "-1", "{T}", "-o", "{O}"},
                {"--grace-period '-1' is neither a whole number of seconds from 0 to 31536000 (a year) nor none for "
                 "no limit"}},
        Refusal{"GracePeriodWithUnit", app, {"--grace-period=5s", "{T}", "-o", "{O}"}, {"'5s' is neither a whole number"}},
        Refusal{"GracePeriodOverAYear",
                app,
                {"--grace-period", "31536001", "{T}", "-o", "{O}"},
                {"--grace-period '31536001' is more than 31536000 seconds (a year); give none for no limit"}},
        // More digits than any integer holds.
        Refusal{"GracePeriodOfManyDigits",
                app,
                {"--grace-period", std::string(30, '9'), "{T}", "-o", "{O}"},
                {"is more than 31536000 seconds"}},
        Refusal{"StopSettingWithPayloadOnly",
                app,
                {"--payload-only", "--grace-period", "3", "{T}", "-o", "{O}"},
                {"--grace-period applies to making an executable, not to --payload-only, --list, --info, --verify or --extract"}},
        Refusal{"StopSettingWithList",
                nullptr,
                {"--list", "{D}/p", "--stop-signal", "received"},
                {"--stop-signal applies to making an executable"}},
        Refusal{"StopSettingWithExtract",
                nullptr,
                {"--extract", "{D}/p", "{D}/d", "--grace-period=none"},
                {"--grace-period applies to making an executable"}},
        Refusal{"ListAnExecutableWithoutPayload",
                nullptr,
                {"--list", "/bin/sh"},
                {"'/bin/sh': the ELF file has no section .lrodata"}}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.label); });

// The places in a packed executable that its own headers give.
struct Layout {
    std::uint64_t program_headers;  // where their table starts
    std::uint64_t payload;          // where the payload's segment starts
    std::uint64_t loaded_end;       // where the last loadable segment ends
    std::uint64_t section_headers;  // where their table starts
};

Layout layout_of(const std::string& bytes) {
    Elf64_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    Layout layout{header.e_phoff, 0, 0, header.e_shoff};
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        std::memcpy(&segment, bytes.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        if (segment.p_type == PT_LOAD && segment.p_offset + segment.p_filesz > layout.loaded_end) {
            layout.payload = segment.p_offset;
            layout.loaded_end = segment.p_offset + segment.p_filesz;
        }
    }
    return layout;
}

std::string incomplete(const fs::path& file, std::size_t has, std::size_t whole) {
    return "molvex-pack: '" + file.string() + "' is incomplete: it has " + molvex::readable_size(has) +
           " of its " + molvex::readable_size(whole) +
           "; it was probably cut short while it was downloaded or copied\n";
}

// A packed executable cut short anywhere is named as such by --list and
// --extract, with the size it has and the size its headers give, whatever
// its missing bytes would have held; --extract writes nothing.
TEST(MolvexPack, NamesACutExecutableIncomplete) {
    TempDir work;
    fs::path tree = work.path() / "tree", out = work.path() / "app.run", cut = work.path() / "cut.run";
    make_application(tree);
    // Data enough for a payload of several pages.
    std::string data(5 * 4096 + 123, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
    make_file(tree / "data", data);
    ASSERT_EQ(pack({tree.string(), "-o", out.string()}).exit_code(), 0);
    const std::string whole = read_file(out);
    const Layout layout = layout_of(whole);
    // The layout that the cut points below rely on.
    ASSERT_LT(layout.program_headers + 64, layout.payload / 2);
    ASSERT_GT(layout.loaded_end - layout.payload, 5u * 4096);
    ASSERT_LT(layout.loaded_end, layout.section_headers);

    const struct {
        const char* where;
        std::uint64_t size;
    } cuts[] = {
        {"inside the program headers", layout.program_headers + 10},
        {"inside the launcher before the payload", layout.payload / 2},
        {"at the payload's start", layout.payload},
        {"inside the payload", layout.payload + 4096 + 100},
        {"in the payload's last page", layout.loaded_end - 1},
        {"just before the section header table", layout.section_headers},
        {"one byte short", whole.size() - 1},
    };
    for (const auto& c : cuts) {
        SCOPED_TRACE(std::string(c.where) + ", at " + std::to_string(c.size));
        write_file(cut, whole.substr(0, c.size));
        Result listed = pack({"--list", cut.string()});
        EXPECT_EQ(listed.exit_code(), 1);
        EXPECT_EQ(listed.out, "");
        EXPECT_EQ(listed.err, incomplete(cut, c.size, whole.size()));
        fs::path unpacked = work.path() / "unpacked";
        Result extracted = pack({"--extract", cut.string(), unpacked.string()});
        EXPECT_EQ(extracted.exit_code(), 1);
        EXPECT_EQ(extracted.err, incomplete(cut, c.size, whole.size()));
        EXPECT_FALSE(fs::exists(unpacked));
    }
    // The whole file still lists and unpacks.
    EXPECT_EQ(pack({"--list", out.string()}).exit_code(), 0);
    Result extracted = pack({"--extract", out.string(), (work.path() / "unpacked").string()});
    EXPECT_EQ(extracted.exit_code(), 0) << extracted.err;
    EXPECT_EQ(read_file(work.path() / "unpacked/data"), data);
}

TEST(MolvexPack, AcceptsNamesAndLinkTargetsOf1023Bytes) {
    TempDir work;
    fs::path tree = work.path() / "tree";
    app(tree);
    fs::path name = long_name(tree, 1023);
    make_file(name, "x");
    make_link(tree / "near", std::string(1023, 'x'));
    Result result = pack({"--payload-only", tree.string(), "-o", (work.path() / "p").string()});
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    Result listed = pack({"--list", (work.path() / "p").string()});
    EXPECT_EQ(listed.out,
              "file\t0x01\t0\tapp\n"
              "file\t0x00\t1\t" +
                  fs::relative(name, tree).string() +
                  "\n"
                  "link\t0x02\t-\tnear -> " +
                  std::string(1023, 'x') + "\n");
}

// What molvex-pack does when something happens while it writes the
// payload: it is held at its second open of tree/data (the first is while
// it reads the tree), the test acts, then lets it go on. Either way the
// previous output stays as it was and nothing is left behind.
struct WhileWriting {
    const char* label;
    std::function<void(Process* packer, const fs::path& tree)> act;
    int term_signal;
    int exit_code;
    std::string err;  // {T} for the tree
    // The size of a file packed before tree/data: with several buffers of
    // it written, the hashing threads are busy or waiting when the test acts.
    std::size_t ahead = 0;
};

void PrintTo(const WhileWriting& c, std::ostream* os) { *os << c.label; }

class Interrupted : public testing::TestWithParam<WhileWriting> {};

TEST_P(Interrupted, KeepsThePreviousOutputAndLeavesNothingBehind) {
    const WhileWriting& c = GetParam();
    TempDir work, tmpdir;
    fs::path tree = work.path() / "tree", out = work.path() / "app.run";
    make_file(tree / "app", "#!/bin/sh\n", EXECUTABLE);
    make_file(tree / "data", "twelve bytes");
    if (c.ahead > 0) make_file(tree / "before-data", molvex::test::random_bytes(c.ahead, 3));
    write_file(out, "previous");
    TempDir gates;
    Gate gate(gates.path() / "gate");

    Process packer(held_pack_launch({{tree.string(), "-o", out.string()}}, tmpdir.path(), gate, "/data", 2));
    ASSERT_TRUE(gate.wait_held());
    c.act(&packer, tree);
    gate.open_it();
    Result result = packer.wait();
    EXPECT_EQ(result.term_signal(), c.term_signal) << result.err;
    EXPECT_EQ(result.exit_code(), c.exit_code) << result.err;
    std::string err = c.err;
    for (std::size_t at; (at = err.find("{T}")) != std::string::npos;) err.replace(at, 3, tree.string());
    EXPECT_EQ(result.err, err);
    EXPECT_EQ(read_file(out), "previous");
    EXPECT_EQ(molvex::test::list_directory(work.path()), (std::vector<std::string>{"app.run", "tree"}));
    EXPECT_EQ(molvex::test::list_directory(tmpdir.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Interrupted,
    testing::Values(
        WhileWriting{"TerminationSignal", [](Process* p, const fs::path&) { p->signal(SIGTERM); }, SIGTERM,
                     -1, "molvex-pack: interrupted\n"},
        WhileWriting{"AFileGrows",
                     [](Process*, const fs::path& tree) { write_file(tree / "data", "thirteen bytes"); }, 0,
                     2, "molvex-pack: '{T}/data' changed while it was being packed (it had 12 bytes)\n"},
        WhileWriting{"TerminationSignalWhileHashing", [](Process* p, const fs::path&) { p->signal(SIGTERM); },
                     SIGTERM, -1, "molvex-pack: interrupted\n", 9 << 20},
        WhileWriting{"AFileGrowsWhileHashing",
                     [](Process*, const fs::path& tree) { write_file(tree / "data", "thirteen bytes"); }, 0,
                     2, "molvex-pack: '{T}/data' changed while it was being packed (it had 12 bytes)\n",
                     9 << 20}),
    [](const testing::TestParamInfo<WhileWriting>& info) { return std::string(info.param.label); });

TEST(MolvexPack, TheSameTreeGivesTheSameBytesWhereverAndWheneverItIsPacked) {
    TempDir work, tmp_one, tmp_two;
    fs::path first = work.path() / "first", second = work.path() / "elsewhere/second";
    make_application(first);
    // The second copy is made in the opposite order, so its directories list
    // their entries differently, and every file gets another time stamp.
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(first)) files.push_back(entry.path());
    fs::create_directories(second);
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        fs::path target = second / it->lexically_relative(first);
        fs::create_directories(target.parent_path());
        fs::copy(*it, target, fs::copy_options::copy_symlinks);
    }
    for (const fs::path& file : files) {
        if (!fs::is_symlink(file)) {
            fs::last_write_time(second / file.lexically_relative(first),
                                fs::last_write_time(file) - std::chrono::hours(1000));
        }
    }
    // Temporary directories of odd names, and runs from different places
    // with relative and absolute paths.
    fs::path odd_tmp = tmp_one.path() / "a \"quoted\" \\ dir";
    fs::create_directories(odd_tmp);
    Result one = pack({{"first", "-o", "one.run"}, {}, work.path()}, odd_tmp);
    Result two = pack({{second.string(), "-o", (work.path() / "two.run").string()}, {}, tmp_two.path()},
                      tmp_two.path());
    ASSERT_EQ(one.exit_code(), 0) << one.err;
    ASSERT_EQ(two.exit_code(), 0) << two.err;
    std::string one_bytes = read_file(work.path() / "one.run");
    EXPECT_FALSE(one_bytes.empty());
    EXPECT_TRUE(one_bytes == read_file(work.path() / "two.run")) << "the two executables differ";
    EXPECT_EQ(molvex::test::list_directory(odd_tmp), std::vector<std::string>{});

    // The build id is derived from the content, so it is there and the same
    // (the build id's own bytes are checked in packed_output_test).
    auto build_id = [](const fs::path& file) {
        std::string notes = readelf({"-n"}, file);
        std::size_t at = notes.find("Build ID: ");
        return at == std::string::npos ? std::string() : notes.substr(at, notes.find('\n', at) - at);
    };
    EXPECT_NE(build_id(work.path() / "one.run"), "");
    EXPECT_EQ(build_id(work.path() / "one.run"), build_id(work.path() / "two.run"));
    // Nothing of the machine that packed it: neither the tree's place, nor
    // the temporary directory, nor the build tree that holds the launcher.
    for (const fs::path& place :
         {work.path(), tmp_one.path(), tmp_two.path(), fs::path(MOLVEX_PACK_PATH).parent_path()}) {
        EXPECT_EQ(one_bytes.find(place.string()), std::string::npos) << place;
    }
}

TEST(MolvexPack, FindsItsLauncherBesideItOrInAnInstalledLayout) {
    TempDir prefix;
    fs::path bin = prefix.path() / "bin";
    fs::create_directories(bin);
    fs::copy_file(MOLVEX_PACK_PATH, bin / "molvex-pack");
    fs::permissions(bin / "molvex-pack", EXECUTABLE);
    fs::path payload = prefix.path() / "p", out = prefix.path() / "p.run";
    write_file(payload, RUN);

    TempDir tmpdir;
    Launch launch{bin / "molvex-pack",
                  {"molvex-pack", "--raw", payload.string(), "-o", out.string()},
                  molvex::test::base_environment(tmpdir.path()),
                  std::nullopt};
    Result without = molvex::test::run(launch);
    EXPECT_EQ(without.exit_code(), 2);
    EXPECT_EQ(without.err, "molvex-pack: cannot find the prebuilt launcher: neither '" +
                               (bin / "lib/molvex-onefile/molvex-launcher").string() + "' nor '" +
                               (prefix.path() / "lib/molvex-onefile/molvex-launcher").string() +
                               "' exists\n");

    fs::create_directories(prefix.path() / "lib");
    fs::copy(fs::path(MOLVEX_PACK_PATH).parent_path() / molvex::pack_config::LAUNCHER_LIBDIR_NAME,
             prefix.path() / "lib/molvex-onefile", fs::copy_options::recursive);
    Result installed = molvex::test::run(launch);
    EXPECT_EQ(installed.exit_code(), 0) << installed.err;
    EXPECT_EQ(payload_section(out), RUN);
}

// A prebuilt launcher cut short while it was installed is named as such,
// and nothing is packed with it.
TEST(MolvexPack, NamesACutLauncherIncomplete) {
    TempDir prefix;
    fs::path launcher = install_copy(prefix.path());
    const std::size_t whole = fs::file_size(launcher);
    fs::resize_file(launcher, whole / 2);
    fs::path payload = prefix.path() / "p", out = prefix.path() / "p.run";
    write_file(payload, RUN);

    TempDir tmpdir;
    Result result = molvex::test::run(Launch{prefix.path() / "bin/molvex-pack",
                                             {"molvex-pack", "--raw", payload.string(), "-o", out.string()},
                                             molvex::test::base_environment(tmpdir.path()),
                                             std::nullopt});
    EXPECT_EQ(result.exit_code(), 2);
    EXPECT_EQ(result.err, incomplete(launcher, whole / 2, whole));
    EXPECT_FALSE(fs::exists(out));
}

// Every way of writing the options gives the same executable. Each value
// differs from its default, so that a value that a form loses shows in the
// bytes, and the first form's --list shows that the values arrive. {T} is
// the tree, {O} the output.
TEST(MolvexPack, EachFormOfAnOptionGivesTheSameExecutable) {
    const std::vector<std::vector<std::string>> forms = {
        {"--cache", "--cache-dir", "/srv/apps", "--cache-name", "shared", "--stop-signal", "received",
         "--grace-period", "30", "--main", "bin/tool", "{T}", "-o", "{O}"},
        {"--cache", "--cache-dir=/srv/apps", "--cache-name=shared", "--stop-signal=received",
         "--grace-period=30", "--main=bin/tool", "{T}", "--output={O}"},
        {"{T}", "-o{O}", "--main", "bin/tool", "--grace-period", "30", "--stop-signal", "received",
         "--cache-name", "shared", "--cache-dir", "/srv/apps", "--cache"},
        {"--output", "{O}", "--stop-signal=received", "--cache", "--cache-name", "shared",
         "--grace-period=30", "--cache-dir=/srv/apps", "--main=bin/tool", "--", "{T}"},
    };
    TempDir work;
    fs::path tree = work.path() / "tree";
    make_application(tree);
    std::optional<std::string> first;
    for (std::size_t i = 0; i < forms.size(); ++i) {
        fs::path out = work.path() / ("form" + std::to_string(i) + ".run");
        std::vector<std::string> args;
        for (std::string arg : forms[i]) {
            for (const auto& [placeholder, value] :
                 {std::pair{"{T}", tree.string()}, std::pair{"{O}", out.string()}}) {
                if (std::size_t at = arg.find(placeholder); at != std::string::npos)
                    arg.replace(at, 3, value);
            }
            args.push_back(arg);
        }
        SCOPED_TRACE(testing::PrintToString(args));
        Result packed = pack(args);
        ASSERT_EQ(packed.exit_code(), 0) << packed.err;
        EXPECT_EQ(packed.err, "");
        const std::string bytes = read_file(out);
        if (!first) {
            first = bytes;
            Result listed = pack({"--list", out.string()});
            EXPECT_TRUE(listed.out.starts_with("# mode reuse, cache entry /srv/apps/shared-")) << listed.out;
            EXPECT_NE(listed.out.find("\n# stop signal received, grace period 30 s\n"), std::string::npos)
                << listed.out;
            EXPECT_NE(listed.out.find("\nfile\t0x01\t10\tbin/tool\n"), std::string::npos) << listed.out;
        } else {
            EXPECT_TRUE(bytes == *first) << "differs from the first form's executable";
        }
    }
}

TEST(MolvexPack, HelpAndVersionGoToStandardOutput) {
    Result help = pack({"--help"});
    EXPECT_EQ(help.exit_code(), 0);
    EXPECT_TRUE(help.out.starts_with("Usage:\n")) << help.out;
    EXPECT_NE(help.out.find("Exit status:"), std::string::npos);
    EXPECT_EQ(help.err, "");
    Result version = pack({"--version"});
    EXPECT_EQ(version.exit_code(), 0);
    EXPECT_EQ(version.out, "molvex-pack " + std::string(molvex::pack_config::VERSION) + "\n");
}

}  // namespace
