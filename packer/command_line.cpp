/*
 * Turns argv into an Options in two passes and builds the --help text, both driven by the OPTIONS
 * table. Parser walks the arguments from left to right and stores raw strings, flags and the mode,
 * without judging values or combinations. Then check looks at the whole set, so the order of
 * options on the command line does not matter to it, and at last runs the table's readers, which
 * turn stored strings into numbers and settings. Each step returns -1 to go on, while zero or more
 * is the exit status to end with.
 */
#include "command_line.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "compressed_format.hpp"
#include "error_text.hpp"
#include "exit_status.hpp"
#include "help_text.hpp"
#include "pack_config.hpp"
#include "reuse_format.hpp"
#include "reuse_settings.hpp"
#include "whole_number.hpp"

namespace fs = std::filesystem;

namespace molvex {

namespace {

// More compression threads than this would only cost memory.
constexpr std::uint64_t MAX_THREADS = 256;

// Where the descriptions of the two lists of --help start.
constexpr std::size_t MODES_COLUMN = 24;
constexpr std::size_t OPTIONS_COLUMN = 16;

// The "{option}" here is filled in by check with the name of the option that was refused.
constexpr std::string_view FOR_EXECUTABLES =
    "{option} applies to making an executable, not to --payload-only, --list, --info, --verify or --extract";

// Returns the exit status, so that a caller can print and leave in one return statement. USAGE
// stands directly before "Try", so it has to end in its own newline.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "molvex-pack: %s\n%sTry 'molvex-pack --help' for more.\n", message.c_str(), USAGE);
    return EXIT_BAD_INPUT;
}

// The upper bound goes to read_whole_number, the lower one is tested here. For a number under min,
// *value already holds that number when false is returned, so callers must not use it then.
bool whole_number_in(const std::string& text, std::uint64_t min, std::uint64_t max, std::uint64_t* value) {
    return read_whole_number(text, max, value) && *value >= min && *value <= max;
}

// The readers of the options' values, in the order of the table.

int read_output(const std::string& value, Options* /*options*/) {
    // With ec the calls below report failure through it instead of throwing; an OUT that does not
    // exist yet is simply no directory.
    std::error_code ec;
    // The slash is tested by itself because "out/" names a directory even where nothing of that
    // name exists.
    if (value.ends_with('/') || fs::is_directory(value, ec)) {
        return usage_error("-o " + quote_path(value) + ": OUT must be a file path, not a directory");
    }
    // Said before anything is read or packed: molvex-pack makes no folders,
    // and every file it writes goes into this one.
    const fs::path output(value);
    // A bare "app.run" has no parent part, so the working directory is looked at instead;
    // "/app.run" gives "/".
    const fs::path folder = output.has_parent_path() ? output.parent_path() : fs::path(".");
    const fs::file_status status = fs::status(folder, ec);
    // This comes before the look at ec, because a missing folder may set ec as well and would then
    // slip past the next test.
    if (status.type() == fs::file_type::not_found) {
        return report(EXIT_BAD_INPUT, "the output folder " + quote_path(folder) + " does not exist");
    }
    // A folder that cannot be examined for some other reason, such as a missing search permission
    // above it, leaves ec set and is let through here.
    if (!ec && !fs::is_directory(status)) {
        return report(EXIT_BAD_INPUT, "the output folder " + quote_path(folder) + " is not a directory");
    }
    // Nothing is written to the options: the path has been in their output slot since Parser
    // stored it.
    return -1;
}

int read_compress(const std::string& value, Options* options) {
    // The default stands when value is empty, which means a bare --compress: Parser refuses
    // "--compress=" with nothing after it.
    std::uint64_t level = COMPRESSION_DEFAULT_LEVEL;
    if (!value.empty() && !whole_number_in(value, COMPRESSION_MIN_LEVEL, COMPRESSION_MAX_LEVEL, &level)) {
        return usage_error("--compress=" + printable(value) + ": LEVEL must be a whole number from " +
                           std::to_string(COMPRESSION_MIN_LEVEL) + " to " +
                           std::to_string(COMPRESSION_MAX_LEVEL));
    }
    options->compression.level = static_cast<int>(level);
    return -1;
}

// Replaces the default thread count that check has put in place. 0 is refused, as is 257, one
// above MAX_THREADS.
int read_threads(const std::string& value, Options* options) {
    std::uint64_t threads = 0;
    if (!whole_number_in(value, 1, MAX_THREADS, &threads)) {
        return usage_error("--threads " + printable(value) + ": N must be a whole number from 1 to " +
                           std::to_string(MAX_THREADS));
    }
    options->compression.threads = static_cast<unsigned>(threads);
    return -1;
}

// The signal goes straight into options->stop. When the option is not given check does not call
// this, and what StopSettings starts with stays.
int read_stop_signal(const std::string& value, Options* options) {
    std::string err;
    if (!parse_stop_signal(value, &options->stop.signal, &err)) return usage_error("--stop-signal " + err);
    return -1;
}

int read_grace_period(const std::string& value, Options* options) {
    std::string err;
    if (!parse_grace_period(value, &options->stop.grace_seconds, &err))
        return usage_error("--grace-period " + err);
    return -1;
}

using enum OptionKind;

// The order of the rows is behaviour, not just layout: with several mistakes on one command line,
// the earliest row decides which message appears within each of check's loops. Fields left out
// take the defaults of OptionSpec. So --payload-only has no operands, and its DIR is an ordinary
// argument that may stand before or after it.
constexpr OptionSpec OPTIONS[] = {
    // The modes; the default one, packing a tree, has no option.
    {.name = "--payload-only",
     .kind = mode,
     .value = "DIR -o FILE",
     .mode = Mode::payload_only,
     .help = "write only the payload that OUT would carry"},
    {.name = "--raw",
     .kind = mode,
     .value = "PAYLOAD -o OUT",
     .mode = Mode::raw,
     .operands = 1,
     .help = "make an executable that carries the bytes of the file\n"
             "PAYLOAD as they are, checked in no way (for testing\n"
             "the launcher with payloads of any shape)"},
    {.name = "--list",
     .kind = mode,
     .value = "FILE",
     .mode = Mode::list,
     .operands = 1,
     .help = "list the entries of a packed executable or of a\n"
             "payload file, in payload order; for an executable,\n"
             "first the header that --info shows"},
    {.name = "--info",
     .kind = mode,
     .value = "FILE",
     .mode = Mode::info,
     .operands = 1,
     .help = "show what a packed executable's record says: the\n"
             "directory it unpacks to, its stop settings, the\n"
             "molvex-pack that made it, where its payload lies and\n"
             "the payload's SHA-256 recorded when it was packed;\n"
             "for a payload file, its size and SHA-256"},
    {.name = "--verify",
     .kind = mode,
     .value = "FILE",
     .mode = Mode::verify,
     .operands = 1,
     .help = "check that a packed executable is whole and as it was\n"
             "packed: its payload's SHA-256 is the one recorded, in\n"
             "reuse mode its entry list matches it, and the rest of\n"
             "the file has the SHA-1 of its build id"},
    {.name = "--extract",
     .kind = mode,
     .value = "FILE DIR",
     .mode = Mode::extract,
     .operands = 2,
     .help = "unpack the payload of a packed executable or of a\n"
             "payload file into DIR as the launcher would, running\n"
             "nothing; DIR is made (mode 0700), or is an empty\n"
             "directory of the user's own that nobody else may\n"
             "write, and not a symbolic link"},

    // The options.
    {.name = "--output",
     .short_name = "-o",
     .kind = value,
     .modes = MAKING_FILES,
     .value = "OUT",
     .slot = &Options::output,
     .elsewhere = "{mode} takes no -o",
     .read = read_output,
     .help = "the output file; it appears only when complete, replacing a\n"
             "file of that name."},
    {.name = "--main",
     .kind = value,
     .modes = PACKING_TREES,
     .value = "REL",
     .slot = &Options::main_name,
     .elsewhere = "{option} needs a DIR to pack",
     .help = "the main program: the regular file REL, a path relative to\n"
             "DIR. Without it, the only owner-executable regular file\n"
             "directly in DIR is the main program."},
    {.name = "--compress",
     .kind = optional_value,
     .modes = MAKING_EXECUTABLES,
     .value = "LEVEL",
     .slot = &Options::compress,
     .elsewhere =
         "{option} applies to making an executable; --payload-only writes the payload uncompressed, as "
         "--list, --info, --verify and --extract read it",
     .read = read_compress,
     .help = "compress the payload with zstd at LEVEL, @LEVEL_MIN@ to @LEVEL_MAX@ (default\n"
             "@LEVEL_DEFAULT@), in blocks of @BLOCK_SIZE@; a block that does not shrink by at\n"
             "least 1/32 is stored as it is. OUT is then smaller, and every\n"
             "start that unpacks (each start in per-run mode, the first in\n"
             "reuse mode) decodes it, which costs less than `zstd -d` of the\n"
             "same data. OUT carries the launcher that holds the decoder."},
    {.name = "--threads",
     .kind = value,
     .modes = MAKING_EXECUTABLES,
     .value = "N",
     .slot = &Options::threads,
     .elsewhere = FOR_EXECUTABLES,
     .needs = "--compress",
     .read = read_threads,
     .help = "compress with N threads (default: one per processor); the\n"
             "output is the same whatever N is."},
    {.name = "--cache",
     .kind = flag,
     .modes = MAKING_EXECUTABLES,
     .flag = &Options::cache,
     .elsewhere = FOR_EXECUTABLES,
     .help = "reuse mode: OUT unpacks into the cache entry\n"
             "TEMPLATE/NAME-KEY once and starts from it every later time;\n"
             "NAME is OUT's file name without its extension unless\n"
             "--cache-name gives it, KEY a hash of the payload, so each\n"
             "new payload gets an entry of its own. A start removes the\n"
             "entries of its NAME with another KEY: older builds."},
    {.name = "--cache-dir",
     .kind = value,
     .modes = MAKING_EXECUTABLES,
     .value = "TEMPLATE",
     .slot = &Options::cache_dir,
     .elsewhere = FOR_EXECUTABLES,
     .needs = "--cache",
     .help = "the folder that holds the cache entries, as a path template\n"
             "(default @CACHE_DEFAULT@); it must expand to an\n"
             "absolute path for a typical user. Old entries are removed\n"
             "from it, so it must be a folder of the cache's own: its\n"
             "last component is a plain name (no variable, not . or ..),\n"
             "and it is neither the folder of {HOME}, {CACHE_DIR}, {TEMP}\n"
             "or {PROGRAM_DIR} nor a system folder such as /tmp; use\n"
             "e.g. {CACHE_DIR}/myapp. Variables: {CACHE_DIR},\n"
             "{HOME}, {TEMP}, {PROGRAM}, {PROGRAM_BASE}, {PROGRAM_DIR};\n"
             "{PID}, {TIME}, {TIME_US} and {RANDOM} differ on every start\n"
             "and draw a warning."},
    {.name = "--cache-name",
     .kind = value,
     .modes = MAKING_EXECUTABLES,
     .value = "NAME",
     .slot = &Options::cache_name,
     .elsewhere = FOR_EXECUTABLES,
     .needs = "--cache",
     .help = "NAME of the cache entries instead of OUT's file name without\n"
             "its extension: at most @NAME_MAX@ bytes, neither . nor .., without\n"
             "'/' or control characters. Give it when two different\n"
             "applications would otherwise share a name, such as\n"
             "vendorA/app.run and vendorB/app.run: each would take the\n"
             "other's entries for older builds of its own and remove them."},
    {.name = "--stop-signal",
     .kind = value,
     .modes = MAKING_EXECUTABLES,
     .value = "SIGINT|received",
     .slot = &Options::stop_signal,
     .elsewhere = FOR_EXECUTABLES,
     .read = read_stop_signal,
     .help = "what a termination request that reaches OUT (SIGTERM,\n"
             "SIGQUIT, or a SIGINT sent with kill) reaches the main program\n"
             "as: SIGINT (the default; also INT, in any case), or\n"
             "\"received\", the signal that arrived."},
    {.name = "--grace-period",
     .kind = value,
     .modes = MAKING_EXECUTABLES,
     .value = "SECONDS|none",
     .slot = &Options::grace_period,
     .elsewhere = FOR_EXECUTABLES,
     .read = read_grace_period,
     .help = "how long the main program is given to end after a\n"
             "termination request before it is killed with SIGKILL:\n"
             "0 to @GRACE_MAX@ seconds (a year; default @GRACE_DEFAULT@), or\n"
             "\"none\" for no limit."},
    {.name = "--help", .short_name = "-h", .kind = help, .help = "show this text"},
    {.name = "--version", .kind = version, .help = "show the version"},
};

// A mode option takes its input, and --extract its DIR too; every option
// that another needs is in the table.
constexpr bool is_consistent(std::span<const OptionSpec> table) {
    for (const OptionSpec& option : table) {
        // Two is the size of the operands array in take_mode, which is indexed without a further
        // check.
        if (option.kind == mode && (option.operands < 0 || option.operands > 2)) return false;
        // take_value goes through slot without testing it, and take does the same with flag, so a
        // row lacking its pointer must not compile.
        if ((option.kind == value || option.kind == optional_value) && !option.slot) return false;
        if (option.kind == flag && !option.flag) return false;
        if (option.needs.empty()) continue;
        bool found = false;
        // check dereferences what option_named finds for needs, so a misspelt name here would
        // become a null pointer there.
        for (const OptionSpec& other : table) found = found || other.name == option.needs;
        if (!found) return false;
    }
    return true;
}
// Evaluated by the compiler, so a row that breaks these rules stops the build instead of failing
// on some command line.
static_assert(is_consistent(OPTIONS));

// The value as messages name it: "SIGINT or received" for "SIGINT|received".
std::string value_in_words(std::string_view value) {
    std::string words;
    for (char c : value) {
        if (c == '|') {
            words += " or ";
        } else {
            words += c;
        }
    }
    return words;
}

// The search goes on behind the inserted value, so a value that contains the placeholder is not
// expanded again and cannot loop. The placeholder must not be empty, since an empty one is found
// at every position and the loop would not end.
void replace_all(std::string* text, std::string_view placeholder, std::string_view value) {
    for (std::size_t at = 0; (at = text->find(placeholder, at)) != std::string::npos; at += value.size()) {
        text->replace(at, placeholder.size(), value);
    }
}

// What an entry of --help's lists starts with: "-o OUT, --output OUT",
// "--compress[=LEVEL]", "--extract FILE DIR".
std::string help_term(const OptionSpec& option) {
    std::string suffix;
    if (option.kind == optional_value) {
        suffix = "[=" + std::string(option.value) + "]";
    } else if (!option.value.empty()) {
        suffix = " " + std::string(option.value);
    }
    std::string term;
    // The suffix is repeated after both names; for --help it is empty, which gives "-h, --help".
    if (!option.short_name.empty()) term = std::string(option.short_name) + suffix + ", ";
    return term + std::string(option.name) + suffix;
}

// An entry of --help's lists: the term, then its description from `column`
// on, beside the term where the term leaves room for it.
std::string help_entry(const OptionSpec& option, std::size_t column) {
    std::string entry = "  " + help_term(option);
    // The 2 keeps at least two spaces between term and description. With column 16, "  --main REL"
    // is 12 long and gets 4 spaces, while "  -o OUT, --output OUT" is 22 long, so its description
    // starts on the next line.
    entry += entry.size() + 2 <= column ? std::string(column - entry.size(), ' ')
                                        : "\n" + std::string(column, ' ');
    // Each line break is followed by the indent, so a help text must not end in one: the closing
    // newline is added below.
    for (char c : option.help) {
        entry += c;
        if (c == '\n') entry.append(column, ' ');
    }
    return entry + "\n";
}

// The option that chose `mode`; the default mode, packing, has none.
std::string_view option_of(Mode mode) {
    for (const OptionSpec& option : OPTIONS) {
        // OptionKind is spelled out because the parameter named mode hides the enumerator that
        // "using enum" brought in.
        if (option.kind == OptionKind::mode && option.mode == mode) return option.name;
    }
    // This does not end up in a message: the one text with "{mode}" is that of --output, shown for
    // modes outside MAKING_FILES, and those all have an option.
    return "";
}

// Whether the command line gave `option` (one that is kept in `options`).
bool is_given(const OptionSpec& option, const Options& options) {
    // An empty string counts as given, which is how a bare --compress is told from none.
    if (option.slot) return (options.*option.slot).has_value();
    if (option.flag) return options.*option.flag;
    // Modes, --help and --version have neither slot nor flag, so check passes over them.
    return false;
}

const OptionSpec* option_named(std::string_view name) {
    for (const OptionSpec& option : OPTIONS) {
        // Without the test for emptiness, an empty name would match the first option that has no
        // short name.
        if (name == option.name || (!option.short_name.empty() && name == option.short_name)) return &option;
    }
    return nullptr;
}

// An option as an argument spells it: the option (none for an unknown one),
// its name as given, and a value that the argument carries.
struct Spelling {
    const OptionSpec* option = nullptr;
    // Like attached, a view into the argument, valid as long as argv is.
    std::string_view name;
    // Absent and empty differ: "--compress" has none, "--compress=" has an empty one, which
    // take_value refuses.
    std::optional<std::string_view> attached;
};

// A long option may carry its value after "=", and one with a short name
// may have it glued on: -oOUT.
Spelling spelling_of(std::string_view arg) {
    // Only the first "=" parts name and value, so "--main=a=b" gives "a=b". Short options are not
    // split: "-o=x" reaches the loop below and means a file named "=x".
    const std::size_t equals = arg.starts_with("--") ? arg.find('=') : std::string_view::npos;
    Spelling spelling{.option = nullptr, .name = arg.substr(0, equals), .attached = std::nullopt};
    if (equals != std::string_view::npos) spelling.attached = arg.substr(equals + 1);
    spelling.option = option_named(spelling.name);
    // Whole names go first. A lone "-o" must be found here, without an attached value, so that
    // take_value fetches the next argument; the loop below would give it an empty one.
    if (spelling.option) return spelling;
    // Only options that must have a value can be glued, so "-hx" stays unknown.
    for (const OptionSpec& candidate : OPTIONS) {
        if (candidate.kind == value && !candidate.short_name.empty() &&
            arg.starts_with(candidate.short_name)) {
            return {&candidate, candidate.short_name, arg.substr(candidate.short_name.size())};
        }
    }
    return spelling;
}

// Reads the arguments into `options` one by one, each option with the
// arguments that it takes after it. Its functions return -1 to go on,
// otherwise the exit status (after --help, --version or a usage error).
class Parser {
public:
    // Skips the program's name, so argc must be at least 1. The arguments are kept as views, so
    // argv has to outlive the parser.
    Parser(int argc, char** argv, Options* options) : args_(argv + 1, argv + argc), options_(options) {}

