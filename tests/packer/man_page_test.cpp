// The manual page docs/molvex-pack.1 against the molvex-pack it describes:
// the page, --help and molvex-pack's table of options define the same
// options, both list the templates' variables as their table
// (template_variables.hpp) has them, and the page states the packer's
// version.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.hpp"
#include "harness.hpp"
#include "template_variables.hpp"

namespace {

using namespace molvex::test;

using Names = std::set<std::string>;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The option names in a piece of text: "--name" (a letter, then letters,
// digits and hyphens) and "-x", separated by blanks or by the punctuation
// of usage lines. "-oOUT" is -o with its value glued on, which the texts
// around it name as -o already; "--" alone ends the options and is no name.
Names option_names(std::string_view text) {
    Names names;
    std::string word;
    auto take = [&] {
        const bool long_name =
            word.size() > 2 && word.starts_with("--") && std::isalpha(static_cast<unsigned char>(word[2]));
        const bool short_name =
            word.size() == 2 && word[0] == '-' && std::isalpha(static_cast<unsigned char>(word[1]));
        if (long_name || short_name) names.insert(word);
        word.clear();
    };
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)) ||
            std::string_view("[]|,=()").find(c) != std::string_view::npos) {
            take();
        } else {
            word += c;
        }
    }
    take();
    return names;
}

// The options that --help defines: all of its "Usage:" block, and the
// terms of the entries of its "Modes:" and "Options:" blocks, that is what
// an entry's first line (indented by two spaces) holds before the gap to its
// description. Descriptions may quote other programs' options ("zstd -d"),
// and paragraphs show molvex-pack's glued forms ("-oOUT"); neither defines
// anything.
Names help_options(const std::string& help) {
    Names names;
    std::string block;
    for (const std::string& line : lines_of(help)) {
        if (line.empty()) {
            block.clear();
        } else if (line == "Usage:" || line == "Modes:" || line == "Options:") {
            block = line;
        } else if (block == "Usage:") {
            names.merge(option_names(line));
        } else if (!block.empty() && line.starts_with("  ") && line.size() > 2 && line[2] != ' ') {
            const std::size_t gap = line.find("  ", 2);
            names.merge(
                option_names(std::string_view(line).substr(2, gap == std::string::npos ? gap : gap - 2)));
        }
    }
    return names;
}

// The arguments of a roff request line (".TH a "b c""), quotes removed.
std::vector<std::string> request_arguments(std::string_view line) {
    std::vector<std::string> args;
    std::size_t at = line.find_first_of(" \t");
    while (at != std::string_view::npos && at < line.size()) {
        at = line.find_first_not_of(" \t", at);
        if (at == std::string_view::npos) break;
        std::string arg;
        if (line[at] == '"') {
            for (++at; at < line.size() && line[at] != '"'; ++at) arg += line[at];
            ++at;
        } else {
            for (; at < line.size() && line[at] != ' ' && line[at] != '\t'; ++at) arg += line[at];
        }
        args.push_back(arg);
    }
    return args;
}

// Roff input as a reader sees it, near enough to find option names in: a
// macro's arguments (font macros such as .BI join theirs without a space),
// font changes and other escapes that print nothing dropped, "\-" as "-".
std::string roff_text(std::string_view line) {
    std::string source(line);
    if (line.starts_with('.')) {
        const std::string macro(line.substr(1, line.find_first_of(" \t") - 1));
        const bool alternating = macro.size() == 2 &&
                                 std::string_view("BIR").find(macro[0]) != std::string_view::npos &&
                                 std::string_view("BIR").find(macro[1]) != std::string_view::npos;
        source.clear();
        for (const std::string& arg : request_arguments(line)) {
            if (!source.empty() && !alternating) source += ' ';
            source += arg;
        }
    }
    std::string text;
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i] != '\\' || i + 1 == source.size()) {
            text += source[i];
            continue;
        }
        const char escape = source[++i];
        if (escape == 'f' || escape == '(' || escape == '[') {
            // \fB, \f(CW, \f[CR]; \(aq, \[aq]: a font or a special character.
            std::size_t name_at = escape == 'f' ? i + 1 : i;
            if (name_at < source.size() && source[name_at] == '(') {
                i = name_at + 2;
            } else if (name_at < source.size() && source[name_at] == '[') {
                i = source.find(']', name_at);
                if (i == std::string::npos) i = source.size();
            } else {
                i = name_at;
            }
            if (escape != 'f') text += ' ';
        } else if (escape == '-') {
            text += '-';
        } else if (escape == 'e') {
            text += '\\';
        } else if (escape == ' ' || escape == '~') {
            text += ' ';
        }
        // Anything else (\&, \|, \^, \c, \/, \,) prints nothing.
    }
    return text;
}

