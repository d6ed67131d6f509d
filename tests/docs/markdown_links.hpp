// What the link check reads in a Markdown file: the links it makes and the
// anchors its headings get on GitHub, and the check of the links of a set of
// files against the tree they live in.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace molvex::test {

namespace fs = std::filesystem;

struct MarkdownLink {
    int line = 0;  // 1-based, where the target starts
    std::string target;
};

struct Markdown {
    // Inline links and images, and the targets of reference definitions,
    // outside code blocks and code spans, in the order they appear.
    std::vector<MarkdownLink> links;
    // The anchors that a link's #fragment may name: one per heading, and
    // the names of HTML anchors (<a name="x">, id="x").
    std::vector<std::string> anchors;
};

// The anchor GitHub gives a heading with this text (the text after the
// "#"s): lower case; links, images and HTML tags reduced to their text;
// every character that is not a letter, a digit, a space, a hyphen or an
// underscore removed; each space made a hyphen. Duplicates are numbered by
// parse_markdown(), not here.
std::string github_anchor(std::string_view heading);

Markdown parse_markdown(std::string_view text);

struct BrokenLink {
    fs::path file;  // relative to the root
    int line = 0;
    std::string target;
    std::string problem;
};

// Checks the links of `files` (paths relative to `root`): a relative link
// must name a file or folder inside root, relative to the linking file (or
// to root, for one that starts with "/"); a #fragment on a Markdown file,
// or alone for the linking file itself, must name one of its anchors.
// Links with a scheme (https:, mailto:) are left alone.
std::vector<BrokenLink> check_links(const fs::path& root, const std::vector<fs::path>& files);

// The documentation whose links must hold, relative to root: README.md,
// docs/*.md and every README.md below examples/, sorted.
std::vector<fs::path> documentation_files(const fs::path& root);

// "README.md:12: docs/x.md#y: <problem>"
std::string describe(const BrokenLink& link);

}  // namespace molvex::test
