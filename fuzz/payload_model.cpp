/*
 * Decodes a payload into entries, works out in memory which tree unpacking them in order gives,
 * and reads a real directory into the same form for comparison. walk_payload runs a Reader over
 * the bytes; its entries go to predict, which grows a map from cleaned-up path to node and stops
 * at the first entry that fails. read_tree fills the same kind of map from disk. The two maps
 * compare equal only if both sides encode a node alike, so a change to modes or kinds in one needs
 * the same change in the other.
 */
#include "payload_model.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

namespace molvex::fuzz {

namespace {

constexpr std::size_t HEADER_SIZE = 3;
constexpr std::size_t STRING_LIMIT = 1024;   // terminator included
constexpr std::size_t NAME_MAX_BYTES = 255;  // of one component, on the file systems used here

// A cursor over the payload. Each read checks left() first, and a read that fails leaves the
// position where it was.
class Reader {
public:
    explicit Reader(std::span<const unsigned char> bytes) : bytes_(bytes) {}

    std::size_t position() const { return position_; }
    std::size_t left() const { return bytes_.size() - position_; }

    bool string(std::string* text) {
        // The terminator must be among the next 1024 bytes, so the longest text has 1023; one of
        // 1024 fails even if a zero follows it.
        const std::size_t scan = left() < STRING_LIMIT ? left() : STRING_LIMIT;
        for (std::size_t i = 0; i < scan; ++i) {
            if (bytes_[position_ + i] == 0) {
                text->assign(reinterpret_cast<const char*>(bytes_.data() + position_), i);
                position_ += i + 1;
                return true;
            }
        }
        return false;
    }

    bool byte(unsigned char* value) {
        if (left() < 1) return false;
        *value = bytes_[position_++];
        return true;
    }

    bool number(std::uint64_t* value) {
        if (left() < 8) return false;
        *value = 0;
        // Little-endian: the bytes 05 01 followed by six zeros give 5 + 1 * 256 = 261. Widening to
        // 64 bits must come before the shift, which reaches 56.
        for (std::size_t i = 0; i < 8; ++i) *value |= std::uint64_t{bytes_[position_ + i]} << (8 * i);
        position_ += 8;
        return true;
    }

