// molvex-bench-tree: writes, deterministically, the application trees that
// the benchmark packs and unpacks.
//
//   molvex-bench-tree delivered MAIN_BINARY OUTDIR
//   molvex-bench-tree small     MAIN_BINARY OUTDIR
//   molvex-bench-tree tiny      MAIN_BINARY OUTDIR
//   molvex-bench-tree many      MAIN_BINARY OUTDIR
//   molvex-bench-tree large     MAIN_BINARY OUTDIR
//
// "delivered" has the shape of the application we ship: 388 regular files
// holding 44,733,351 bytes, the 18,317,465-byte main program first, then
// shared libraries, scripts, message catalogues, encoding tables, images and
// three small text files, with names of 7 to 34 bytes in 14 directories up
// to three levels deep. "small" is one 16 KB executable; "tiny" is a
// scaled-down "delivered" for the quick run of the benchmark. "many" is
// 10,000 small files: the 16 KB main program and 9,999 scripts, message
// catalogues and texts of 100 to 16,000 bytes, 100 to a folder, in 110
// directories two levels deep, where the cost of a file counts more than
// that of its bytes. "large" is 1 GiB for the launcher's peak memory: the
// 16 KB main program and 64 files of 16 MiB in one directory, half of them
// like shared libraries, half like images (which do not compress).
//
// The main program is MAIN_BINARY (a real executable) padded to its size
// with bytes after the end of the ELF file. Every other file's contents
// come from a generator seeded with the file's name, so the bytes do not
// depend on the order of generation or on the machine. After writing, the
// tree on disk is walked and checked against the shape; any mismatch is an
// error.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char MAIN_NAME[] = "program";

enum class Kind { main_program, library, script, catalogue, encoding, image, text };

struct FileSpec {
    std::string name;  // relative to the tree's root
    Kind kind;
    std::uint64_t size;
};

struct Shape {
    std::vector<FileSpec> files;
    // What the written tree must show.
    std::uint64_t total_bytes;
    std::size_t directories;
    std::size_t max_depth;  // directory levels above the deepest file
    std::size_t min_name;
    std::size_t max_name;
};

// splitmix64: small, fast and the same everywhere.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, bound).
    std::uint64_t below(std::uint64_t bound) { return next() % bound; }
    // Log-uniform in [low, high], many small files and a few large ones:
    // an octave above low chosen uniformly, then a point uniformly within
    // it. Integers only, so the sizes are the same with every C library.
    std::uint64_t log_uniform(std::uint64_t low, std::uint64_t high) {
        std::uint64_t octaves = 0;
        while ((low << (octaves + 1)) <= high) ++octaves;
        std::uint64_t from = low << below(octaves + 1);
        std::uint64_t to = std::min(from * 2, high);
        return from + below(to - from + 1);
    }

private:
    std::uint64_t state_;
};

std::uint64_t name_seed(std::string_view name) {
    std::uint64_t hash = 0xCBF29CE484222325ull;  // FNV-1a
    for (char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
    return hash;
}

constexpr const char* WORDS[] = {
    "the",     "value",     "window", "return",   "list",     "string", "format", "option", "error",
    "file",    "set",       "proc",   "if",       "else",     "for",    "each",   "index",  "end",
    "widget",  "command",   "event",  "bind",     "variable", "global", "array",  "dict",   "package",
    "require", "namespace", "export", "import",   "local",    "upvar",  "expr",   "incr",   "append",
    "message", "catalog",   "locale", "encoding", "table",    "font",   "color",  "image",  "button",
    "label",   "entry",     "text",   "canvas",   "menu",     "scroll", "frame",  "grid",   "pack",
    "place",   "focus",     "state",  "normal",   "disabled", "active", "width",  "height", "border",
};
constexpr std::size_t WORD_COUNT = std::size(WORDS);

// Bytes that look like compiled code: a few hundred recurring "instruction"
// patterns, immediates and some zero padding; compresses to about a half.
void code_like(Random& random, std::string* out, std::size_t size) {
    std::uint64_t patterns[256];
    Random pattern_source(0xC0DE);
    for (auto& pattern : patterns) pattern = pattern_source.next();
    while (out->size() < size) {
        std::uint64_t roll = random.below(100);
        if (roll < 70) {
            std::uint64_t pattern = patterns[random.below(64) * random.below(4)];
            std::size_t length = 2 + static_cast<std::size_t>(random.below(6));
            for (std::size_t i = 0; i < length; ++i) out->push_back(static_cast<char>(pattern >> (8 * i)));
        } else if (roll < 95) {
            std::uint64_t value = random.next();
            for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
        } else {
            out->append(static_cast<std::size_t>(random.below(24)), '\0');
        }
    }
    out->resize(size);
}

void library(Random& random, std::string* out, std::size_t size) {
    // An ELF identification and a header-sized block, then code.
    static const unsigned char ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1,    0, 0, 0, 0, 0,
                                          0,    0,   0,   0,   3, 0, 0x3E, 0, 1, 0, 0, 0};
    out->assign(reinterpret_cast<const char*>(ident), sizeof ident);
    out->append(64 - sizeof ident, '\0');
    code_like(random, out, size);
}

