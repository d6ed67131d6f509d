// An independent reading of the payload format and of what unpacking it
// must leave on disk, for the extraction fuzz targets: the launcher's
// extract_payload and molvex-pack's extract_payload_into are both held
// against it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace molvex::fuzz {

struct ModelEntry {
    std::string name;
    unsigned char flags = 0;
    bool link = false;
    std::string content;  // file data or link target
};

struct PayloadWalk {
    bool header = false;              // the first three bytes are the header
    std::vector<ModelEntry> entries;  // every entry that could be read whole
    // Names read, also that of an entry whose rest could not be read.
    std::vector<std::string> names;
    bool terminated = false;         // the terminator was reached
    std::size_t terminator_end = 0;  // offset just past it
    bool length_field = false;       // after it: the right length field, then the end
};

// Reads `payload` front to back as the format defines it, never past its end.
PayloadWalk walk_payload(std::span<const unsigned char> payload);

// The components of a name that lead somewhere: "" (from "//") and "." are
// dropped, as path resolution drops them.
std::vector<std::string> components(const std::string& name);

// How many ".." components the name has.
std::size_t parent_steps(const std::string& name);

enum class NodeKind { file, executable, link, directory };

struct Node {
    NodeKind kind = NodeKind::directory;
    std::string content;  // file data or link target
    friend bool operator==(const Node&, const Node&) = default;
};

// Relative path ("a/b") to what stands there; directories included.
using Tree = std::map<std::string, Node>;

enum class Outcome {
    unpacked,
    // A name the packer refuses before writing anything: absolute, with a
    // ".." component, ending in no file name, or a link with an empty target.
    refused,
    // An entry leads through a symbolic link an earlier entry made.
    through_link,
    // An entry contradicts an earlier one (a file where a directory must
    // be, a directory where a file or link must go).
    contradiction,
    // A name component longer than the file system allows, or a link with
    // an empty target in the launcher (which refuses nothing up front).
    system_error,
};

struct Prediction {
    Outcome outcome = Outcome::unpacked;
    std::size_t failing_entry = 0;  // the entry that fails, for the sequential outcomes
    // The tree when everything was unpacked; else what stands when the
    // failing entry has been given up, the directories made for it included.
    Tree tree;
};

// What unpacking the entries in order into an empty directory gives. With
// packer_rules, names are first checked all together as molvex-pack does.
Prediction predict(const std::vector<ModelEntry>& entries, bool packer_rules);

// True when a later entry would be written at or through a link that an
// earlier entry made, which the launcher, trusting its payload, follows.
bool writes_through_link(const std::vector<std::string>& names, const std::vector<ModelEntry>& entries);

// The tree below directory as it is on disk (empty when there is no
// directory), links not followed; modes
// other than the expected ones are written into the node's content as a
// mismatch ("mode 0600") so that the comparison shows them.
Tree read_tree(const std::filesystem::path& directory);

// A readable account of the first differences between two trees.
std::string difference(const Tree& expected, const Tree& found);

const char* outcome_name(Outcome outcome);

}  // namespace molvex::fuzz
