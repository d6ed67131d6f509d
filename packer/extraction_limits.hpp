// How long a name may be before the launcher cannot place it.
//
// The launcher writes every entry to "<extraction directory>/<name>" and
// gives up (abort) when that path passes PATH_CAPACITY - 1 bytes. The
// directory's length is only known on the target machine, so the packer
// judges names against a typical one: the launcher's own template expanded
// with TMPDIR=/tmp and the widest value of every variable.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string_view>

#include "extraction_names.hpp"
#include "payload_format.hpp"
#include "template_variables.hpp"

namespace molvex {

/// The directory that a typical run expands EXTRACTION_TEMPLATE to.
inline constexpr std::string_view TYPICAL_TEMP_DIRECTORY = "/tmp";

/// Length of `text`, a template, expanded with {TEMP} =
/// TYPICAL_TEMP_DIRECTORY and every other variable at its widest value
/// (TemplateVariable::widest). A template that gains a variable without a
/// known width stops the build here, so that the estimate is revisited
/// rather than silently wrong.
consteval std::size_t expanded_template_length(const char* text) {
    std::size_t length = 0;
    for (std::size_t at = 0; text[at] != '\0'; ++at) {
        if (text[at] != '{') {
            ++length;
            continue;
        }
        std::size_t close = at + 1;
        while (text[close] != '}') {
            if (text[close] == '\0') throw std::logic_error("the extraction template has an open brace");
            ++close;
        }
        const std::size_t index = template_variable_index(std::string_view(text + at + 1, close - at - 1));
        if (index < TEMPLATE_VARIABLE_COUNT && TEMPLATE_VARIABLES[index].id == TemplateVariableId::temp) {
            length += TYPICAL_TEMP_DIRECTORY.size();
        } else if (index < TEMPLATE_VARIABLE_COUNT && TEMPLATE_VARIABLES[index].widest != 0) {
            length += TEMPLATE_VARIABLES[index].widest;
        } else {
            throw std::logic_error("the extraction template uses a variable without a known width");
        }
        at = close;
    }
    return length;
}

inline constexpr std::size_t TYPICAL_EXTRACTION_DIRECTORY_LENGTH =
    expanded_template_length(EXTRACTION_TEMPLATE);

/// The longest name that fits below an extraction directory of
/// `directory_length` bytes: directory, "/" and name within PATH_CAPACITY - 1.
constexpr std::size_t longest_placeable_name(std::size_t directory_length) {
    return directory_length + 1 >= PATH_CAPACITY - 1 ? 0 : PATH_CAPACITY - 1 - directory_length - 1;
}

}  // namespace molvex
