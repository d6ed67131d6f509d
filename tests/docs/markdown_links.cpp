#include "markdown_links.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>

namespace molvex::test {

namespace {

constexpr std::size_t npos = std::string::npos;

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == npos) end = text.size();
        std::string line(text.substr(start, end - start));
        if (line.ends_with('\r')) line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

std::string trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == npos) return "";
    return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

bool is_word_byte(char c) {
    return static_cast<unsigned char>(c) >= 0x80 || std::isalnum(static_cast<unsigned char>(c));
}

// A code fence: ``` or ~~~, three or more. Fences inside list items are
// indented like the item's text, so any indentation is taken.
struct Fence {
    char mark;
    std::size_t length;
};

std::optional<Fence> fence_of(const std::string& line) {
    const std::size_t at = line.find_first_not_of(" \t");
    if (at == npos || (line[at] != '`' && line[at] != '~')) return std::nullopt;
    const char mark = line[at];
    std::size_t end = line.find_first_not_of(mark, at);
    if (end == npos) end = line.size();
    if (end - at < 3) return std::nullopt;
    // The info string of a backtick fence holds no backtick: ```a``` is code.
    if (mark == '`' && line.find('`', end) != npos) return std::nullopt;
    return Fence{mark, end - at};
}

bool closes(const Fence& open, const std::string& line) {
    const std::optional<Fence> fence = fence_of(line);
    return fence && fence->mark == open.mark && fence->length >= open.length &&
           trimmed(line).size() == fence->length;
}

// The text of an ATX heading ("## Text ##"), which starts at most three
// spaces in: "#hashtag" and indented code are no headings.
std::optional<std::string> atx_heading(const std::string& line) {
    const std::size_t at = line.find_first_not_of(' ');
    if (at == npos || at > 3 || line[at] != '#') return std::nullopt;
    std::size_t after = line.find_first_not_of('#', at);
    if (after == npos) after = line.size();
    if (after - at > 6 || (after < line.size() && line[after] != ' ' && line[after] != '\t'))
        return std::nullopt;
    std::string text = trimmed(std::string_view(line).substr(after));
    // A closing sequence of "#"s, after a blank, is no part of the text.
    const std::size_t last = text.find_last_not_of('#');
    if (last == npos) return "";
    if (last + 1 < text.size() && (text[last] == ' ' || text[last] == '\t'))
        text = trimmed(text.substr(0, last));
    return text;
}

// The line under a setext heading: "===" or "---" alone.
bool setext_underline(const std::string& line) {
    const std::string text = trimmed(line);
    if (text.empty() || line.find_first_not_of(' ') > 3) return false;
    return text.find_first_not_of(text[0] == '=' ? '=' : '-') == npos && (text[0] == '=' || text[0] == '-');
}

// A line that a paragraph of its own cannot start with, so that "---"
// under it is a rule, not an underline: a list item, a table row, a quote.
bool starts_other_block(const std::string& line) {
    static const std::regex other(R"(^\s*([-*+]\s|\d+[.)]\s|\||>))");
    return std::regex_search(line, other);
}

// Code spans blanked out (newlines kept, so that offsets still give lines):
// a run of N backticks up to the next run of exactly N. A run without its
// match is a literal backtick.
std::string without_code_spans(std::string text) {
    for (std::size_t at = text.find('`'); at != npos; at = text.find('`', at)) {
        std::size_t run_end = text.find_first_not_of('`', at);
        if (run_end == npos) break;
        const std::size_t run = run_end - at;
        std::size_t close = npos;
        for (std::size_t search = text.find('`', run_end); search != npos; search = text.find('`', search)) {
            std::size_t end = text.find_first_not_of('`', search);
            if (end == npos) end = text.size();
            if (end - search == run) {
                close = search;
                break;
            }
            search = end;
        }
        if (close == npos) {
            at = run_end;
            continue;
        }
        for (std::size_t i = at; i < close + run; ++i) {
            if (text[i] != '\n') text[i] = ' ';
        }
        at = close + run;
    }
    return text;
}

// A run of lines outside code blocks (a paragraph, a list, a table, or a
// heading on its own), read as one text because code spans and links may
// cross lines.
class Block {
public:
    void add(int line_number, const std::string& line) {
        if (numbers_.empty()) first_ = line;
        starts_.push_back(text_.size());
        numbers_.push_back(line_number);
        text_ += line;
        text_ += '\n';
    }
    std::size_t size() const { return numbers_.size(); }
    const std::string& first_line_text() const { return first_; }

    void read_into(Markdown* markdown) {
        const std::string text = without_code_spans(text_);
        find_inline_links(text, markdown);
        find_definitions(text, markdown);
        static const std::regex html_anchor(R"re(<[A-Za-z][^>]*\s(?:name|id)\s*=\s*["']([^"']+)["'])re");
        for (std::sregex_iterator it(text.begin(), text.end(), html_anchor), end; it != end; ++it) {
            markdown->anchors.push_back((*it)[1]);
        }
        clear();
    }

    void clear() {
        text_.clear();
        starts_.clear();
        numbers_.clear();
    }

