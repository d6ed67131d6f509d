// Runs that cannot start the main program: each writes one message to the
// stream it belongs on, ends with exit code 2 and leaves nothing below the
// temporary directory that it did not find there.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "harness.hpp"
#include "launcher_fixture.hpp"
#include "messages.hpp"
#include "payload_format.hpp"

namespace molvex::test {
namespace {

std::string le64(std::uint64_t value) {
    unsigned char bytes[8];
    write_le64(bytes, value);
    return std::string(reinterpret_cast<const char*>(bytes), 8);
}

using namespace std::string_literals;

const std::string SCRIPT = "#!/bin/sh\nexit 0\n";

// A small executable first entry, so that the extraction directory exists
// when a later entry fails.
Payload first() { return Payload().file("first", SCRIPT, ENTRY_FLAG_EXECUTABLE); }

std::string nested_name(std::size_t length) {
    std::string name;
    while (name.size() + 101 < length) name += std::string(100, 'n') + "/";
    return name + std::string(length - name.size(), 'f');
}

std::string error_text(const char* label, int error_number) {
    return std::string(label) + ": " + std::strerror(error_number) + "\n";
}

std::string refusal(const std::string& name, const char* why) {
    return format_message(MSG_ENTRY_REFUSED, name, why);
}

std::string through_link(const std::string& name, const std::string& link) {
    return format_message(MSG_ENTRY_THROUGH_LINK, name, link);
}

struct FailingPayload {
    const char* name;
    std::string payload;
    std::string out;
    std::string err;  // "{DIR}" stands for the extraction directory
};

void PrintTo(const FailingPayload& run_case, std::ostream* os) { *os << run_case.name; }

class FailingPayloads : public ::testing::TestWithParam<FailingPayload> {};

TEST_P(FailingPayloads, EndWithMessageAndLeaveNothing) {
    const FailingPayload& run_case = GetParam();
    auto launcher = pack_launcher(run_case.payload);
    ASSERT_TRUE(launcher->packed);
    TempDir tmp, scratch;
    fs::path tmpdir = fs::canonical(tmp.path());
    fs::path report = scratch.path() / "report";

    Process process(
        {launcher->path, {"launcher"}, probe_environment(tmpdir, report, "exit:0"), std::nullopt});
    Result result = process.wait();
    EXPECT_TRUE(result.exited()) << "ended by signal " << result.term_signal();
    EXPECT_EQ(result.exit_code(), LAUNCHER_FAILURE);
    EXPECT_EQ(result.out, run_case.out);
    EXPECT_TRUE(matches_with_directory(result.err, run_case.err, tmpdir, process.pid()))
        << "stderr: " << result.err << "expected: " << run_case.err;
    EXPECT_EQ(list_directory(tmpdir), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, FailingPayloads,
    ::testing::Values(
        FailingPayload{"wrong_header", "KAZ\0"s + le64(4), MSG_NO_PAYLOAD_HEADER + "\n"s, ""},
        FailingPayload{"empty_payload", "", "", MSG_PAYLOAD_TOO_SHORT},
        FailingPayload{"one_byte", "K", "", MSG_PAYLOAD_TOO_SHORT},
        FailingPayload{"two_bytes", "KA", "", MSG_PAYLOAD_TOO_SHORT},
        FailingPayload{"header_without_terminator", Payload().unterminated(), "", MSG_PAYLOAD_TRUNCATED},
        FailingPayload{"name_without_terminator", first().raw("second").unterminated(), "",
                       MSG_PAYLOAD_TRUNCATED},
        FailingPayload{"flags_missing", first().raw("second\0"s).unterminated(), "", MSG_PAYLOAD_TRUNCATED},
        FailingPayload{"size_field_cut", first().raw("second\0\0"s + le64(1).substr(0, 4)).unterminated(), "",
                       MSG_PAYLOAD_TRUNCATED},
        // The terminator and the length field follow, but the data would
        // run over them and past the end.
        FailingPayload{"data_past_end", first().raw("second\0\0"s + le64(100) + "ten bytes!").bytes(), "",
                       MSG_PAYLOAD_TRUNCATED},
        FailingPayload{"size_near_wraparound", first().raw("second\0\0"s + le64(UINT64_MAX) + "x").bytes(),
                       "", MSG_PAYLOAD_TRUNCATED},
        FailingPayload{"link_target_without_terminator", first().raw("link\0\x02target"s).unterminated(), "",
                       MSG_PAYLOAD_TRUNCATED},
        FailingPayload{"name_of_1024_bytes", first().file(nested_name(NAME_CAPACITY), "data").bytes(), "",
                       MSG_NAME_TOO_LONG},
        FailingPayload{"link_target_of_1024_bytes",
                       first().link("link", std::string(NAME_CAPACITY, 't')).bytes(), "", MSG_NAME_TOO_LONG},
        // Names that would reach outside the extraction directory, or name
        // nothing, are refused before anything is made, as --extract does.
        FailingPayload{"empty_link_target", first().link("link", "").bytes(), "",
                       refusal("link", REFUSAL_EMPTY_LINK)},
        FailingPayload{"absolute_name", first().file("/etc/x", "data").bytes(), "",
                       refusal("/etc/x", REFUSAL_ABSOLUTE)},
        FailingPayload{"absolute_first_name", Payload().file("/probe", "data", 1).bytes(), "",
                       refusal("/probe", REFUSAL_ABSOLUTE)},
        FailingPayload{"parent_component", first().file("a/../../x", "data").bytes(), "",
                       refusal("a/../../x", REFUSAL_PARENT)},
        FailingPayload{"parent_as_last_component", first().link("a/..", "t").bytes(), "",
                       refusal("a/..", REFUSAL_PARENT)},
        FailingPayload{"no_file_name", first().file("a/.", "data").bytes(), "",
                       refusal("a/.", REFUSAL_NO_FILE_NAME)},
        FailingPayload{"trailing_slash", first().file("a/", "data").bytes(), "",
                       refusal("a/", REFUSAL_NO_FILE_NAME)},
        // A link the payload made earlier is never gone through, wherever
        // it points (inside here).
        FailingPayload{"file_through_own_link", first().link("l", ".").file("l/x", "data").bytes(), "",
                       through_link("l/x", "{DIR}/l")},
        FailingPayload{"file_onto_own_link", first().file("t", "").link("l", "t").file("l", "data").bytes(),
                       "", through_link("l", "{DIR}/l")},
        // x is a file, so the folder x cannot be opened for x/y: the message
        // names the entry's target, not the level that failed.
        FailingPayload{"file_where_directory_is_needed",
                       first().file("x", "data").file("x/y", "data").bytes(), "",
                       format_message(MSG_OPEN_FAILED, "{DIR}/x/y", std::strerror(ENOTDIR))},
        FailingPayload{"file_where_an_outer_directory_is_needed",
                       first().file("x", "data").file("x/y/z", "data").bytes(), "",
                       format_message(MSG_OPEN_FAILED, "{DIR}/x/y/z", std::strerror(ENOTDIR))},
        // Nothing to run: the exec of the empty main program path fails.
        FailingPayload{"no_entries", Payload().bytes(), "", error_text(LABEL_EXEC_FAILED, ENOENT)},
        FailingPayload{"main_program_not_executable", Payload().file("first", SCRIPT, 0x00).bytes(), "",
                       error_text(LABEL_EXEC_FAILED, EACCES)}),
    [](const ::testing::TestParamInfo<FailingPayload>& info) { return std::string(info.param.name); });

// Failures of the surroundings, with a payload that is fine.
class Surroundings : public ::testing::Test {
protected:
    static const PackedLauncher& launcher() {
        static std::unique_ptr<PackedLauncher> packed = pack_launcher(probe_payload().bytes());
        return *packed;
    }
    // The same, with a dynamically linked launcher, for fault injection.
    static const PackedLauncher& injectable_launcher() {
        static std::unique_ptr<PackedLauncher> packed =
            pack_launcher(probe_payload().bytes(), Packer::injectable);
        return *packed;
    }

    void SetUp() override {
        ASSERT_TRUE(launcher().packed);
        tmpdir_ = fs::canonical(tmp_.path());
        report_ = scratch_.path() / "report";
    }

    Launch launch(const std::string& fault = "") const {
        const PackedLauncher& packed = fault.empty() ? launcher() : injectable_launcher();
        Launch l{packed.path, {"launcher"}, probe_environment(tmpdir_, report_, "exit:0"), std::nullopt};
        if (!fault.empty()) add_fault(l.env, packed.path, fault);
        return l;
    }

    // Runs the launch and checks the common part of a failed start.
    Result run_failing(const Launch& l, const std::string& expected_err) {
        Process process(l);
        Result result = process.wait();
        EXPECT_EQ(result.exit_code(), LAUNCHER_FAILURE);
        EXPECT_EQ(result.out, "");
        fs::path tmpdir;
        for (const auto& e : l.env) {
            if (e.rfind("TMPDIR=", 0) == 0) tmpdir = e.substr(7);
        }
        EXPECT_TRUE(matches_with_directory(result.err, expected_err, tmpdir, process.pid()))
            << "stderr: " << result.err << "expected: " << expected_err;
        EXPECT_FALSE(fs::exists(report_)) << "the probe was started";
        return result;
    }

    TempDir tmp_, scratch_;
    fs::path tmpdir_, report_;
};

// The temporary directory cannot hold a directory: the first entry cannot
// be opened, and nothing is created beside the obstacle.
TEST_F(Surroundings, TemporaryDirectoryBelowARegularFile) {
    write_file(tmpdir_ / "file", "contents");
    Launch l = launch();
    fs::path below_file = tmpdir_ / "file" / "tmp";
    for (auto& e : l.env) {
        if (e.rfind("TMPDIR=", 0) == 0) e = "TMPDIR=" + below_file.string();
    }
    without_fallback_places(l.env);
    run_failing(
        l, no_place_message(place_refusal(PLACE_TEMPORARY_DIRECTORY, below_file,
                                          format_message(PLACE_REASON_UNUSABLE, std::strerror(ENOTDIR)))));
    EXPECT_EQ(list_directory(tmpdir_), std::vector<std::string>{"file"});
    EXPECT_EQ(read_file(tmpdir_ / "file"), "contents");
}

TEST_F(Surroundings, OwnPathUnreadable) {
    run_failing(launch("readlink-exe:" + std::to_string(EACCES)), error_text(MSG_NO_PROGRAM_PATH, EACCES));
    EXPECT_EQ(list_directory(tmpdir_), std::vector<std::string>{});
}

TEST_F(Surroundings, ForkFails) {
    run_failing(launch("fork:" + std::to_string(EAGAIN)), error_text(LABEL_FORK_FAILED, EAGAIN));
    EXPECT_EQ(list_directory(tmpdir_), std::vector<std::string>{});
}

// Something that appears at the extraction directory's path before the
// launcher makes it (another user's directory, file or link below a shared
// temporary directory) is neither used, written into, nor removed.
struct Occupant {
    const char* name;
    const char* fault;
};

void PrintTo(const Occupant& occupant, std::ostream* os) { *os << occupant.name; }

class OccupiedPath : public Surroundings, public ::testing::WithParamInterface<Occupant> {};

TEST_P(OccupiedPath, IsLeftAsItWas) {
    TempDir elsewhere;
    std::string fault = GetParam().fault;
    bool is_link = fault.ends_with(":link:");
    if (is_link) fault += elsewhere.path().string();
    run_failing(launch(fault), format_message(MSG_DIRECTORY_EXISTS, "{DIR}"));

    std::vector<std::string> names = list_directory(tmpdir_);
    ASSERT_EQ(names.size(), 1u) << "nothing was planted";
    fs::path occupied = tmpdir_ / names[0];
    if (is_link) {
        EXPECT_EQ(fs::read_symlink(occupied), elsewhere.path());
        EXPECT_EQ(list_directory(elsewhere.path()), std::vector<std::string>{});
    } else if (fault.ends_with(":dir")) {
        EXPECT_EQ(list_directory(occupied), std::vector<std::string>{"planted"});
        EXPECT_EQ(read_file(occupied / "planted"), "planted\n");
    } else {
        EXPECT_EQ(read_file(occupied), "planted\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Launcher, OccupiedPath,
                         ::testing::Values(Occupant{"directory", "occupy:dir"},
                                           Occupant{"file", "occupy:file"},
                                           Occupant{"link_to_directory", "occupy:link:"},
                                           // Made between the launcher's test and its mkdir.
                                           Occupant{"directory_just_in_time", "race:dir"},
                                           Occupant{"link_just_in_time", "race:link:"}),
                         [](const ::testing::TestParamInfo<Occupant>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace molvex::test
