// The writer's taps against the bytes that reached the file. The taps run
// on threads of their own a few buffers behind the writing: each must still
// see exactly the bytes of its range, in order, whatever the pieces they
// came in, and their results must be whole once flush() returns.
#include "file_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "harness.hpp"
#include "sample_bytes.hpp"
#include "sha256.hpp"

namespace {

using molvex::FileWriter;
using molvex::HashTap;
namespace fs = std::filesystem;

constexpr std::uint64_t MIB = FileWriter::BUFFER_SIZE;

struct Range {
    const char* label;
    std::uint64_t begin;
    std::uint64_t end;
};

TEST(FileWriter, EachTapSeesExactlyItsRangeInOrderWhateverThePieces) {
    const Range ranges[] = {
        {"whole file", 0, UINT64_MAX},
        {"across the first buffer's end", MIB - 3, MIB + 5},
        {"over several buffers, ends inside the file", 3 * MIB + 17, 9 * MIB - 11},
        {"empty", 5, 5},
        {"beyond the end", 100 * MIB, UINT64_MAX},
    };
    std::vector<std::string> seen(std::size(ranges));
    std::vector<HashTap> taps;
    for (std::size_t i = 0; i < std::size(ranges); ++i) {
        taps.push_back(
            {[&seen, i](std::span<const unsigned char> bytes) { seen[i].append(bytes.begin(), bytes.end()); },
             ranges[i].begin, ranges[i].end});
    }
    // A slow tap, so that the writing waits for buffers to come back.
    molvex::Sha256 slow(molvex::Sha256::Engine::portable);
    taps.push_back({[&](std::span<const unsigned char> bytes) { slow.update(bytes); }});

    molvex::test::TempDir dir;
    const fs::path path = dir.path() / "out";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string data = molvex::test::random_bytes(12 * MIB + 1234, 7);
    std::string err;
    {
        FileWriter out(fd, "out", taps);
        std::size_t at = 0;
        auto put = [&](std::size_t count) {
            ASSERT_TRUE(out.put(data.data() + at, count, &err)) << err;
            at += count;
        };
        // Bytes read straight into the buffer, in pieces that end anywhere.
        auto read_in = [&](std::size_t count) {
            while (count > 0) {
                const std::span<unsigned char> room = out.room();
                ASSERT_FALSE(room.empty());
                const std::size_t take = std::min({count, room.size(), std::size_t{300007}});
                std::copy_n(data.data() + at, take, room.data());
                ASSERT_TRUE(out.commit(take, &err)) << err;
                at += take;
                count -= take;
            }
        };
        for (int i = 0; i < 2000; ++i) put(1 + i % 97);
        put(static_cast<std::size_t>(2 * MIB + 12345));  // larger than a buffer
        read_in(static_cast<std::size_t>(3 * MIB + 1));
        // What has been written is whole in every tap after a flush.
        ASSERT_TRUE(out.flush(&err)) << err;
        EXPECT_TRUE(seen[0] == data.substr(0, at)) << "the whole-file tap after a flush in the middle";
        put(1);
        read_in(data.size() - at - MIB);
        put(static_cast<std::size_t>(MIB));
        ASSERT_EQ(at, data.size());
        EXPECT_EQ(out.written(), data.size());
        ASSERT_TRUE(out.flush(&err)) << err;
    }
    ASSERT_EQ(::close(fd), 0);
    EXPECT_TRUE(molvex::test::read_file(path) == data) << "the file differs from what was put";
    for (std::size_t i = 0; i < std::size(ranges); ++i) {
        const std::string expected = ranges[i].begin >= data.size()
                                         ? std::string()
                                         : data.substr(ranges[i].begin, ranges[i].end - ranges[i].begin);
        EXPECT_TRUE(seen[i] == expected)
            << ranges[i].label << ": " << seen[i].size() << " bytes seen, " << expected.size() << " expected";
    }
    molvex::Sha256 direct;
    direct.update({reinterpret_cast<const unsigned char*>(data.data()), data.size()});
    EXPECT_EQ(slow.finish(), direct.finish());
}

// A termination signal must reach the thread that is blocked in a read or
// write, never a tap's thread.
TEST(FileWriter, TapsRunWithTheTerminationSignalsBlocked) {
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    std::atomic<int> unblocked_in_tap{-1};
    HashTap tap{[&](std::span<const unsigned char>) {
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        int unblocked = 0;
        for (int signal_number : signals) unblocked += sigismember(&mask, signal_number) ? 0 : 1;
        unblocked_in_tap = unblocked;
    }};
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string err;
    {
        FileWriter out(fd, "/dev/null", {tap});
        ASSERT_TRUE(out.put("x", 1, &err) && out.flush(&err)) << err;
    }
    ::close(fd);
    EXPECT_EQ(unblocked_in_tap, 0) << "of SIGINT, SIGTERM and SIGHUP, this many were not blocked in the tap";
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    for (int signal_number : signals)
        EXPECT_FALSE(sigismember(&mask, signal_number)) << "in the writing thread";
}

// A failed write ends the writing with its message while the taps still
// hold buffers, and the writer still ends (its threads joined).
TEST(FileWriter, AFullDiskFailsThePutWhileTheTapsRun) {
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "no /dev/full";
    std::uint64_t tapped = 0;
    std::string err;
    const std::string data(3 * MIB, 'x');
    {
        FileWriter out(fd, "the output",
                       {HashTap{[&](std::span<const unsigned char> bytes) { tapped += bytes.size(); }}});
        EXPECT_FALSE(out.put(data.data(), data.size(), &err));
    }
    ::close(fd);
    EXPECT_EQ(err, "cannot write 'the output': No space left on device");
    EXPECT_LE(tapped, data.size());
}

}  // namespace