    bool data(std::uint64_t size, std::string* text) {
        // The size comes from the payload and may be close to 2^64. Comparing it with what is
        // left, instead of adding it to the position, cannot overflow, and makes the casts below
        // lossless.
        if (size > left()) return false;
        text->assign(reinterpret_cast<const char*>(bytes_.data() + position_),
                     static_cast<std::size_t>(size));
        position_ += static_cast<std::size_t>(size);
        return true;
    }

private:
    std::span<const unsigned char> bytes_;
    // Starts past the header, so the payload must be known to hold those three bytes; with fewer,
    // left() would wrap around.
    std::size_t position_ = HEADER_SIZE;
};

// The first count parts, joined: a, b, c with count 2 give "a/b". Since the parts are already
// cleaned, "a//b" and "a/./b" share one key in the tree.
std::string join(const std::vector<std::string>& parts, std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count; ++i) path += (i == 0 ? "" : "/") + parts[i];
    return path;
}

// The name's last component as written, before anything is dropped.
std::string written_base(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

bool refused(const ModelEntry& entry, bool packer_rules) {
    const std::string base = written_base(entry.name);
    // The base is taken from the raw name because components would turn "a/" and "a/." into plain
    // "a". Names that pass have at least one component, which predict needs for parts.back().
    if (base.empty() || base == "." || components(entry.name).empty()) return true;
    if (entry.link && entry.content.empty() && packer_rules) return true;
    if (!packer_rules) return false;
    // Any ".." counts, even in "a/../b", which would stay inside the directory.
    return entry.name.front() == '/' || parent_steps(entry.name) > 0;
}

std::string mode_text(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, " [mode %04o]", static_cast<unsigned>(mode & 07777));
    return text;
}

// The prefix is empty or ends in a slash, so the keys have the form that join gives.
void read_below(const std::filesystem::path& directory, const std::string& prefix, Tree& tree) {
    for (const auto& item : std::filesystem::directory_iterator(directory)) {
        const std::string relative = prefix + item.path().filename().string();
        struct stat status;
        // With stat, a link to a directory would be entered, and the walk could leave the tree or
        // go round in circles.
        if (lstat(item.path().c_str(), &status) != 0) {
            tree[relative] = {NodeKind::file, "[cannot be examined]"};
            continue;
        }
        const mode_t mode = status.st_mode & 07777;
        if (S_ISLNK(status.st_mode)) {
            std::string target(4096, '\0');
            const ssize_t length = readlink(item.path().c_str(), target.data(), target.size());
            // readlink writes no terminator and reports the length instead; a failed call leaves
            // an empty target.
            target.resize(length < 0 ? 0 : static_cast<std::size_t>(length));
            tree[relative] = {NodeKind::link, target};
        } else if (S_ISDIR(status.st_mode)) {
            tree[relative] = {NodeKind::directory, mode == 0700 ? "" : mode_text(mode)};
            read_below(item.path(), relative + "/", tree);
        } else if (S_ISREG(status.st_mode)) {
            std::ifstream file(item.path(), std::ios::binary);
            std::string data{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
            // The owner's execute bit picks the kind, then the whole mode must fit it: 0700 counts
            // as executable but gets " [mode 0700]" added, as it is not 0755.
            const bool executable = (mode & S_IXUSR) != 0;
            if (mode != (executable ? 0755 : 0644)) data += mode_text(mode);
            tree[relative] = {executable ? NodeKind::executable : NodeKind::file, data};
        } else {
            tree[relative] = {NodeKind::file, "[neither file, link nor directory]"};
        }
    }
}

const char* kind_name(NodeKind kind) {
    switch (kind) {
        case NodeKind::file:
            return "file";
        case NodeKind::executable:
            return "executable";
        case NodeKind::link:
            return "link";
        case NodeKind::directory:
            return "directory";
    }
    // The switch has no default, so that compilers can warn when a kind is added without its name.
    return "?";
}

std::string describe(const Node& node) {
    std::string text = kind_name(node.kind);
    text += " (" + std::to_string(node.content.size()) + " bytes: '" + node.content.substr(0, 40) + "')";
    return text;
}

}  // namespace

PayloadWalk walk_payload(std::span<const unsigned char> payload) {
    PayloadWalk walk;
    static constexpr unsigned char HEADER[HEADER_SIZE] = {'K', 'A', 'X'};
    if (payload.size() < HEADER_SIZE || std::memcmp(payload.data(), HEADER, HEADER_SIZE) != 0) return walk;
    walk.header = true;
    Reader reader(payload);
    for (;;) {
        ModelEntry entry;
        if (!reader.string(&entry.name)) return walk;
        if (entry.name.empty()) break;
        // Noted before the rest is read, so names is one longer than entries when an entry is cut
        // short.
        walk.names.push_back(entry.name);
        if (!reader.byte(&entry.flags)) return walk;
        entry.link = (entry.flags & 0x02) != 0;
        if (entry.link) {
            if (!reader.string(&entry.content)) return walk;
        } else {
            std::uint64_t size = 0;
            if (!reader.number(&size) || !reader.data(size, &entry.content)) return walk;
        }
        walk.entries.push_back(std::move(entry));
    }
    walk.terminated = true;
    walk.terminator_end = reader.position();
    std::uint64_t length = 0;
    // The length counts from the first header byte through the terminator. A payload without
    // entries has 3 + 1 = 4 there and is 12 bytes long in all. left() must be asked after the
    // number has been read.
    walk.length_field = reader.number(&length) && length == walk.terminator_end && reader.left() == 0;
    return walk;
}

// "/a//./b/" gives a and b; ".." is kept, and an empty name gives no parts.
std::vector<std::string> components(const std::string& name) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = name.find('/', start);
        std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        if (slash == std::string::npos) return parts;
        start = slash + 1;
    }
}

std::size_t parent_steps(const std::string& name) {
    std::size_t steps = 0;
    for (const std::string& part : components(name)) steps += part == ".." ? 1 : 0;
    return steps;
}

