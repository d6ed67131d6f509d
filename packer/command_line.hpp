// molvex-pack's command line: its options, defined once in a table that
// drives the parsing, the checks of what each option may be given with,
// and the lists of modes and options in --help.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "payload_compression.hpp"
#include "stop_settings.hpp"

namespace molvex {

enum class Mode { pack, payload_only, raw, list, info, verify, extract };

/// A set of modes, one bit for each.
using Modes = unsigned;

constexpr Modes mode_bit(Mode mode) { return 1U << static_cast<unsigned>(mode); }

inline constexpr Modes ALL_MODES = (mode_bit(Mode::extract) << 1) - 1;
inline constexpr Modes MAKING_EXECUTABLES = mode_bit(Mode::pack) | mode_bit(Mode::raw);
inline constexpr Modes MAKING_FILES = MAKING_EXECUTABLES | mode_bit(Mode::payload_only);
inline constexpr Modes PACKING_TREES = mode_bit(Mode::pack) | mode_bit(Mode::payload_only);

/// What the command line asks for.
struct Options {
    Mode mode = Mode::pack;
    bool mode_given = false;
    std::optional<std::string> main_name;
    bool cache = false;
    std::optional<std::string> cache_dir;
    std::optional<std::string> cache_name;
    std::optional<std::string> stop_signal;
    std::optional<std::string> grace_period;
    /// --compress, and the LEVEL after its "=" (empty without one).
    std::optional<std::string> compress;
    std::optional<std::string> threads;
    std::optional<std::string> output;
    /// DIR for pack and payload-only, PAYLOAD for raw, FILE for list, info,
    /// verify and extract.
    std::optional<std::string> input;
    /// DIR for extract.
    std::optional<std::string> target_dir;
    /// Read from stop_signal and grace_period.
    StopSettings stop;
    /// Read from compress and threads; level 0 without --compress.
    CompressionSettings compression;
};

/// What an option is followed by.
enum class OptionKind {
    flag,            ///< nothing: --cache
    value,           ///< a value: --main REL, --main=REL; with a short name also -oOUT
    optional_value,  ///< a value only after "=": --compress, --compress=LEVEL
    mode,            ///< chooses `mode`, then takes its `operands` arguments
    help,            ///< prints --help and ends
    version,         ///< prints the version and ends
};

/// One of molvex-pack's options.
struct OptionSpec {
    std::string_view name = {};        ///< "--output"
    std::string_view short_name = {};  ///< "-o", or empty
    OptionKind kind = OptionKind::flag;
    /// The modes that the option applies to.
    Modes modes = ALL_MODES;
    /// What --help shows after the name: the value ("OUT", "SIGINT|received",
    /// where "|" parts the words that messages join with "or"), or for a mode
    /// what it works on ("FILE DIR").
    std::string_view value = {};
    /// Where a value or a flag is kept.
    std::optional<std::string> Options::*slot = nullptr;
    bool Options::*flag = nullptr;
    /// The message for a mode that the option does not apply to, where
    /// "{option}" stands for the option and "{mode}" for the option that
    /// chose the mode.
    std::string_view elsewhere = {};
    /// An option that must be given too.
    std::string_view needs = {};
    /// For a mode option: the mode, and how many arguments follow (the input,
    /// and for --extract the directory).
    Mode mode = Mode::pack;
    int operands = 0;
    /// Reads the value into `options`. Returns -1 to go on, otherwise the exit
    /// status of a usage error.
    int (*read)(const std::string& value, Options* options) = nullptr;
    /// Its description in --help, one line of text after another.
    std::string_view help = {};
};

/// Every option, in the order of --help, which is also the order in which
/// they are checked.
std::span<const OptionSpec> option_table();

/// molvex-pack --help, placeholders filled in.
std::string help_text();

/// Parses the command line into `options`. Returns -1 to go on, otherwise
/// the exit status (after --help, --version or a usage error).
int parse_command_line(int argc, char** argv, Options* options);

}  // namespace molvex
