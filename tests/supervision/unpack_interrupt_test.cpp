// A termination signal, or one that would be passed on to the main program,
// while the payload is unpacked keeps the main program from starting, and
// the launcher ends by that signal, as the main program would have. To
// meet the launcher in the middle of unpacking every time, a preloaded fault
// injection (tests/support/fault_injection.c) holds it just before it
// opens the file "hold", or at its first write into it, says so through a
// fifo, and lets it go on only once the handler has run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "launcher_fixture.hpp"
#include "messages.hpp"
#include "probe_run.hpp"
#include "sample_bytes.hpp"

namespace molvex::test {
namespace {

enum class Held { opening, writing };

struct InterruptCase {
    const char* name;
    Held held;
    int signal;
    // What the launcher says: nothing after the terminal's keys and its
    // hangup, the signal's name after any other.
    const char* named_as;
    // Packed with --compress: held while the decoder holds a block.
    bool compressed = false;
    // Compressed, with blocks decoded ahead (forced on, whatever the CPU
    // count) and eight more of them behind "hold": the decoder threads are
    // at work, or wait for room in their ring, when the signal comes.
    bool ahead = false;
};

void PrintTo(const InterruptCase& c, std::ostream* out) { *out << c.name; }

// A payload whose file "hold" the fault injection stops the launcher at,
// packed below dir; the fifo there says when the launcher is held.
struct HeldPayload {
    fs::path launcher;
    fs::path notify;
    int reader = -1;
    ~HeldPayload() {
        if (reader >= 0) close(reader);
    }
    bool pack(const fs::path& dir, bool compressed = false, bool ahead = false) {
        notify = dir / "notify";
        if (mkfifo(notify.c_str(), 0600) != 0) return false;
        reader = open(notify.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        Payload payload = probe_payload();
        payload.file("hold", std::string(1 << 20, 'x')).file("later/file", "data");
        if (ahead) payload.file("later/text", text_bytes(std::size_t{8} << 20, 7));
        launcher = fs::canonical(dir) / "launcher";
        return reader >= 0 &&
               pack_raw(payload.bytes(), launcher,
                        compressed ? std::vector<std::string>{"--compress"} : std::vector<std::string>{},
                        Packer::injectable);
    }
    void hold_at(std::vector<std::string>& env, Held held) const {
        add_fault(env, launcher, held == Held::opening ? "hold-open:hold" : "hold-write:/hold");
        env.push_back("MOLVEX_FAULT_NOTIFY=" + notify.string());
    }
    bool held() const {
        pollfd readable{reader, POLLIN, 0};
        return poll(&readable, 1, 60000) == 1;
    }
};

// The decoder threads that a payload of many blocks gets.
constexpr std::size_t DECODER_THREADS_EXPECTED = 2;

// Signals 1 to 31 as bits of a mask (bit N - 1 for signal N), but for
// SIGKILL and SIGSTOP, which no thread can block.
constexpr std::uint64_t EVERY_CLASSIC_SIGNAL =
    0x7FFFFFFFu & ~(std::uint64_t{1} << (SIGKILL - 1)) & ~(std::uint64_t{1} << (SIGSTOP - 1));

// The blocked signals (SigBlk of /proc/PID/task/TID/status) of each thread
// of the process but its main one.
std::vector<std::uint64_t> decoder_thread_masks(pid_t pid) {
    std::vector<std::uint64_t> masks;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : fs::directory_iterator(tasks, error)) {
        if (task.path().filename() == std::to_string(pid)) continue;
        std::istringstream status(read_file(task.path() / "status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("SigBlk:", 0) == 0) masks.push_back(std::stoull(line.substr(7), nullptr, 16));
        }
    }
    return masks;
}

class UnpackInterruptTest : public ProbeRunTest, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(UnpackInterruptTest, RemovesTreeAndEndsBySignalWithoutStartingProgram) {
    const InterruptCase& c = GetParam();
    TempDir outside;
    HeldPayload held;
    ASSERT_TRUE(held.pack(outside.path(), c.compressed || c.ahead, c.ahead));

