// The launcher-path variables in a real process, whose own file path comes
// from /proc/self/exe: a file named *.bin, started through a symbolic link.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.hpp"

namespace fs = std::filesystem;
using namespace molvex::test;

TEST(ProgramFile, VariablesComeFromTheResolvedExecutablePath) {
    TempDir dir;
    fs::create_directories(dir.path() / "opt" / "app");
    const fs::path tool = dir.path() / "opt" / "app" / "Tool.BIN";
    fs::copy_file(MOLVEX_EXPAND_TOOL_PATH, tool);
    const fs::path link = dir.path() / "started-here";
    fs::create_symlink(tool, link);

    Result result = run({link,
                         {"started-here", "{PROGRAM}|{PROGRAM_BASE}|{PROGRAM_DIR}|{program_base}.log"},
                         base_environment(dir.path()),
                         std::nullopt});

    const std::string app = (dir.path() / "opt" / "app").string();
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_EQ(result.out, app + "/Tool.BIN|" + app + "/Tool|" + app + "|" + app + "/Tool.log\n");
}