void prose(Random& random, std::string* out, std::size_t size, bool code) {
    std::size_t indent = 0;
    while (out->size() < size) {
        if (code) out->append(indent * 4, ' ');
        std::size_t words = 3 + static_cast<std::size_t>(random.below(9));
        for (std::size_t i = 0; i < words; ++i) {
            if (i > 0) out->push_back(' ');
            out->append(WORDS[random.below(WORD_COUNT)]);
        }
        if (code) {
            std::uint64_t roll = random.below(8);
            if (roll == 0) {
                out->append(" {");
                ++indent;
            } else if (roll == 1 && indent > 0) {
                --indent;
                out->append("\n");
                out->append(indent * 4, ' ');
                out->append("}");
            }
        } else {
            out->push_back('.');
        }
        out->push_back('\n');
    }
    out->resize(size);
}

void catalogue(Random& random, std::string* out, std::size_t size) {
    char line[160];
    while (out->size() < size) {
        int length = std::snprintf(line, sizeof line, "msgcat::mcset %c%c \"%s %s\" \"%s %s %s\"\n",
                                   'a' + static_cast<int>(random.below(26)),
                                   'a' + static_cast<int>(random.below(26)), WORDS[random.below(WORD_COUNT)],
                                   WORDS[random.below(WORD_COUNT)], WORDS[random.below(WORD_COUNT)],
                                   WORDS[random.below(WORD_COUNT)], WORDS[random.below(WORD_COUNT)]);
        out->append(line, static_cast<std::size_t>(length));
    }
    out->resize(size);
}

void encoding(Random& random, std::string* out, std::size_t size) {
    // A header, then rows of sixteen 4-digit hexadecimal code points.
    out->append("# Encoding file, single-byte\nS\n003F 0 1\n00\n");
    std::uint64_t base = random.below(0x3000);
    char cell[8];
    for (std::uint64_t i = 0; out->size() < size; ++i) {
        std::uint64_t code = (i % 7 == 0) ? random.below(0x10000) : base + i;
        std::snprintf(cell, sizeof cell, "%04X", static_cast<unsigned>(code & 0xFFFF));
        out->append(cell);
        if (i % 16 == 15) out->push_back('\n');
    }
    out->resize(size);
}

