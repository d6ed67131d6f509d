// Fuzzes expand_template: the template, the capacity, the launcher's path
// and the values of the variables the expander reads all come from the
// input.
//
// Checked for every input, besides what the sanitizers see (the buffer is
// allocated with exactly `capacity` bytes, so a write past it is caught):
// - the output stays NUL-terminated inside the buffer, whatever the result;
// - with a capacity large enough for every value no expansion aborts;
// - expanding again in the environment the first expansion left gives the
//   same result and text: generated run-unique values are published and
//   reused, which is what lets a child arrive at its launcher's path;
// - an expansion that succeeds with a small capacity gives the same text
//   with a large one;
// - a template without "{" is copied as it is, and fits exactly when it is
//   shorter than the capacity.
//
// A value that does not fit ends the process through abort; that is the
// expander's documented answer, not a fault, so this target catches it (see
// abort below) and goes on. MOLVEX_ONEFILE_PARENT is given digits only: its
// abort on anything else would hide every later step of the template, and
// the process tests cover it.
#include <dlfcn.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_check.hpp"
#include "launcher.hpp"
#include "path_template.hpp"

namespace {

// The variables the expander reads. While an expansion runs, getenv and
// setenv serve these from the table below instead of the process
// environment: glibc's setenv keeps every value it was ever given, which
// millions of inputs would turn into gigabytes, and each input starts from
// exactly the environment it describes.
constexpr std::array<const char*, 7> CONTROLLED = {
    "TMPDIR",
    "HOME",
    "XDG_CACHE_HOME",
    "MOLVEX_ONEFILE_PARENT",
    "MOLVEX_ONEFILE_RANDOM",
    "MOLVEX_ONEFILE_TIME_US",
    "MOLVEX_ONEFILE_START",
};
constexpr std::size_t PARENT_INDEX = 3;

struct Variable {
    bool set = false;
    std::string value;
};

std::array<Variable, CONTROLLED.size()>& table() {
    static std::array<Variable, CONTROLLED.size()> variables;
    return variables;
}

bool environment_is_fake = false;

int controlled_index(const char* name) {
    for (std::size_t i = 0; i < CONTROLLED.size(); ++i) {
        if (std::strcmp(name, CONTROLLED[i]) == 0) return static_cast<int>(i);
    }
    return -1;
}

// The launcher's path for {PROGRAM} and the variables built on it; nullptr
// when the input says it cannot be read.
std::string own_path;
bool own_path_known = false;

// Where an abort inside an expansion returns to.
sigjmp_buf* abort_landing = nullptr;

enum class Outcome { expanded, failed, aborted };

// The expander's frames hold only trivially destructible objects and no
// resources at any abort (the /dev/urandom descriptor is closed before a
// value is appended), so leaving them with siglongjmp is sound.
Outcome expand_guarded(char* buffer, const std::string& pattern, std::size_t capacity) {
    sigjmp_buf landing;
    if (sigsetjmp(landing, 1) != 0) {
        abort_landing = nullptr;
        environment_is_fake = false;
        return Outcome::aborted;
    }
    abort_landing = &landing;
    environment_is_fake = true;
    const bool expanded = expand_template(buffer, pattern.c_str(), capacity);
    environment_is_fake = false;
    abort_landing = nullptr;
    return expanded ? Outcome::expanded : Outcome::failed;
}

std::string until_nul(std::string text) {
    text.resize(std::strlen(text.c_str()));
    return text;
}

const char* outcome_name(Outcome outcome) {
    switch (outcome) {
        case Outcome::expanded:
            return "expanded";
        case Outcome::failed:
            return "failed";
        case Outcome::aborted:
            return "aborted";
    }
    return "?";
}

}  // namespace

// The expander's view of the launcher's own path.
const char* program_path() { return own_path_known ? own_path.c_str() : nullptr; }

extern "C" {

char* getenv(const char* name) noexcept {
    if (environment_is_fake) {
        const int index = controlled_index(name);
        if (index >= 0) {
            Variable& variable = table()[static_cast<std::size_t>(index)];
            return variable.set ? variable.value.data() : nullptr;
        }
    }
    const std::size_t length = std::strlen(name);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') return *entry + length + 1;
    }
    return nullptr;
}

int setenv(const char* name, const char* value, int replace) noexcept {
    if (environment_is_fake) {
        const int index = controlled_index(name);
        if (index >= 0) {
            Variable& variable = table()[static_cast<std::size_t>(index)];
            if (!variable.set || replace != 0) variable = {true, value};
            return 0;
        }
    }
    using SetenvFunction = int (*)(const char*, const char*, int);
    static auto* real_setenv = reinterpret_cast<SetenvFunction>(dlsym(RTLD_NEXT, "setenv"));
    return real_setenv(name, value, replace);
}

