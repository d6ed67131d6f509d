#include "reuse_settings.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "error_text.hpp"
#include "path_template.hpp"
#include "reuse_format.hpp"
#include "template_variables.hpp"

namespace molvex {

namespace {

// The path a typical packed executable lies at, for {PROGRAM} and the
// variables made from it while a template is checked.
std::string checked_program_path;

}  // namespace

}  // namespace molvex

// The expander (templates/) asks program_path() for the launcher's own file.
// In the launcher that reads /proc/self/exe (launcher/program_path.cpp); the
// packer links the expander without that file and answers with the path
// check_cache_template chose, so that a template is checked for where a
// packed executable would lie rather than for molvex-pack itself. This
// definition is the whole seam between the two.
const char* program_path() { return molvex::checked_program_path.c_str(); }

namespace molvex {

namespace {

constexpr char TYPICAL_HOME[] = "/home/user";
constexpr char TYPICAL_PROGRAM_DIR[] = "/opt/";

// Sets the environment that a template is checked in, and gives the
// process its own environment back when it ends.
class TypicalEnvironment {
public:
    explicit TypicalEnvironment(const std::string& program_path) {
        set(ENV_PARENT, std::to_string(::getpid()).c_str());
        set("HOME", TYPICAL_HOME);
        for (const char* name : {"XDG_CACHE_HOME", "TMPDIR", ENV_START, ENV_TIME_US, ENV_RANDOM})
            set(name, nullptr);
        checked_program_path = program_path;
    }
    TypicalEnvironment(const TypicalEnvironment&) = delete;
    TypicalEnvironment& operator=(const TypicalEnvironment&) = delete;
    ~TypicalEnvironment() {
        // Saved in the order they were changed; restored the other way.
        for (auto saved = saved_.rbegin(); saved != saved_.rend(); ++saved) {
            if (saved->second) {
                ::setenv(saved->first.c_str(), saved->second->c_str(), 1);
            } else {
                ::unsetenv(saved->first.c_str());
            }
        }
        checked_program_path.clear();
    }

private:
    void set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The variable names in `pattern`, read as the expander reads them: a "{"
// starts a name afresh, a "}" ends the open one.
std::vector<std::string> variable_names(std::string_view pattern) {
    std::vector<std::string> names;
    std::optional<std::string> open;
    for (char byte : pattern) {
        if (byte == '{') {
            open.emplace();
        } else if (byte == '}' && open) {
            names.push_back(*open);
            open.reset();
        } else if (open) {
            *open += byte;
        }
    }
    return names;
}

// Expands `pattern` into `out`. The buffer is made large enough for any
// expansion of the pattern in the typical environment, so that the
// expander, which aborts when a value does not fit, never does here: each
// byte of the pattern yields at most the longest value.
bool expand(const std::string& pattern, std::string* out) {
    const std::size_t longest_value = std::max<std::size_t>(checked_program_path.size(), 64);
    std::vector<char> buffer((pattern.size() + 1) * (longest_value + 1));
    const bool expanded = expand_template(buffer.data(), pattern.c_str(), buffer.size());
    *out = buffer.data();
    return expanded;
}

// Folders of the system that many programs use.
constexpr std::string_view SHARED_SYSTEM_FOLDERS[] = {"/",        "/tmp", "/var/tmp", "/var/cache",
                                                      "/dev/shm", "/run", "/home",    "/root",
                                                      "/usr",     "/opt", "/var",     "/etc"};

// Whether the last component of `pattern`, trailing slashes aside, is a
// name written out in full: not empty, neither "." nor "..", and free of
// anything that the expander reads as a variable. As the expander reads it,
// a "{" always opens a name, which a "}" ends or which is dropped when
// another "{" or the pattern's end comes first; either way its bytes stand
// for something other than themselves, even a "/" among them.
bool ends_in_literal_name(std::string_view pattern) {
    // The pattern's literal bytes, with one '\0' (which no pattern holds)
    // where each name starts.
    std::string shape;
    bool name_open = false;
    for (char byte : pattern) {
        if (byte == '{') {
            name_open = true;
            shape += '\0';
        } else if (byte == '}' && name_open) {
            name_open = false;
        } else if (!name_open) {
            shape += byte;
        }
    }
    while (!shape.empty() && shape.back() == '/') shape.pop_back();
    const std::string_view last = std::string_view(shape).substr(shape.rfind('/') + 1);
    return !last.empty() && last != "." && last != ".." && last.find('\0') == std::string_view::npos;
}

// The folder that `path` names, written one way: "." components and
// repeated and trailing slashes dropped, ".." taken lexically.
std::string folder_of(const std::string& path) {
    std::string folder = std::filesystem::path(path).lexically_normal().string();
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    return folder.empty() ? "/" : folder;
}

std::string shared_root_advice() {
    return "; as the launcher removes old cache entries from its cache root, give the cache a folder of its "
           "own below such a folder, e.g. '{CACHE_DIR}/myapp'";
}

}  // namespace

bool check_cache_name(std::string_view name, std::string* why) {
    if (name.empty() || name == "." || name == "..") {
        *why = "is " + in_quotes(name) + ", which cannot name a folder";
    } else if (name.size() > CACHE_NAME_MAX) {
        *why = "has " + std::to_string(name.size()) + " bytes, more than the " +
               std::to_string(CACHE_NAME_MAX) + " of a cache name";
    } else if (name.find('/') != std::string_view::npos) {
        *why = "is " + in_quotes(name) + ", which holds a '/' and so cannot name a folder of the cache root";
    } else if (std::any_of(name.begin(), name.end(), [](char c) {
                   const auto byte = static_cast<unsigned char>(c);
                   return byte < 0x20 || byte == 0x7f;
               })) {
        *why = "is " + in_quotes(name) + ", which holds a control character";
    } else {
        return true;
    }
    return false;
}

bool cache_name_for(const std::filesystem::path& out, std::string* name, std::string* err) {
    const std::string stem = out.filename().stem().string();
    std::string why;
    if (!check_cache_name(stem, &why)) {
        *err = "-o " + quote_path(out) +
               ": in reuse mode OUT's file name without its extension names the cache "
               "entry, and it " +
               why + "; give the entry a name with --cache-name";
        return false;
    }
    *name = stem;
    return true;
}

bool check_cache_template(const std::string& cache_template, const std::string& program_name,
                          std::string* expansion, std::vector<std::string>* warnings, std::string* err) {
    const std::string what = "the cache root template " + in_quotes(cache_template);
    if (cache_template.size() > CACHE_TEMPLATE_MAX) {
        *err = what + " has " + std::to_string(cache_template.size()) + " bytes, more than the " +
               std::to_string(CACHE_TEMPLATE_MAX) + " that a launcher has room for";
        return false;
    }
    const std::vector<std::string> names = variable_names(cache_template);
    // The folders of the variables that name shared folders, for a typical
    // user: a cache root there would have the launcher remove old entries
    // among other programs' files.
    std::vector<std::pair<std::string, std::string>> shared;
    {
        TypicalEnvironment environment(TYPICAL_PROGRAM_DIR + program_name);
        for (const TemplateVariable& variable : TEMPLATE_VARIABLES) {
            if (!variable.names_shared_folder) continue;
            const std::string written = "{" + std::string(variable.name) + "}";
            std::string folder;
            if (expand(written, &folder)) shared.emplace_back(written, folder_of(folder));
        }
        if (!expand(cache_template, expansion)) {
            *err = what + " does not expand";
            std::string ignored;
            for (const std::string& name : names) {
                if (!expand("{" + name + "}", &ignored)) {
                    *err += ": " + in_quotes("{" + name + "}") + " is not a variable";
                    break;
                }
            }
            return false;
        }
    }
    if (expansion->size() >= PATH_CAPACITY) {
        *err = what + " expands to " + std::to_string(expansion->size()) +
               " bytes for a typical user, more than the " + std::to_string(PATH_CAPACITY - 1) +
               " of a launcher's path";
        return false;
    }
    if (!expansion->starts_with('/')) {
        *err = what + " is not absolute: for a typical user it expands to " + in_quotes(*expansion);
        return false;
    }
    if (!ends_in_literal_name(cache_template)) {
        *err = what + " does not end in a folder name of its own (a last component without variables, " +
               "other than '.' and '..'), so it may name a folder that other programs use" +
               shared_root_advice();
        return false;
    }
    const std::string folder = folder_of(*expansion);
    for (const auto& [variable, value] : shared) {
        if (folder == value) {
            *err = what + " expands to " + in_quotes(*expansion) + " for a typical user, the folder of " +
                   std::string(variable) + ", which other programs use" + shared_root_advice();
            return false;
        }
    }
    if (std::find(std::begin(SHARED_SYSTEM_FOLDERS), std::end(SHARED_SYSTEM_FOLDERS), folder) !=
        std::end(SHARED_SYSTEM_FOLDERS)) {
        *err = what + " expands to " + in_quotes(*expansion) +
               " for a typical user, a system folder that other programs use" + shared_root_advice();
        return false;
    }
    for (const std::string& name : names) {
        const TemplateVariable* variable = template_variable(name);
        if (variable != nullptr && variable->varies_per_start) {
            warnings->push_back(what + " uses " + in_quotes("{" + name + "}") +
                                ", which differs from start to start: every start would unpack anew");
        }
    }
    return true;
}

bool reuse_settings_for(const std::filesystem::path& out, const std::optional<std::string>& cache_name,
                        const std::string& cache_template, ReuseSettings* settings,
                        std::vector<std::string>* warnings, std::string* err) {
    if (cache_name) {
        std::string why;
        if (!check_cache_name(*cache_name, &why)) {
            *err = "--cache-name: the cache name " + why;
            return false;
        }
        settings->cache_name = *cache_name;
    } else if (!cache_name_for(out, &settings->cache_name, err)) {
        return false;
    }
    std::string expansion;
    if (!check_cache_template(cache_template, out.filename().string(), &expansion, warnings, err))
        return false;
    settings->cache_template = cache_template;
    return true;
}

}  // namespace molvex