private:
    int line_at(std::size_t offset) const {
        const auto after = std::upper_bound(starts_.begin(), starts_.end(), offset);
        return numbers_[static_cast<std::size_t>(after - starts_.begin()) - 1];
    }

    // [text](target "title") and ![alt](target): the target after "](",
    // in <angle brackets> or up to a blank or an unbalanced ")".
    void find_inline_links(const std::string& text, Markdown* markdown) const {
        for (std::size_t pos = text.find("]("); pos != npos; pos = text.find("](", pos + 2)) {
            std::size_t at = text.find_first_not_of(" \t\n", pos + 2);
            if (at == npos) break;
            const std::size_t start = at;
            std::string target;
            if (text[at] == '<') {
                const std::size_t end = text.find_first_of(">\n", at);
                if (end == npos || text[end] != '>') continue;
                target = text.substr(at + 1, end - at - 1);
            } else {
                for (int depth = 0; at < text.size(); ++at) {
                    const char c = text[at];
                    if (c == '\\' && at + 1 < text.size()) {
                        target += text[++at];
                        continue;
                    }
                    if (std::isspace(static_cast<unsigned char>(c))) break;
                    if (c == '(') ++depth;
                    if (c == ')' && depth-- == 0) break;
                    target += c;
                }
            }
            if (!target.empty()) markdown->links.push_back({line_at(start), target});
        }
    }

    // [label]: target, at the start of a line.
    void find_definitions(const std::string& text, Markdown* markdown) const {
        static const std::regex definition(R"(^ {0,3}\[[^\]]+\]:[ \t]*<?([^\s>]+))");
        for (std::size_t i = 0; i < starts_.size(); ++i) {
            const std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] : text.size();
            const std::string line = text.substr(starts_[i], end - starts_[i]);
            std::smatch match;
            if (std::regex_search(line, match, definition))
                markdown->links.push_back({numbers_[i], match[1]});
        }
    }

    std::string text_;
    std::vector<std::size_t> starts_;
    std::vector<int> numbers_;
    std::string first_;
};

// GitHub numbers a repeated anchor: "a", "a-1", "a-2", skipping any that
// an earlier heading took.
class AnchorNames {
public:
    std::string unique(const std::string& base) {
        std::string name = base;
        while (taken_.contains(name)) name = base + "-" + std::to_string(++taken_[base]);
        taken_[name] = 0;
        return name;
    }

private:
    std::map<std::string, int> taken_;
};

// One UTF-8 character at text[i]: its code point and length; a byte that
// starts no valid sequence counts as itself, with length 1.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (length == 1 || i + length > text.size()) return {lead, 1};
    char32_t code = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return {lead, 1};
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    return {code, length};
}

void encode(char32_t code, std::string* out) {
    if (code < 0x80) {
        *out += static_cast<char>(code);
    } else if (code < 0x800) {
        *out += static_cast<char>(0xC0 | (code >> 6));
        *out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        *out += static_cast<char>(0xE0 | (code >> 12));
        *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | (code >> 18));
        *out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Characters beyond ASCII that are punctuation or symbols, as far as
// headings in prose use them: Latin-1's signs, the general punctuation
// (dashes, quotes, ellipsis) up to the arrows and shapes, CJK punctuation
// and emoji. Letters of any script stay.
bool non_ascii_symbol(char32_t code) {
    return (code >= 0xA0 && code <= 0xBF) || code == 0xD7 || code == 0xF7 ||
           (code >= 0x2000 && code <= 0x2BFF) || (code >= 0x3000 && code <= 0x303F) ||
           (code >= 0x1F000 && code <= 0x1FAFF);
}

// Lower case for ASCII and for Latin-1's capitals (À to Þ, but not ×).
char32_t lower(char32_t code) {
    if (code < 0x80) return static_cast<char32_t>(std::tolower(static_cast<int>(code)));
    if (code >= 0xC0 && code <= 0xDE && code != 0xD7) return code + 0x20;
    return code;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool has_scheme(std::string_view target) {
    static const std::regex scheme(R"(^[A-Za-z][A-Za-z0-9+.-]*:)");
    return std::regex_search(target.begin(), target.end(), scheme) || target.starts_with("//");
}

bool is_markdown(const fs::path& path) {
    return path.extension() == ".md" || path.extension() == ".markdown";
}

}  // namespace

std::string github_anchor(std::string_view heading) {
    // A link or an image shows its text; a tag shows nothing.
    static const std::regex link(R"(!?\[([^\]]*)\]\([^)]*\))");
    static const std::regex tag(R"(<[^>]*>)");
    const std::string text =
        std::regex_replace(std::regex_replace(std::string(heading), link, "$1"), tag, "");
    std::string anchor;
    bool in_code = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '`') {
            in_code = !in_code;
            ++i;
        } else if (c == '_') {
            // Underscores around a word emphasise it and are gone once it
            // is rendered; inside a word (snake_case) or in code they stay.
            std::size_t end = text.find_first_not_of('_', i);
            if (end == npos) end = text.size();
            if (in_code ||
                (i > 0 && is_word_byte(text[i - 1]) && end < text.size() && is_word_byte(text[end]))) {
                anchor.append(end - i, '_');
            }
            i = end;
        } else {
            const auto [code, length] = decode(text, i);
            if (code == ' ') {
                anchor += '-';
            } else if (code == '-' || (code < 0x80 && std::isalnum(static_cast<int>(code)))) {
                anchor += static_cast<char>(lower(code));
            } else if (code >= 0x80 && !non_ascii_symbol(code)) {
                encode(lower(code), &anchor);
            }
            i += length;
        }
    }
    return anchor;
}