bool writes_through_link(const std::vector<std::string>& names, const std::vector<ModelEntry>& entries) {
    std::set<std::string> links;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::vector<std::string> parts = components(names[i]);
        // Proper parents only: for "a/b/c" these are "a" and "a/b".
        for (std::size_t count = 1; count < parts.size(); ++count) {
            if (links.count(join(parts, count)) != 0) return true;
        }
        const std::string path = join(parts, parts.size());
        // The last name may belong to an entry that could not be read whole:
        // its kind is unknown, so it counts as a file.
        const bool link = i < entries.size() && entries[i].link;
        // A link may take the place of a link, since that replaces it without following it.
        if (links.count(path) != 0 && !link) return true;
        if (link) links.insert(path);
    }
    return false;
}

Prediction predict(const std::vector<ModelEntry>& entries, bool packer_rules) {
    Prediction prediction;
    auto failure = [&prediction](Outcome outcome, std::size_t index) {
        prediction.outcome = outcome;
        prediction.failing_entry = index;
        return prediction;
    };
    // This pass over all entries comes first so that a bad last name still leaves the tree empty.
    if (packer_rules) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (refused(entries[i], true)) return failure(Outcome::refused, i);
        }
    }
    Tree& tree = prediction.tree;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ModelEntry& entry = entries[i];
        if (refused(entry, packer_rules)) return failure(Outcome::refused, i);
        const std::vector<std::string> parts = components(entry.name);
        for (std::size_t count = 1; count < parts.size(); ++count) {
            // Checked before the directory is added: "a/" followed by a component of 256 bytes
            // leaves "a" standing, but nothing below it.
            if (parts[count - 1].size() > NAME_MAX_BYTES) return failure(Outcome::system_error, i);
            // Adds the directory only where nothing stands; otherwise place is the older node,
            // which must itself be a directory.
            auto [place, made] = tree.try_emplace(join(parts, count), Node{NodeKind::directory, ""});
            if (made) continue;
            if (place->second.kind == NodeKind::link) return failure(Outcome::through_link, i);
            if (place->second.kind != NodeKind::directory) return failure(Outcome::contradiction, i);
        }
        if (parts.back().size() > NAME_MAX_BYTES) return failure(Outcome::system_error, i);
        const std::string path = join(parts, parts.size());
        auto existing = tree.find(path);
        const bool exists = existing != tree.end();
        if (exists && existing->second.kind == NodeKind::directory) return failure(Outcome::contradiction, i);
        if (entry.link) {
            // The system refuses to make a link with an empty text.
            if (entry.content.empty()) return failure(Outcome::system_error, i);
            // Replaces a file or link already there; a directory was turned away above.
            tree[path] = {NodeKind::link, entry.content};
            continue;
        }
        if (exists && existing->second.kind == NodeKind::link) return failure(Outcome::through_link, i);
        // Rewriting a file keeps its mode; the executable flag only adds to it.
        const bool executable =
            (entry.flags & 0x01) != 0 || (exists && existing->second.kind == NodeKind::executable);
        tree[path] = {executable ? NodeKind::executable : NodeKind::file, entry.content};
    }
    return prediction;
}

Tree read_tree(const std::filesystem::path& directory) {
    Tree tree;
    if (std::filesystem::exists(std::filesystem::symlink_status(directory))) read_below(directory, "", tree);
    return tree;
}

std::string difference(const Tree& expected, const Tree& found) {
    std::string text;
    int shown = 0;
    auto note = [&](const std::string& line) {
        // Only the first six differences are written. Missing and changed nodes are noted before
        // unexpected ones, so they can crowd those out.
        if (shown++ < 6) text += "\n  " + line;
    };
    for (const auto& [path, node] : expected) {
        auto other = found.find(path);
        if (other == found.end()) {
            note("missing " + path + ": " + describe(node));
        } else if (!(other->second == node)) {
            note(path + ": expected " + describe(node) + ", found " + describe(other->second));
        }
    }
    for (const auto& [path, node] : found) {
        if (expected.count(path) == 0) note("unexpected " + path + ": " + describe(node));
    }
    return text;
}

const char* outcome_name(Outcome outcome) {
    switch (outcome) {
        case Outcome::unpacked:
            return "unpacked";
        case Outcome::refused:
            return "refused";
        case Outcome::through_link:
            return "through a link";
        case Outcome::contradiction:
            return "contradiction";
        case Outcome::system_error:
            return "system error";
    }
    return "?";
}

}  // namespace molvex::fuzz