    Launch l = launch(held.launcher, "exit:0");
    held.hold_at(l.env, c.held);
    if (c.ahead) l.env.push_back("MOLVEX_TEST_DECODE_AHEAD=always");
    Process launcher(l);
    ASSERT_TRUE(held.held()) << "the launcher was never held";
    if (c.ahead) {
        // The handler must run on the main thread alone: the kernel could
        // hand a process's signal to any thread that lets it through.
        const std::vector<std::uint64_t> masks = decoder_thread_masks(launcher.pid());
        EXPECT_EQ(masks.size(), DECODER_THREADS_EXPECTED) << "no decoder threads run";
        for (std::uint64_t mask : masks)
            EXPECT_EQ(mask & EVERY_CLASSIC_SIGNAL, EVERY_CLASSIC_SIGNAL) << std::hex << mask;
    }

    launcher.signal(c.signal);
    Result result = launcher.wait(std::chrono::seconds(60));

    EXPECT_EQ(result.term_signal(), c.signal) << "wait status " << result.status;
    EXPECT_EQ(result.err, c.named_as == nullptr ? "" : format_message(MSG_UNPACK_INTERRUPTED, c.named_as));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(remaining_lines(launcher), std::vector<std::string>{}) << "the main program started";
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnpackInterruptTest,
    ::testing::Values(InterruptCase{"OpeningTerm", Held::opening, SIGTERM, "SIGTERM"},
                      InterruptCase{"OpeningInt", Held::opening, SIGINT, nullptr},
                      InterruptCase{"WritingQuit", Held::writing, SIGQUIT, nullptr},
                      InterruptCase{"WritingTerm", Held::writing, SIGTERM, "SIGTERM"},
                      // Signals otherwise passed on to the main program.
                      InterruptCase{"OpeningHup", Held::opening, SIGHUP, nullptr},
                      InterruptCase{"WritingAlrm", Held::writing, SIGALRM, "SIGALRM"},
                      InterruptCase{"CompressedOpeningTerm", Held::opening, SIGTERM, "SIGTERM", true},
                      InterruptCase{"CompressedWritingInt", Held::writing, SIGINT, nullptr, true},
                      InterruptCase{"DecodedAheadOpeningTerm", Held::opening, SIGTERM, "SIGTERM", true, true},
                      InterruptCase{"DecodedAheadWritingHup", Held::writing, SIGHUP, nullptr, true, true}),
    [](const ::testing::TestParamInfo<InterruptCase>& info) { return info.param.name; });

// Ctrl-C while the first launcher of a shell loop unpacks ends the loop
// there: the shell stops only when its job died of SIGINT.
TEST_F(ProbeRunTest, InterruptKeyDuringUnpackingStopsAShellLoop) {
    PseudoTerminal terminal;
    if (!terminal.ready()) GTEST_SKIP() << "this machine gives no pseudo-terminal";
    TempDir outside;
    HeldPayload held;
    ASSERT_TRUE(held.pack(outside.path()));
    Launch loop = launch(held.launcher, "exit:0");
    loop.executable = "/bin/bash";
    loop.argv = {"bash", "-c", "for i in 1 2 3; do \"$0\"; echo \"after $i\"; done", held.launcher.string()};
    held.hold_at(loop.env, Held::opening);
    loop.controlling_terminal = terminal.slave();
    Process shell(loop);
    ASSERT_TRUE(held.held()) << "the launcher was never held";

    ASSERT_TRUE(terminal.type(0x03));
    Result result = shell.wait(std::chrono::seconds(60));

    EXPECT_EQ(result.term_signal(), SIGINT) << "wait status " << result.status << ", stderr: " << result.err;
    EXPECT_EQ(result.out, "") << "the loop went on";
    EXPECT_EQ(result.err, "");
    expect_nothing_left();
}
}  // namespace
}  // namespace molvex::test