    int parse() {
        // The index is a member because take_value and take_mode move it over the arguments they
        // use up. For "--main app DIR" it goes from 0 to 1 inside take_value, and the loop then
        // steps to DIR.
        for (i_ = 0; i_ < args_.size(); ++i_) {
            // Zero also ends the parsing, since success after --help is a status like the others.
            if (int status = take(args_[i_]); status >= 0) return status;
        }
        return -1;
    }

private:
    int take(std::string_view arg) {
        // A lone "-" is an input, and so is an empty argument. Once "--" has been seen everything
        // is, a second "--" included.
        if (options_ended_ || arg == "-" || !arg.starts_with("-")) {
            // take_mode fills the same slot, so in "--list a b" the b is refused here.
            if (options_->input) return usage_error("more than one input: '" + std::string(arg) + "'");
            options_->input = std::string(arg);
            return -1;
        }
        if (arg == "--") {
            options_ended_ = true;
            return -1;
        }
        const auto [option, spelled, attached] = spelling_of(arg);
        if (!option) return usage_error("unknown option '" + std::string(arg) + "'");
        // For these kinds a value can only have come from "=", since gluing is limited to options
        // of kind value, so the wording of the message fits.
        if (attached && option->kind != value && option->kind != optional_value) {
            return usage_error(std::string(spelled) + " takes no value after '='");
        }
        switch (option->kind) {
            case value:
            case optional_value:
                return take_value(*option, spelled, attached);
            case flag:
                options_->*option->flag = true;
                return -1;
            case mode:
                return take_mode(*option);
            case help:
                // Printed at once, so arguments after --help are not looked at, while a mistake
                // before it is still reported first.
                std::fputs(help_text().c_str(), stdout);
                return EXIT_OK;
            case version:
                // A string_view need not end in a null byte, so its length is passed as the
                // precision, which printf takes as an int.
                std::printf("molvex-pack %.*s\n", static_cast<int>(pack_config::VERSION.size()),
                            pack_config::VERSION.data());
                return EXIT_OK;
        }
        return -1;
    }