Markdown parse_markdown(std::string_view text) {
    Markdown markdown;
    AnchorNames names;
    Block block;
    std::optional<Fence> fence;
    const std::vector<std::string> lines = split_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const int number = static_cast<int>(i) + 1;
        if (fence) {
            if (closes(*fence, line)) fence.reset();
            continue;
        }
        if ((fence = fence_of(line))) {
            block.read_into(&markdown);
            continue;
        }
        if (trimmed(line).empty()) {
            block.read_into(&markdown);
            continue;
        }
        if (const std::optional<std::string> heading = atx_heading(line)) {
            block.read_into(&markdown);
            markdown.anchors.push_back(names.unique(github_anchor(*heading)));
            block.add(number, line);
            block.read_into(&markdown);
            continue;
        }
        if (setext_underline(line) && block.size() == 1 && !starts_other_block(block.first_line_text())) {
            markdown.anchors.push_back(names.unique(github_anchor(trimmed(block.first_line_text()))));
            block.read_into(&markdown);
            continue;
        }
        if (setext_underline(line) && trimmed(line).size() >= 3 && line.find('-') != npos) {
            // A rule: it ends the block, so that a heading may follow.
            block.read_into(&markdown);
            continue;
        }
        block.add(number, line);
    }
    block.read_into(&markdown);
    return markdown;
}

std::vector<BrokenLink> check_links(const fs::path& root, const std::vector<fs::path>& files) {
    const fs::path top = fs::absolute(root).lexically_normal();
    std::map<fs::path, std::set<std::string>> anchors_by_file;
    auto anchors_of = [&](const fs::path& file) -> const std::set<std::string>& {
        auto found = anchors_by_file.find(file);
        if (found == anchors_by_file.end()) {
            const std::vector<std::string> anchors = parse_markdown(read_text(file)).anchors;
            found =
                anchors_by_file.emplace(file, std::set<std::string>(anchors.begin(), anchors.end())).first;
        }
        return found->second;
    };

    std::vector<BrokenLink> broken;
    for (const fs::path& file : files) {
        const fs::path source = (top / file).lexically_normal();
        for (const MarkdownLink& link : parse_markdown(read_text(source)).links) {
            if (has_scheme(link.target)) continue;
            const std::size_t hash = link.target.find('#');
            std::string path_part = link.target.substr(0, hash);
            path_part = percent_decoded(path_part.substr(0, path_part.find('?')));
            const std::string fragment = hash == npos ? "" : percent_decoded(link.target.substr(hash + 1));

            fs::path target = path_part.empty()            ? source
                              : path_part.starts_with('/') ? top / path_part.substr(1)
                                                           : source.parent_path() / path_part;
            target = target.lexically_normal();
            auto report = [&](const std::string& problem) {
                broken.push_back({file, link.line, link.target, problem});
            };
            const fs::path inside = target.lexically_relative(top);
            if (inside.empty() || *inside.begin() == "..") {
                report("it leads out of the repository");
            } else if (!fs::exists(target)) {
                report("no such file or folder: " + inside.string());
            } else if (!fragment.empty() && fs::is_regular_file(target) && is_markdown(target) &&
                       !anchors_of(target).contains(fragment)) {
                report("no heading in " + inside.string() + " has the anchor #" + fragment);
            }
        }
    }
    return broken;
}

std::vector<fs::path> documentation_files(const fs::path& root) {
    std::vector<fs::path> files;
    if (fs::is_regular_file(root / "README.md")) files.emplace_back("README.md");
    if (fs::is_directory(root / "docs")) {
        for (const fs::directory_entry& entry : fs::directory_iterator(root / "docs")) {
            if (entry.is_regular_file() && entry.path().extension() == ".md") {
                files.push_back(entry.path().lexically_relative(root));
            }
        }
    }
    if (fs::is_directory(root / "examples")) {
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root / "examples")) {
            if (entry.is_regular_file() && entry.path().filename() == "README.md") {
                files.push_back(entry.path().lexically_relative(root));
            }
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string describe(const BrokenLink& link) {
    return link.file.string() + ":" + std::to_string(link.line) + ": " + link.target + ": " + link.problem;
}

}  // namespace molvex::test