// Inside an expansion abort returns to expand_guarded; anywhere else it
// ends the process as usual, so libFuzzer reports it.
void abort() noexcept {
    if (abort_landing != nullptr) siglongjmp(*abort_landing, 1);
    std::raise(SIGABRT);
    std::signal(SIGABRT, SIG_DFL);
    std::raise(SIGABRT);
    _exit(134);
}

int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto capacity = input.ConsumeIntegralInRange<std::size_t>(0, 600);
    const auto present = input.ConsumeIntegral<std::uint8_t>();

    // The longest value any variable can yield: the given ones, the
    // launcher's path, the user database's home and the generated values.
    static const std::size_t longest_fixed_value = [] {
        std::size_t longest = 64;
        if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
            longest = std::max(longest, std::strlen(entry->pw_dir));
        }
        return longest;
    }();
    std::size_t longest_value = longest_fixed_value;
    for (std::size_t i = 0; i < CONTROLLED.size(); ++i) {
        Variable& variable = table()[i];
        variable.set = (present >> i & 1) != 0;
        variable.value.clear();
        if (!variable.set) continue;
        variable.value = until_nul(input.ConsumeRandomLengthString(300));
        if (i == PARENT_INDEX) {
            for (char& c : variable.value) c = static_cast<char>('0' + static_cast<unsigned char>(c) % 10);
            if (variable.value.empty()) variable.value = "1";
        }
        longest_value = std::max(longest_value, variable.value.size());
    }
    own_path_known = (present & 0x80) != 0;
    own_path = own_path_known ? until_nul(input.ConsumeRandomLengthString(300)) : std::string();
    longest_value = std::max(longest_value, own_path.size());
    const std::string pattern = until_nul(input.ConsumeRemainingBytesAsString());

    // Exactly capacity bytes, so that AddressSanitizer sees any write past it.
    std::unique_ptr<char[]> small(new char[std::max<std::size_t>(capacity, 1)]);
    const Outcome small_outcome = expand_guarded(small.get(), pattern, capacity);
    if (capacity == 0) {
        FUZZ_CHECK(small_outcome == Outcome::failed,
                   "capacity 0 gave " + std::string(outcome_name(small_outcome)));
    } else if (small_outcome != Outcome::aborted) {
        FUZZ_CHECK(strnlen(small.get(), capacity) < capacity,
                   "the output is not terminated inside the buffer");
    }

    // Every variable takes at least three bytes of the template and yields at
    // most one value and the seven literal bytes of "{HOME}/.cache".
    const std::size_t large_capacity = pattern.size() * (longest_value + 8) + 1;
    std::unique_ptr<char[]> large(new char[large_capacity]);
    const Outcome large_outcome = expand_guarded(large.get(), pattern, large_capacity);
    FUZZ_CHECK(large_outcome != Outcome::aborted, "aborted although every value fits");
    const std::string large_text = large.get();
    FUZZ_CHECK(large_text.size() < large_capacity, "the output is not terminated inside the buffer");

    std::unique_ptr<char[]> again(new char[large_capacity]);
    const Outcome again_outcome = expand_guarded(again.get(), pattern, large_capacity);
    FUZZ_CHECK(again_outcome == large_outcome, "expanding again gave " +
                                                   std::string(outcome_name(again_outcome)) + ", first " +
                                                   outcome_name(large_outcome));
    FUZZ_CHECK(large_text == again.get(),
               "expanding again gave '" + std::string(again.get()) + "', first '" + large_text + "'");

    if (small_outcome == Outcome::expanded) {
        FUZZ_CHECK(large_outcome == Outcome::expanded, "a larger buffer made the expansion fail");
        FUZZ_CHECK(large_text == small.get(), "capacity " + std::to_string(capacity) + " gave '" +
                                                  std::string(small.get()) + "', a larger one '" +
                                                  large_text + "'");
    }
    if (pattern.find('{') == std::string::npos) {
        FUZZ_CHECK(large_outcome == Outcome::expanded && large_text == pattern, "literal text changed");
        FUZZ_CHECK((small_outcome == Outcome::expanded) == (pattern.size() < capacity),
                   "literal text of " + std::to_string(pattern.size()) + " bytes, capacity " +
                       std::to_string(capacity) + ": " + outcome_name(small_outcome));
    }
    return 0;
}

}  // extern "C"
