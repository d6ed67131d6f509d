// Linking the prebuilt launcher with a payload into one executable.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "progress.hpp"

namespace molvex {

/// Where molvex-pack looks for the launcher code, relative to the directory
/// `exe_dir` that holds molvex-pack: beside it in the build tree, then in
/// ../lib for an installed layout with bin/ and lib/ side by side.
std::vector<std::filesystem::path> launcher_libdir_candidates(const std::filesystem::path& exe_dir);

/// The first candidate for the running executable (/proc/self/exe) that
/// holds the launcher archive and payload_image.S.
bool find_launcher_libdir(std::filesystem::path* libdir, std::string* err);

/// `text` as a C string literal, quotes included, with every byte that a
/// literal cannot hold as it is escaped.
std::string c_string_literal(std::string_view text);

/// The compiler driver: $CXX when it is set and not empty, else the one this
/// build was configured with.
std::string link_compiler();

/// The argument vector of the link, the compiler first.
std::vector<std::string> link_command(const std::string& compiler, const std::filesystem::path& libdir,
                                      const std::filesystem::path& payload_file,
                                      const std::filesystem::path& output);

/// Runs the link of `payload_file` into `output`, without a shell. The
/// compiler's messages go to `log_file`; they are quoted in `err` on failure
/// and copied to standard error on success (warnings). `progress`, if
/// given, shows the link as a step while it runs.
bool link_launcher(const std::filesystem::path& libdir, const std::filesystem::path& payload_file,
                   const std::filesystem::path& output, const std::filesystem::path& log_file,
                   std::string* err, Progress* progress = nullptr);

}  // namespace molvex