    int take_value(const OptionSpec& option, std::string_view spelled,
                   std::optional<std::string_view> given) {
        std::optional<std::string>& slot = options_->*option.slot;
        const std::string value_name = value_in_words(option.value);
        // Repeating an option is an error even with the same value; neither the first nor the last
        // one wins.
        if (slot) return usage_error(std::string(spelled) + " is given more than once");
        // Such an option does not take the next argument: in "--compress 9" the 9 is read as an
        // input.
        if (option.kind == optional_value) {
            if (given && given->empty()) {
                return usage_error(std::string(spelled) + "= needs " + value_name + ", not an empty value");
            }
            // A bare option is stored as an empty string. That is unambiguous because an empty
            // value after "=" was refused just above.
            slot = std::string(given.value_or(""));
            return -1;
        }
        if (!given) {
            if (i_ + 1 >= args_.size()) return usage_error(std::string(spelled) + " needs " + value_name);
            // Taken as it stands, even if it looks like an option: "-o --list" names a file
            // "--list".
            given = args_[++i_];
        }
        // Catches "--main=" as well as an empty argument of its own.
        if (given->empty()) {
            return usage_error(std::string(spelled) + " needs " + value_name + ", not an empty value");
        }
        slot = std::string(*given);
        return -1;
    }

    int take_mode(const OptionSpec& option) {
        // An input seen earlier clashes only with a mode that takes its own, so "DIR
        // --payload-only" is fine and "FILE --list" is not.
        if (options_->mode_given || (option.operands > 0 && options_->input)) {
            return usage_error(option.operands > 0 ? "choose one mode and one input" : "choose one mode");
        }
        options_->mode = option.mode;
        options_->mode_given = true;
        // Filled in this order: "--extract app.run out" makes app.run the input and out the target
        // directory.
        std::optional<std::string>* operands[] = {&options_->input, &options_->target_dir};
        for (int n = 0; n < option.operands; ++n) {
            if (i_ + 1 >= args_.size()) {
                return usage_error(std::string(option.name) + (option.operands == 1
                                                                   ? " needs a file"
                                                                   : " needs a file and a directory"));
            }
            *operands[n] = std::string(args_[++i_]);
        }
        return -1;
    }

