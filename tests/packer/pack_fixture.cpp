#include "pack_fixture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace molvex::test {

void make_file(const fs::path& path, const std::string& contents, fs::perms mode) {
    fs::create_directories(path.parent_path());
    write_file(path, contents);
    fs::permissions(path, mode);
}

void make_link(const fs::path& path, const std::string& target) {
    fs::create_directories(path.parent_path());
    fs::create_symlink(target, path);
}

unsigned mode_of(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

Launch pack_launch(const PackRun& run, const fs::path& tmpdir) {
    Launch launch{MOLVEX_PACK_PATH, {"molvex-pack"}, base_environment(tmpdir), run.cwd};
    launch.argv.insert(launch.argv.end(), run.args.begin(), run.args.end());
    launch.env.insert(launch.env.end(), run.extra_env.begin(), run.extra_env.end());
    return launch;
}

Result pack(const PackRun& run, const fs::path& tmpdir) { return test::run(pack_launch(run, tmpdir)); }

Result pack(const std::vector<std::string>& args) {
    TempDir tmpdir;
    return pack(PackRun{args}, tmpdir.path());
}

std::optional<std::string> payload_section(const fs::path& executable) {
    TempDir scratch;
    fs::path dump = scratch.path() / "section";
    Result result = test::run(Launch{MOLVEX_OBJCOPY,
                                     {"objcopy", "--dump-section", ".lrodata=" + dump.string(),
                                      executable.string(), (scratch.path() / "copy").string()},
                                     {"PATH=/usr/bin:/bin"},
                                     std::nullopt});
    if (result.exit_code() != 0) return std::nullopt;
    return read_file(dump);
}

std::string readelf(const std::vector<std::string>& options, const fs::path& file) {
    Launch launch{MOLVEX_READELF, {"readelf", "-W"}, {"PATH=/usr/bin:/bin", "LC_ALL=C"}, std::nullopt};
    launch.argv.insert(launch.argv.end(), options.begin(), options.end());
    launch.argv.push_back(file.string());
    Result result = test::run(launch);
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    return result.out;
}

UmaskGuard::UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
UmaskGuard::~UmaskGuard() { ::umask(old_); }

}  // namespace molvex::test
