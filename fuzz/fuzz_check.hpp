// A failed property in a fuzz target: the message goes where the
// sanitizers write their reports (also when libFuzzer has closed stderr
// with -close_fd_mask), then the target crashes so that libFuzzer keeps the
// input.
#pragma once

#include <sanitizer/common_interface_defs.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace molvex::fuzz {

[[noreturn]] inline void fail_property(const char* file, int line, const std::string& what) {
    std::string text = std::string(file) + ":" + std::to_string(line) + ": property failed: " + what;
    __sanitizer_report_error_summary(text.c_str());
    __builtin_trap();
}

// A fresh private directory below $TMPDIR (or /tmp) for the trees a target
// writes; it is removed when the fuzzer exits.
inline std::filesystem::path make_scratch_directory() {
    const char* temp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(temp != nullptr && temp[0] != '\0' ? temp : "/tmp") + "/molvex-fuzz.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    static std::filesystem::path made;
    made = pattern;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(made, ignored);
    });
    return made;
}

}  // namespace molvex::fuzz

#define FUZZ_CHECK(condition, what)                                                  \
    do {                                                                             \
        if (!(condition)) ::molvex::fuzz::fail_property(__FILE__, __LINE__, (what)); \
    } while (0)