    std::vector<std::string_view> args_;
    // The argument being read, or the last one used up by the option being read.
    std::size_t i_ = 0;
    bool options_ended_ = false;
    // Belongs to the caller; it may be partly filled when parsing ends early.
    Options* options_;
};

// What the mode needs, then what each option given needs, in the order of
// the table: the options it goes with and a mode that it applies to; then
// each value in the same order. Returns
// -1 to go on, otherwise the exit status of a usage error.
int check(Options* options) {
    // A single bit, so that one "&" tells whether the mode is in a set. payload_only is 2 and
    // MAKING_EXECUTABLES is 1 + 4, so --cache with --payload-only gives 0 and is refused below.
    const Modes current = mode_bit(options->mode);
    if (!options->input) return usage_error(current & PACKING_TREES ? "no DIR to pack" : "no input file");
    if ((current & MAKING_FILES) && !options->output) return usage_error("no output: give -o");
    for (const OptionSpec& option : OPTIONS) {
        if (!is_given(option, *options)) continue;
        // Tested before the mode, so "--list FILE --threads 4" is answered with "--threads needs
        // --compress".
        if (!option.needs.empty() && !is_given(*option_named(option.needs), *options)) {
            return usage_error(std::string(option.name) + " needs " + std::string(option.needs));
        }
        if (!(option.modes & current)) {
            std::string message(option.elsewhere);
            replace_all(&message, "{option}", option.name);
            replace_all(&message, "{mode}", option_of(options->mode));
            return usage_error(message);
        }
    }
    // Must come before the readers, since this sets level and threads together and each reader
    // replaces just one of them. "--compress --threads 4" thus ends with the default level and 4
    // threads.
    if (options->compress) options->compression = {COMPRESSION_DEFAULT_LEVEL, default_compression_threads()};
    // A loop of its own, so that no value is judged before all the combinations are accepted.
    // Options without a reader, such as --main and --cache-dir, keep their text unexamined here.
    for (const OptionSpec& option : OPTIONS) {
        if (!option.read || !option.slot || !is_given(option, *options)) continue;
        if (int status = option.read(*(options->*option.slot), options); status >= 0) return status;
    }
    return -1;
}

}  // namespace