void image(Random& random, std::string* out, std::size_t size) {
    // A PNG signature and chunk header; image data is already compressed,
    // so the rest is random.
    static const unsigned char header[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A,
                                           0,    0,   0,   13,  'I',  'H',  'D',  'R'};
    out->assign(reinterpret_cast<const char*>(header), sizeof header);
    while (out->size() < size) {
        std::uint64_t value = random.next();
        out->append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    out->resize(size);
}

std::string contents(const FileSpec& file) {
    Random random(name_seed(file.name));
    std::string out;
    out.reserve(file.size + 64);
    switch (file.kind) {
        case Kind::library:
            library(random, &out, file.size);
            break;
        case Kind::script:
            prose(random, &out, file.size, true);
            break;
        case Kind::catalogue:
            catalogue(random, &out, file.size);
            break;
        case Kind::encoding:
            encoding(random, &out, file.size);
            break;
        case Kind::image:
            image(random, &out, file.size);
            break;
        case Kind::text:
            prose(random, &out, file.size, false);
            break;
        case Kind::main_program:
            break;  // written from MAIN_BINARY
    }
    return out;
}

// --- The shapes ---------------------------------------------------------

constexpr const char* LIBRARY_NAMES[] = {
    "libz",       "libssl",    "libcrypto", "libffi",    "libsqlite3", "libexpat",    "libbz2",
    "liblzma",    "libpng16",  "libjpeg",   "libtiff",   "libwebp",    "libfreetype", "libharfbuzz",
    "libfontcfg", "libxml2",   "libxslt",   "libyaml",   "libuuid",    "libgmp",      "libmpfr",
    "libreadln",  "libncursw", "libtinfo",  "libgdbm",   "libdb5",     "libicuuc",    "libicui18n",
    "libicudata", "libpcre2",  "libzstd",   "liblz4",    "libcurl",    "libidn2",     "libssh2",
    "libnghttp2", "libpsl",    "libgcc_s",  "libstdcxx", "libgomp",    "libquadm",    "libatomic",
    "libcore",
};
static_assert(std::size(LIBRARY_NAMES) == 43);

constexpr const char* LANGUAGES[] = {"de", "es", "fr", "it", "ja", "ru"};

std::string numbered(const char* stem, std::size_t number, const char* suffix) {
    char text[64];
    std::snprintf(text, sizeof text, "%s%02zu%s", stem, number, suffix);
    return text;
}

// Sizes of one kind, log-uniform in [low, high], each from its own seed.
std::uint64_t size_for(std::string_view name, std::uint64_t low, std::uint64_t high) {
    Random random(name_seed(name) ^ 0x517E);
    return random.log_uniform(low, high);
}

constexpr std::uint64_t DELIVERED_TOTAL = 44'733'351;
constexpr std::uint64_t DELIVERED_MAIN = 18'317'465;

Shape delivered_shape() {
    Shape shape{{}, DELIVERED_TOTAL, 14, 3, 7, 34};
    auto& files = shape.files;
    files.push_back({MAIN_NAME, Kind::main_program, DELIVERED_MAIN});

    // Everything but the libraries first; the libraries take what is left.
    for (std::size_t i = 0; i < 75; ++i) {
        std::string name = i < 55 ? numbered("lib/scripts/module", i, ".lua")
                                  : numbered("lib/scripts/pkg/part", i - 55, ".lua");
        files.push_back({name, Kind::script, size_for(name, 900, 120'000)});
    }
    for (std::size_t i = 0; i < 31; ++i) {
        std::string name = numbered("share/msgs/lang", i, ".msg");
        files.push_back({name, Kind::catalogue, size_for(name, 500, 24'000)});
    }
    for (const char* language : LANGUAGES) {
        for (std::size_t i = 0; i < 19; ++i) {
            std::string name = "share/msgs/" + std::string(language) + numbered("/domain", i, ".msg");
            files.push_back({name, Kind::catalogue, size_for(name, 500, 24'000)});
        }
    }
    for (std::size_t i = 0; i < 80; ++i) {
        std::string name = numbered("share/encoding/cp12", i, ".enc");
        files.push_back({name, Kind::encoding, size_for(name, 1'000, 92'000)});
    }
    for (std::size_t i = 0; i < 41; ++i) {
        std::string name = i < 25 ? numbered("share/images/logo", i, ".png")
                                  : numbered("share/images/icons/arrow-up-", i - 25, ".png");
        files.push_back({name, Kind::image, size_for(name, 200, 64'000)});
    }
    files.push_back({"LICENSE.txt", Kind::text, 11'560});
    files.push_back({"README.txt", Kind::text, 2'431});
    files.push_back({"VERSION.txt", Kind::text, 7});

    std::uint64_t used = 0;
    for (const auto& file : files) used += file.size;
    // The libraries share the rest in proportion to log-uniform weights.
    std::vector<FileSpec> libraries;
    std::uint64_t weight_total = 0;
    for (std::size_t i = 0; i < std::size(LIBRARY_NAMES); ++i) {
        std::string name = "lib/" + std::string(LIBRARY_NAMES[i]) + ".so." + std::to_string(1 + i % 7);
        std::uint64_t weight = size_for(name, 16'000, 3'000'000);
        weight_total += weight;
        libraries.push_back({name, Kind::library, weight});
    }
    std::uint64_t rest = DELIVERED_TOTAL - used;
    std::uint64_t given = 0;
    for (std::size_t i = 0; i < libraries.size(); ++i) {
        auto& library = libraries[i];
        library.size =
            i + 1 < libraries.size()
                ? static_cast<std::uint64_t>(static_cast<long double>(rest) * library.size / weight_total)
                : rest - given;
        given += library.size;
    }
    files.insert(files.begin() + 1, libraries.begin(), libraries.end());
    return shape;
}

Shape small_shape() { return {{{MAIN_NAME, Kind::main_program, 16'384}}, 16'384, 0, 0, 7, 7}; }

Shape tiny_shape() {
    Shape shape{{}, 0, 4, 3, 7, 26};
    auto& files = shape.files;
    files.push_back({MAIN_NAME, Kind::main_program, 65'536});
    files.push_back({"lib/libcore.so.1", Kind::library, 150'000});
    files.push_back({"lib/libz.so.1", Kind::library, 32'768});
    files.push_back({"lib/module00.lua", Kind::script, 32'769});
    files.push_back({"share/msgs/de/domain00.msg", Kind::catalogue, 4'000});
    files.push_back({"share/msgs/lang00.msg", Kind::catalogue, 900});
    files.push_back({"README.txt", Kind::text, 0});
    for (const auto& file : files) shape.total_bytes += file.size;
    return shape;
}

constexpr std::size_t MANY_FOLDERS = 10;  // top level, and below each
constexpr std::size_t MANY_PER_FOLDER = 100;

Shape many_shape() {
    // Names "pkg3/mod7/file042.py": 21 bytes at most, 20 at least.
    Shape shape{{}, 0, MANY_FOLDERS + MANY_FOLDERS * MANY_FOLDERS, 2, 7, 21};
    auto& files = shape.files;
    files.push_back({MAIN_NAME, Kind::main_program, 16'384});
    static constexpr struct {
        const char* suffix;
        Kind kind;
    } KINDS[] = {{".py", Kind::script}, {".msg", Kind::catalogue}, {".txt", Kind::text}};
    char name[64];
    for (std::size_t top = 0; top < MANY_FOLDERS; ++top) {
        for (std::size_t sub = 0; sub < MANY_FOLDERS; ++sub) {
            for (std::size_t i = 0; i < MANY_PER_FOLDER; ++i) {
                // The last folder holds one file fewer: 10,000 with the program.
                if (top + 1 == MANY_FOLDERS && sub + 1 == MANY_FOLDERS && i + 1 == MANY_PER_FOLDER) break;
                const auto& kind = KINDS[(top + sub + i) % std::size(KINDS)];
                std::snprintf(name, sizeof name, "pkg%zu/mod%zu/file%03zu%s", top, sub, i, kind.suffix);
                files.push_back({name, kind.kind, size_for(name, 100, 16'000)});
            }
        }
    }
    for (const auto& file : files) shape.total_bytes += file.size;
    return shape;
}

constexpr std::size_t LARGE_FILES = 64;
constexpr std::uint64_t LARGE_FILE_SIZE = std::uint64_t{16} << 20;

Shape large_shape() {
    // Names "data/lib07.so" and "data/image07.png": 13 and 16 bytes.
    Shape shape{{}, 0, 1, 1, 7, 16};
    auto& files = shape.files;
    files.push_back({MAIN_NAME, Kind::main_program, 16'384});
    char name[64];
    for (std::size_t i = 0; i < LARGE_FILES / 2; ++i) {
        std::snprintf(name, sizeof name, "data/lib%02zu.so", i);
        files.push_back({name, Kind::library, LARGE_FILE_SIZE});
        std::snprintf(name, sizeof name, "data/image%02zu.png", i);
        files.push_back({name, Kind::image, LARGE_FILE_SIZE});
    }
    for (const auto& file : files) shape.total_bytes += file.size;
    return shape;
}

// --- Writing and checking ------------------------------------------------

bool fail(const std::string& message) {
    std::fprintf(stderr, "molvex-bench-tree: %s\n", message.c_str());
    return false;
}

bool write_file(const fs::path& path, const std::string& bytes, fs::perms perms) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail("cannot create " + path.parent_path().string() + ": " + ec.message());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return fail("cannot write " + path.string());
    fs::permissions(path, perms, ec);
    if (ec) return fail("cannot set the mode of " + path.string() + ": " + ec.message());
    return true;
}

bool main_program(const fs::path& binary, std::uint64_t size, std::string* out) {
    std::ifstream in(binary, std::ios::binary);
    if (!in) return fail("cannot read the main program " + binary.string());
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (out->size() > size) {
        return fail("the main program " + binary.string() + " has " + std::to_string(out->size()) +
                    " bytes, more than the " + std::to_string(size) + " it is padded to");
    }
    // Padding after the ELF file: never mapped, only carried.
    Random random(name_seed(MAIN_NAME));
    code_like(random, out, static_cast<std::size_t>(size));
    return true;
}

// Walks the written tree and compares it with the shape.
bool check_tree(const fs::path& root, const Shape& shape) {
    std::size_t files = 0;
    std::size_t directories = 0;
    std::size_t max_depth = 0;
    std::size_t min_name = SIZE_MAX;
    std::size_t max_name = 0;
    std::uint64_t bytes = 0;
    std::size_t executables = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string relative = entry.path().lexically_relative(root).string();
        std::size_t depth = static_cast<std::size_t>(std::count(relative.begin(), relative.end(), '/'));
        if (entry.is_symlink()) return fail("unexpected link " + relative);
        if (entry.is_directory()) {
            ++directories;
            continue;
        }
        ++files;
        bytes += entry.file_size();
        max_depth = std::max(max_depth, depth);
        min_name = std::min(min_name, relative.size());
        max_name = std::max(max_name, relative.size());
        if ((entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none) {
            if (relative != MAIN_NAME) return fail("only the main program may be executable: " + relative);
            ++executables;
        }
    }
    auto expect = [](const char* what, std::uint64_t got, std::uint64_t want) {
        if (got == want) return true;
        return fail(std::string(what) + ": " + std::to_string(got) + " instead of " + std::to_string(want));
    };
    return expect("files", files, shape.files.size()) && expect("data bytes", bytes, shape.total_bytes) &&
           expect("directories", directories, shape.directories) &&
           expect("directory levels", max_depth, shape.max_depth) &&
           expect("shortest name", min_name, shape.min_name) &&
           expect("longest name", max_name, shape.max_name) && expect("executable files", executables, 1) &&
           expect("main program size", fs::file_size(root / MAIN_NAME), shape.files.front().size);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: molvex-bench-tree delivered|small|tiny|many|large MAIN_BINARY OUTDIR\n");
        return 1;
    }
    std::string_view which = argv[1];
    Shape shape;
    if (which == "delivered") {
        shape = delivered_shape();
    } else if (which == "small") {
        shape = small_shape();
    } else if (which == "tiny") {
        shape = tiny_shape();
    } else if (which == "many") {
        shape = many_shape();
    } else if (which == "large") {
        shape = large_shape();
    } else {
        fail("unknown shape '" + std::string(which) + "'");
        return 1;
    }
    fs::path root = argv[3];
    std::error_code ec;
    if (fs::exists(root, ec) || !fs::create_directory(root, ec)) {
        fail("cannot create a fresh " + root.string() + (ec ? ": " + ec.message() : ": it exists"));
        return 1;
    }
    std::set<std::string> seen;
    for (const auto& file : shape.files) {
        if (!seen.insert(file.name).second) {
            fail("name given twice: " + file.name);
            return 1;
        }
        std::string bytes;
        fs::perms perms =
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
        if (file.kind == Kind::main_program) {
            if (!main_program(argv[2], file.size, &bytes)) return 1;
            perms |= fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
        } else {
            bytes = contents(file);
        }
        if (!write_file(root / file.name, bytes, perms)) return 1;
    }
    if (!check_tree(root, shape)) return 1;
    std::printf("%s: %zu files, %llu data bytes, %zu directories\n", root.c_str(), shape.files.size(),
                static_cast<unsigned long long>(shape.total_bytes), shape.directories);
    return 0;
}