// The options that the page defines: the tags of the tagged paragraphs
// (.TP, and .TQ for a further tag) of its OPTIONS section.
Names man_page_options(const std::string& page) {
    Names names;
    bool in_options = false, tag_next = false;
    for (const std::string& line : lines_of(page)) {
        if (line.starts_with(".\\\"")) continue;
        if (line.starts_with(".SH")) {
            const std::vector<std::string> args = request_arguments(line);
            in_options = args.size() == 1 && args[0] == "OPTIONS";
            tag_next = false;
        } else if (in_options && (line.starts_with(".TP") || line.starts_with(".TQ"))) {
            tag_next = true;
        } else if (tag_next) {
            names.merge(option_names(roff_text(line)));
            tag_next = false;
        }
    }
    return names;
}

// What the page's .TH line gives as its source, "molvex-pack VERSION".
std::optional<std::string> man_page_source(const std::string& page) {
    for (const std::string& line : lines_of(page)) {
        if (!line.starts_with(".TH ")) continue;
        const std::vector<std::string> args = request_arguments(line);
        if (args.size() >= 4) return args[3];
        return std::nullopt;
    }
    return std::nullopt;
}

// Every "molvex-pack VERSION" that the page shows as text: besides .TH, the
// sample output of --version, --list and --verify.
std::vector<std::string> versions_shown(const std::string& page) {
    static const std::regex shown(R"(molvex-pack (\d+(\.\d+)+))");
    std::vector<std::string> versions;
    for (const std::string& line : lines_of(page)) {
        if (line.starts_with(".\\\"")) continue;
        const std::string text = roff_text(line);
        for (std::sregex_iterator it(text.begin(), text.end(), shown), end; it != end; ++it) {
            versions.push_back((*it)[1]);
        }
    }
    return versions;
}

std::vector<std::string> without(const Names& names, const Names& known) {
    std::vector<std::string> rest;
    std::set_difference(names.begin(), names.end(), known.begin(), known.end(), std::back_inserter(rest));
    return rest;
}

Result run_pack(const std::string& option) {
    TempDir tmpdir;
    Launch launch{MOLVEX_PACK_PATH, {"molvex-pack", option}, base_environment(tmpdir.path()), std::nullopt};
    return run(launch);
}

// The readers on small texts, so that a reader that finds nothing cannot
// make the pages agree by default.
TEST(ManPageReaders, FindTheOptionsThatTheTextsDefine) {
    const std::string help =
        "Usage:\n"
        "  tool [--alpha[=N]] DIR -o OUT\n"
        "  tool --help | --version\n"
        "\n"
        "Modes:\n"
        "  --beta FILE DIR     does beta, much like `zstd -d` does\n"
        "\n"
        "Options:\n"
        "  -g, --gamma G\n"
        "                what --not-this means, as -x would\n"
        "  --delta D     delta; -oOUT works too\n"
        "An option's value may follow \"=\" (--epsilon=1).\n"
        "\n"
        "Examples:\n"
        "  tool --zeta\n";
    EXPECT_EQ(help_options(help),
              (Names{"--alpha", "--beta", "--delta", "--gamma", "--help", "--version", "-g", "-o"}));

    const std::string page =
        ".TH TOOL 1 2026-01-01 \"tool 1.2.3\" \"Manual\"\n"
        ".SH SYNOPSIS\n"
        ".TP\n"
        ".B \\-\\-synopsis\\-only\n"
        ".SH OPTIONS\n"
        ".TP\n"
        ".IB DIR \" \\-o \" OUT\n"
        "Text that mentions\n"
        ".B \\-\\-mentioned\n"
        ".TP\n"
        ".BR \\-\\-alpha [\\fB=\\fIN\\fR]\n"
        ".TQ\n"
        ".\\\" a comment between a tag request and its tag\n"
        ".BI \\-g \" G\\fR, \" \\-\\-gamma \" G\"\n"
        ".TP\n"
        "\\fB\\-\\-delta\\fP \\fID\\fP\n"
        ".TP\n"
        ".B \\-\\-\n"
        ".SH \"EXIT STATUS\"\n"
        ".TP\n"
        ".B \\-\\-after\n";
    EXPECT_EQ(man_page_options(page), (Names{"--alpha", "--delta", "--gamma", "-g", "-o"}));
    EXPECT_EQ(man_page_source(page), "tool 1.2.3");
    EXPECT_EQ(man_page_source(".TH TOOL 1\n"), std::nullopt);
    EXPECT_EQ(versions_shown(".TH X 1 2026-01-01 \"molvex-pack 1.2\"\n"
                             ".\\\" molvex-pack 9.9 in a comment\n"
                             "molvex\\-pack 1.3, then molvex-pack --list\n"),
              (std::vector<std::string>{"1.2", "1.3"}));
}