// The table is a constant with static lifetime, so the span stays valid for the whole run.
std::span<const OptionSpec> option_table() { return OPTIONS; }

std::string help_text() {
    std::string modes, options;
    for (const OptionSpec& option : OPTIONS) {
        if (option.kind == OptionKind::mode) {
            modes += help_entry(option, MODES_COLUMN);
        } else {
            options += help_entry(option, OPTIONS_COLUMN);
        }
    }
    std::string help = std::string(USAGE) + HELP;
    // The placeholder includes its newline because every entry brings its own, which avoids a
    // blank line after the list. Both lists must go in before the replacements below, since the
    // options' descriptions contain placeholders such as @LEVEL_MIN@ and @NAME_MAX@ themselves.
    replace_all(&help, "@MODES@\n", modes);
    replace_all(&help, "@OPTIONS@\n", options);
    replace_all(&help, "@LIBDIR@", pack_config::LAUNCHER_LIBDIR_NAME);
    replace_all(&help, "@CACHE_DEFAULT@", CACHE_DEFAULT_TEMPLATE);
    replace_all(&help, "@NAME_MAX@", std::to_string(CACHE_NAME_MAX));
    replace_all(&help, "@GRACE_MAX@", std::to_string(GRACE_PERIOD_MAX));
    replace_all(&help, "@GRACE_DEFAULT@", std::to_string(MOLVEX_GRACE_DEFAULT));
    replace_all(&help, "@VERSION@", pack_config::VERSION);
    replace_all(&help, "@RECORD_VERSION@", std::to_string(MOLVEX_RECORD_VERSION));
    replace_all(&help, "@LEVEL_MIN@", std::to_string(COMPRESSION_MIN_LEVEL));
    replace_all(&help, "@LEVEL_MAX@", std::to_string(COMPRESSION_MAX_LEVEL));
    replace_all(&help, "@LEVEL_DEFAULT@", std::to_string(COMPRESSION_DEFAULT_LEVEL));
    // The shift divides by 1048576 and drops any remainder, so a size of 4194304 would read "4
    // MiB".
    replace_all(&help, "@BLOCK_SIZE@", std::to_string(COMPRESSED_BLOCK_SIZE >> 20) + " MiB");
    return help;
}

// Expects freshly made options, since a slot filled beforehand would be taken for an option given
// twice. The values are read for use only if the result is -1; stop and compression may be half
// set otherwise.
int parse_command_line(int argc, char** argv, Options* options) {
    if (int status = Parser(argc, argv, options).parse(); status >= 0) return status;
    return check(options);
}

}  // namespace molvex
