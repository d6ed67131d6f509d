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

enum class TemplateVariableId { temp, program, program_base, program_dir, pid, home, cache_dir, random, time_us, time };

struct TemplateVariable {
    TemplateVariableId id;
    // As written between the braces, in upper case; templates may write it
    // in any ASCII letter case.
    std::string_view name;
    // The most bytes its value has, where that is known whatever the
    // machine; 0 where the value is a path of the machine's or the user's.
    std::size_t widest;
    // Its value differs from start to start: a folder named with it is
    // never found again.
    bool varies_per_start;
    // Its value is a folder that other programs use as well.
    bool names_shared_folder;
};

// In the order the expander tries them: the variables of the extraction
// directory's template come early.
inline constexpr TemplateVariable TEMPLATE_VARIABLES[] = {
    {TemplateVariableId::temp, "TEMP", 0, false, true},
    {TemplateVariableId::program, "PROGRAM", 0, false, false},
    {TemplateVariableId::program_base, "PROGRAM_BASE", 0, false, false},
    {TemplateVariableId::program_dir, "PROGRAM_DIR", 0, false, true},
    // A process id: Linux hands out none above 4194304.
    {TemplateVariableId::pid, "PID", 7, true, false},
    {TemplateVariableId::home, "HOME", 0, false, true},
    {TemplateVariableId::cache_dir, "CACHE_DIR", 0, false, true},
    {TemplateVariableId::random, "RANDOM", RANDOM_TEXT_LENGTH, true, false},
    // The microseconds of the current second, always six digits.
    {TemplateVariableId::time_us, "TIME_US", 6, true, false},
    {TemplateVariableId::time, "TIME", 0, true, false},
};

// The variable spelled `name`, compared without regard to ASCII letter
// case; nullptr for a name that is none.
constexpr const TemplateVariable* template_variable(std::string_view name) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (const TemplateVariable& variable : TEMPLATE_VARIABLES) {
        if (variable.name.size() != name.size()) continue;
        std::size_t i = 0;
        while (i < name.size() && lower(name[i]) == lower(variable.name[i])) ++i;
        if (i == name.size()) return &variable;
    }
    return nullptr;
}