// The names of the options that molvex-pack parses, long and short.
Names table_options() {
    Names names;
    for (const molvex::OptionSpec& option : molvex::option_table()) {
        names.emplace(option.name);
        if (!option.short_name.empty()) names.emplace(option.short_name);
    }
    return names;
}

TEST(ManPage, DocumentsEveryOptionOfHelpAndNoOther) {
    Result help = run_pack("--help");
    ASSERT_EQ(help.exit_code(), 0) << help.err;
    const std::string page = read_file(MOLVEX_MAN_PAGE);
    ASSERT_FALSE(page.empty()) << MOLVEX_MAN_PAGE << " is missing or empty";

    const Names in_table = table_options();
    const Names in_help = help_options(help.out);
    const Names in_page = man_page_options(page);
    ASSERT_FALSE(in_help.empty()) << help.out;
    EXPECT_EQ(in_help, in_table) << "molvex-pack --help names other options than the ones it parses";
    EXPECT_EQ(without(in_table, in_page), std::vector<std::string>{})
        << "parsed by molvex-pack but not documented in the OPTIONS section of " << MOLVEX_MAN_PAGE;
    EXPECT_EQ(without(in_page, in_table), std::vector<std::string>{})
        << "documented in the OPTIONS section of " << MOLVEX_MAN_PAGE << " but not parsed by molvex-pack";
    EXPECT_EQ(without(in_help, in_page), std::vector<std::string>{})
        << "named by molvex-pack --help but not documented in the OPTIONS section of " << MOLVEX_MAN_PAGE;
    EXPECT_EQ(without(in_page, in_help), std::vector<std::string>{})
        << "documented in the OPTIONS section of " << MOLVEX_MAN_PAGE
        << " but not named by molvex-pack --help";
}

// The variables ("{NAME}") that the lists of --cache-dir's description
// name: the ones whose folders a cache root must not be, the ones to use,
// and the ones that differ on every start. Empty where a list's words are
// not found.
struct VariableLists {
    Names shared, stable, varying;
};

Names variables_in(const std::string& text, std::size_t from, std::size_t to) {
    Names names;
    if (from == std::string::npos || to == std::string::npos || to < from) return names;
    static const std::regex variable(R"(\{[A-Z_]+\})");
    for (std::sregex_iterator at(text.begin() + static_cast<std::ptrdiff_t>(from),
                                 text.begin() + static_cast<std::ptrdiff_t>(to), variable),
         end;
         at != end; ++at) {
        names.insert(at->str());
    }
    return names;
}

VariableLists cache_dir_lists(const std::string& text) {
    const std::size_t neither = text.find("neither the folder of");
    const std::size_t shared_end = text.find("nor a system folder", neither);
    const std::size_t stable = text.find("Variables:", shared_end);
    const std::size_t stable_end = text.find(';', stable);
    const std::size_t varying_end = text.find("differ on every start", stable_end);
    return {variables_in(text, neither, shared_end), variables_in(text, stable, stable_end),
            variables_in(text, stable_end, varying_end)};
}

TEST(TemplateVariables, AreListedInHelpAndThePageAsTheirTableHasThem) {
    VariableLists table;
    for (const TemplateVariable& variable : TEMPLATE_VARIABLES) {
        const std::string written = "{" + std::string(variable.name) + "}";
        if (variable.names_shared_folder) table.shared.insert(written);
        (variable.varies_per_start ? table.varying : table.stable).insert(written);
    }
    Result help = run_pack("--help");
    ASSERT_EQ(help.exit_code(), 0) << help.err;
    const std::string page = read_file(MOLVEX_MAN_PAGE);
    using Text = std::pair<std::string, std::string>;
    for (const auto& [where, text] : {Text{"--help", help.out}, Text{MOLVEX_MAN_PAGE, page}}) {
        const VariableLists listed = cache_dir_lists(text);
        EXPECT_EQ(listed.shared, table.shared) << where << ": the folders that a cache root must not be";
        EXPECT_EQ(listed.stable, table.stable) << where << ": the variables to use";
        EXPECT_EQ(listed.varying, table.varying) << where << ": the variables that differ on every start";
    }
}

TEST(ManPage, StatesTheVersionOfMolvexPack) {
    Result version = run_pack("--version");
    ASSERT_EQ(version.exit_code(), 0) << version.err;
    const std::string page = read_file(MOLVEX_MAN_PAGE);
    const std::optional<std::string> source = man_page_source(page);
    ASSERT_TRUE(source) << MOLVEX_MAN_PAGE << ": .TH names no source \"molvex-pack VERSION\"";
    EXPECT_EQ(*source + "\n", version.out);
    for (const std::string& shown : versions_shown(page)) {
        EXPECT_EQ("molvex-pack " + shown + "\n", version.out) << MOLVEX_MAN_PAGE << " shows another version";
    }
}

}  // namespace
