// The variables of path templates, "{NAME}", and what is known of each:
// the expander (path_template.cpp) matches names against this table, and
// molvex-pack judges templates by it: a cache root that draws a warning
// for a variable that varies per start or is refused for the folder of a
// shared one (packer/reuse_settings.cpp), the length of a typical
// extraction directory (packer/extraction_limits.hpp), and the list of
// variables in --help, which its test holds to this table.
#pragma once

#include <cstddef>
#include <string_view>

#include "random_text.hpp"

enum class TemplateVariableId {
    temp,
    program,
    program_base,
    program_dir,
    pid,
    home,
    cache_dir,
    random,
    time_us,
    time,
};

struct TemplateVariable {
    // The most bytes its value has, where that is known whatever the
    // machine; 0 where the value is a path of the machine's or the user's.
    std::size_t widest;
    // As written between the braces, in upper case; templates may write it
    // in any ASCII letter case.
    std::string_view name;
    TemplateVariableId id;
    // Its value differs from start to start: a folder named with it is
    // never found again.
    bool varies_per_start;
    // Its value is a folder that other programs use as well.
    bool names_shared_folder;
};

// In the order the expander tries them: the variables of the extraction
// directory's template come early.
inline constexpr TemplateVariable TEMPLATE_VARIABLES[] = {
    {.widest = 0,
     .name = "TEMP",
     .id = TemplateVariableId::temp,
     .varies_per_start = false,
     .names_shared_folder = true},
    {.widest = 0,
     .name = "PROGRAM",
     .id = TemplateVariableId::program,
     .varies_per_start = false,
     .names_shared_folder = false},
    {.widest = 0,
     .name = "PROGRAM_BASE",
     .id = TemplateVariableId::program_base,
     .varies_per_start = false,
     .names_shared_folder = false},
    {.widest = 0,
     .name = "PROGRAM_DIR",
     .id = TemplateVariableId::program_dir,
     .varies_per_start = false,
     .names_shared_folder = true},
    // A process id: Linux hands out none above 4194304.
    {.widest = 7,
     .name = "PID",
     .id = TemplateVariableId::pid,
     .varies_per_start = true,
     .names_shared_folder = false},
    {.widest = 0,
     .name = "HOME",
     .id = TemplateVariableId::home,
     .varies_per_start = false,
     .names_shared_folder = true},
    {.widest = 0,
     .name = "CACHE_DIR",
     .id = TemplateVariableId::cache_dir,
     .varies_per_start = false,
     .names_shared_folder = true},
    {.widest = RANDOM_TEXT_LENGTH,
     .name = "RANDOM",
     .id = TemplateVariableId::random,
     .varies_per_start = true,
     .names_shared_folder = false},
    // The microseconds of the current second, always six digits.
    {.widest = 6,
     .name = "TIME_US",
     .id = TemplateVariableId::time_us,
     .varies_per_start = true,
     .names_shared_folder = false},
    {.widest = 0,
     .name = "TIME",
     .id = TemplateVariableId::time,
     .varies_per_start = true,
     .names_shared_folder = false},
};
inline constexpr std::size_t TEMPLATE_VARIABLE_COUNT =
    sizeof TEMPLATE_VARIABLES / sizeof TEMPLATE_VARIABLES[0];

// The index in TEMPLATE_VARIABLES of the variable spelled `name`, compared
// without regard to ASCII letter case; TEMPLATE_VARIABLE_COUNT for a name
// that is none. An index rather than a pointer, so that constant
// evaluation may use it: GCC's undefined-behaviour sanitizer makes a
// comparison of a pointer into the table with nullptr no constant.
constexpr std::size_t template_variable_index(std::string_view name) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t index = 0; index < TEMPLATE_VARIABLE_COUNT; ++index) {
        const std::string_view known = TEMPLATE_VARIABLES[index].name;
        if (known.size() != name.size()) continue;
        std::size_t i = 0;
        while (i < name.size() && lower(name[i]) == lower(known[i])) ++i;
        if (i == name.size()) return index;
    }
    return TEMPLATE_VARIABLE_COUNT;
}

// The variable spelled `name`, as template_variable_index finds it;
// nullptr for a name that is none.
inline const TemplateVariable* template_variable(std::string_view name) {
    std::size_t index = template_variable_index(name);
    return index < TEMPLATE_VARIABLE_COUNT ? &TEMPLATE_VARIABLES[index] : nullptr;
}
