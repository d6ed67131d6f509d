// Every relative link and #anchor in the README, in docs/ and in the
// examples' READMEs leads somewhere; and the reader behind that check,
// shown on small texts and a small tree to find what is broken and to pass
// over what is no link.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "markdown_links.hpp"

namespace {

namespace fs = std::filesystem;
using namespace molvex::test;

// A private directory, removed with everything below it at destruction.
class ScratchTree {
public:
    // If this throws, the destructor does not run, but then no directory has been made and nothing
    // is left to remove.
    ScratchTree() {
        // mkdtemp needs the six X's at the very end and writes the real name over them, so the
        // template has to be a writable string.
        std::string name = (fs::temp_directory_path() / "molvex-links.XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        // Only now does name hold the real directory; before the call it was still the template.
        root_ = name;
    }
    ~ScratchTree() {
        // A destructor must not let an exception out, so the error_code overload is used and a
        // failed removal is ignored.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    // Two copies would share one directory, and the first to be destroyed would delete it under
    // the other. Deleting the copies also leaves the class without moves.
    ScratchTree(const ScratchTree&) = delete;
    ScratchTree& operator=(const ScratchTree&) = delete;

    const fs::path& root() const { return root_; }
    // The path must be relative: joining an absolute one to root_ would replace root_ and write
    // outside the tree.
    void write(const fs::path& relative, const std::string& text) const {
        fs::create_directories((root_ / relative).parent_path());
        // The temporary stream is flushed and closed at the end of this statement, so the file can
        // be read right after. An empty text still creates the file, which is enough where only
        // existence counts.
        std::ofstream(root_ / relative, std::ios::binary) << text;
    }

private:
    fs::path root_;
};

TEST(GithubAnchor, FollowsGithubsRule) {
    struct Case {
        const char* heading;
        const char* anchor;
    };
    // Dropped characters do not merge the spaces around them: in "C++20 & CMake 3.20" the "&" goes
    // and its two spaces leave "--". In "kill -9" the space turns into a hyphen beside the one
    // already there, again "--".
    const Case cases[] = {
        {"Quick start", "quick-start"},
        // Punctuation goes, hyphens stay, and every space is a hyphen.
        {"Reuse mode: unpack once, start from the cache", "reuse-mode-unpack-once-start-from-the-cache"},
        {"--info and --verify", "--info-and---verify"},
        {"After kill -9, a crash or a power loss", "after-kill--9-a-crash-or-a-power-loss"},
        {"C++20 & CMake 3.20", "c20--cmake-320"},
        // Code keeps its underscores; emphasis loses its own.
        {"`MOLVEX_ONEFILE_VERIFY` and {TEMP}", "molvex_onefile_verify-and-temp"},
        {"_Emphasis_, __strong__ and snake_case", "emphasis-strong-and-snake_case"},
        // Links, images and tags count by their text.
        {"See [the launcher](launcher.md) and ![logo](logo.png)<sup>1</sup>", "see-the-launcher-and-logo1"},
        // Letters of other scripts stay, lower-cased; dashes and quotes go.
        {"Größe — Überblick “quoted”", "größe--überblick-quoted"},
    };
    for (const Case& c : cases) {
        // The heading is printed with a failure to tell which row it was; EXPECT lets the
        // remaining rows run.
        EXPECT_EQ(github_anchor(c.heading), c.anchor) << c.heading;
    }
}

TEST(ParseMarkdown, FindsHeadingsAndLinksOutsideCode) {
    // The trailing numbers are the 1-based line numbers that the expected links refer to.
    const Markdown markdown = parse_markdown(
        "# Title\n"                                                                   // 1
        "\n"                                                                          // 2
        "Intro with [a link](docs/a.md#part) and `[code](not-a-link.md)`.\n"          // 3
        "\n"                                                                          // 4
        "```sh\n"                                                                     // 5
        "# not a heading\n"                                                           // 6
        "[fenced](not-a-link.md)\n"                                                   // 7
        "```\n"                                                                       // 8
        "## Title\n"                                                                  // 9
        "Setext heading\n"                                                            // 10
        "--------------\n"                                                            // 11
        "## Title ##\n"                                                               // 12
        "A [link whose text\n"                                                        // 13
        "crosses lines](../b.md \"a title\") and an ![image](<img dir/p.png>),\n"     // 14
        "a [target](with_(parens).md), ``a span with ` in it [x](y.md)``, a `span\n"  // 15
        "that crosses lines [z](z.md)`.\n"                                            // 16
        "\n"                                                                          // 17
        "[ref]: ref.md\n"                                                             // 18
        "#hashtag is no heading\n"                                                    // 19
        "    # indented, inside a paragraph: no heading\n"                            // 20
        "<a name=\"custom-anchor\"></a>\n"                                            // 21
        "   ~~~~\n"                                                                   // 22
        "```\n"                                                                       // 23
        "[still code](x.md)\n"                                                        // 24
        "~~~~~\n"                                                                     // 25
        "- a list item\n"                                                             // 26
        "---\n"                                                                       // 27
        "Title\n"                                                                     // 28
        "=====\n");                                                                   // 29
    EXPECT_EQ(markdown.anchors, (std::vector<std::string>{"title", "title-1", "setext-heading", "title-2",
                                                          "custom-anchor", "title-3"}));
    std::vector<std::string> links;
    for (const MarkdownLink& link : markdown.links)
        links.push_back(std::to_string(link.line) + " " + link.target);
    EXPECT_EQ(links, (std::vector<std::string>{"3 docs/a.md#part", "14 ../b.md", "14 img dir/p.png",
                                               "15 with_(parens).md", "18 ref.md"}));
}

TEST(CheckLinks, ReportsEveryBrokenLinkOfATreeAndNothingElse) {
    ScratchTree tree;
    tree.write("README.md",
               "# Project\n"
               "\n"
               "[guide](docs/guide.md) [part](docs/guide.md#usage) [folder](examples/) [top](#project)\n"
               "[gone](docs/missing.md) [no part](docs/guide.md#nowhere) [self](#no-such-heading)\n"
               "[web](https://example.com/x.md) [mail](mailto:a@b.c) [picture](docs/pic.png#not-checked)\n"
               "```\n"
               "[in code](docs/absent.md)\n"
               "```\n"
               "`[inline](docs/absent.md)` [outside](../outside.md) [rooted](/docs/guide.md#usage)\n"
               "[spaced](docs/my%20notes.md)\n");
    tree.write("docs/guide.md",
               "# Guide\n"
               "## Usage\n"
               "Back to [the top](../README.md#project), [a file taken for a folder](../README.md/).\n");
    tree.write("docs/pic.png", "");
    tree.write("docs/my notes.md", "");
    // This file and examples/demo/other.md hold dead links; they would show up in the report if
    // the file selection took them in.
    tree.write("docs/notes.txt", "[not markdown](nowhere.md)\n");
    tree.write("examples/demo/README.md", "See [the project](../../README.md#nothing-here).\n");
    tree.write("examples/demo/other.md", "[not a README](nowhere.md)\n");

    const std::vector<fs::path> files = documentation_files(tree.root());
    // Paths compare by bytes, so the capital "R" puts README.md before docs and examples.
    EXPECT_EQ(files, (std::vector<fs::path>{"README.md", "docs/guide.md", "docs/my notes.md",
                                            "examples/demo/README.md"}));
    std::vector<std::string> broken;
    // Reports come in the order of files, then in the order of links within each, so the whole
    // list can be compared exactly; an extra report fails the test as a lost one does.
    for (const BrokenLink& link : check_links(tree.root(), files)) broken.push_back(describe(link));
    EXPECT_EQ(broken,
              (std::vector<std::string>{
                  "README.md:4: docs/missing.md: no such file or folder: docs/missing.md",
                  "README.md:4: docs/guide.md#nowhere: no heading in docs/guide.md has the anchor #nowhere",
                  "README.md:4: #no-such-heading: no heading in README.md has the anchor #no-such-heading",
                  "README.md:9: ../outside.md: it leads out of the repository",
                  "docs/guide.md:3: ../README.md/: no such file or folder: README.md/",
                  std::string("examples/demo/README.md:1: ../../README.md#nothing-here: ") +
                      "no heading in README.md has the anchor #nothing-here",
              }));
}

TEST(Documentation, EveryRelativeLinkResolves) {
    // This is the real source tree, which must still be there when the test runs, not just when it
    // is built.
    const fs::path root = MOLVEX_SOURCE_DIR;
    const std::vector<fs::path> files = documentation_files(root);
    // Without this check a wrong root would give an empty list and the test would pass with
    // nothing read. The sort puts README.md first if it exists, and front() is reached only when
    // the list is not empty.
    ASSERT_FALSE(files.empty() || files.front() != "README.md") << "no README.md in " << root;
    // All broken links are gathered before the one check, so a single run shows the full list, one
    // to a line.
    std::string report;
    for (const BrokenLink& link : check_links(root, files)) report += "\n  " + describe(link);
    EXPECT_TRUE(report.empty()) << "broken links in the documentation below " << root << ":" << report;
}

}  // namespace
