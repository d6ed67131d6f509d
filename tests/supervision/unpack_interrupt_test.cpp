// A termination signal, or one that would be passed on to the main program,
// while the payload is unpacked keeps the main program from starting. To meet the launcher in the middle of unpacking every time,
// the payload places a link to a fifo outside the tree and then writes a
// file through that link: the launcher stays there, opening the fifo (no
// reader yet) or writing into it (a reader that never reads), until the
// signal comes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "messages.hpp"
#include "probe_run.hpp"

namespace molvex::test {
namespace {

enum class Held { opening, writing };

struct InterruptCase {
    const char* name;
    Held held;
    int signal;
};

void PrintTo(const InterruptCase& c, std::ostream* out) { *out << c.name; }

class UnpackInterruptTest : public ProbeRunTest, public ::testing::WithParamInterface<InterruptCase> {
protected:
    // True once some extraction directory below TMPDIR holds the link.
    bool link_placed() const {
        for (const std::string& name : list_directory(tmpdir_.path())) {
            if (fs::is_symlink(tmpdir_.path() / name / "hold")) return true;
        }
        return false;
    }
};

TEST_P(UnpackInterruptTest, RemovesTreeAndEndsWithTwoWithoutStartingProgram) {
    const InterruptCase& c = GetParam();
    TempDir outside;
    fs::path fifo = outside.path() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Payload payload = probe_payload();
    payload.link("hold", fifo.string()).file("hold", std::string(1 << 20, 'x')).file("later/file", "data");
    fs::path launcher_path = outside.path() / "launcher";
    ASSERT_TRUE(pack_raw(payload.bytes(), launcher_path));

    int reader = -1;
    if (c.held == Held::writing) {
        reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
    }
    Process launcher(launch(launcher_path, "exit:0"));
    if (c.held == Held::writing) {
        // Data in the fifo: the launcher is in the middle of the file, and
        // stays there once the fifo is full.
        pollfd readable{reader, POLLIN, 0};
        ASSERT_EQ(poll(&readable, 1, 60000), 1);
        ASSERT_TRUE(readable.revents & POLLIN) << "the launcher never wrote into the fifo";
    } else {
        // Once the link is there the launcher opens the fifo and stays in
        // open(); a look at the directory every few milliseconds is all the
        // synchronisation needed.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!link_placed() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(link_placed()) << "the launcher never placed the link to the fifo";
    }

    launcher.signal(c.signal);
    Result result = launcher.wait(std::chrono::seconds(60));
    if (reader >= 0) close(reader);

    EXPECT_EQ(result.exit_code(), 2);
    EXPECT_EQ(result.err, MSG_UNPACK_INTERRUPTED);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(remaining_lines(launcher), std::vector<std::string>{}) << "the main program started";
    expect_nothing_left();
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo))) << "the removal went through the link";
}

INSTANTIATE_TEST_SUITE_P(Cases, UnpackInterruptTest,
                         ::testing::Values(InterruptCase{"OpeningTerm", Held::opening, SIGTERM},
                                           InterruptCase{"OpeningInt", Held::opening, SIGINT},
                                           InterruptCase{"WritingQuit", Held::writing, SIGQUIT},
                                           InterruptCase{"WritingTerm", Held::writing, SIGTERM},
                                           // Signals otherwise passed on to the main program.
                                           InterruptCase{"OpeningHup", Held::opening, SIGHUP},
                                           InterruptCase{"WritingAlrm", Held::writing, SIGALRM}),
                         [](const ::testing::TestParamInfo<InterruptCase>& info) { return info.param.name; });

}  // namespace
}  // namespace molvex::test
