// molvex-pack's exit statuses, which --help lists, and the one way it tells
// a problem.
#pragma once

#include <cstdio>
#include <string>

#include "progress.hpp"

namespace molvex {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_BAD_INPUT = 1;
inline constexpr int EXIT_FAILED = 2;

/// Prints `message` on standard error and returns `status`. A progress
/// line, if any, is cleared first so that the message stands on a line of
/// its own.
inline int report(int status, const std::string& message, Progress* progress = nullptr) {
    if (progress) progress->finish();
    std::fprintf(stderr, "molvex-pack: %s\n", message.c_str());
    return status;
}

}  // namespace molvex
