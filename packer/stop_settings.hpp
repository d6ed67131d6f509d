// The stop settings of a packed executable, as molvex-pack reads them from
// its command line and shows them in --list: what a termination request
// that reaches the launcher reaches the main program as, and how long the
// main program is given to end before it is killed. Their record fields and
// values are laid out in payload_symbols.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "listing_format.hpp"
#include "payload_symbols.h"

namespace molvex {

struct StopSettings {
    /// MOLVEX_STOP_SIGINT or MOLVEX_STOP_RECEIVED.
    std::uint32_t signal = MOLVEX_STOP_DEFAULT;
    /// Seconds, or MOLVEX_GRACE_UNLIMITED.
    std::uint32_t grace_seconds = MOLVEX_GRACE_DEFAULT;
};

/// The longest grace period that can be given in seconds: a year. Longer
/// is as good as no limit, which "none" gives.
inline constexpr std::uint32_t GRACE_PERIOD_MAX = 86400U * 365U;
static_assert(GRACE_PERIOD_MAX < MOLVEX_GRACE_UNLIMITED);

/// The names of the stop signal settings, for --stop-signal and --list:
/// those that the listing shows.
inline constexpr std::string_view STOP_SIGINT_NAME = LISTING_STOP_SIGINT;
inline constexpr std::string_view STOP_RECEIVED_NAME = LISTING_STOP_RECEIVED;
/// The grace period without a limit, for --grace-period and --list.
inline constexpr std::string_view GRACE_UNLIMITED_NAME = LISTING_GRACE_UNLIMITED;

/// Reads the value of --stop-signal: "SIGINT" or "INT" in any case, or
/// "received". Fails, with `err` naming what it accepts, on anything else.
bool parse_stop_signal(std::string_view text, std::uint32_t* signal, std::string* err);

/// Reads the value of --grace-period: a decimal number of seconds from 0 to
/// GRACE_PERIOD_MAX, or "none" for MOLVEX_GRACE_UNLIMITED. Fails, with
/// `err` naming what it accepts, on anything else.
bool parse_grace_period(std::string_view text, std::uint32_t* seconds, std::string* err);

/// "SIGINT" or "received"; empty for a value that names neither.
std::string_view stop_signal_name(std::uint32_t signal);

/// The line that --list shows after the mode line (LISTING_STOP), without
/// a newline:
///   # stop signal SIGINT, grace period 5 s
///   # stop signal received, grace period none
std::string stop_settings_line(const StopSettings& stop);

}  // namespace molvex
