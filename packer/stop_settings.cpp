/*
 * Converts the stop signal and grace period between the user's text, their stored numbers and the
 * listing's line. The parsers set the result only on success and the message only on failure, so a
 * caller's default outlives a refused text.
 */
#include "stop_settings.hpp"

#include "error_text.hpp"
#include "whole_number.hpp"

namespace molvex {

bool parse_stop_signal(std::string_view text, std::uint32_t* signal, std::string* err) {
    // A signal's name is accepted as kill(1) takes it: with or without its
    // "SIG", in any case.
    if (same_ignoring_case(text, STOP_SIGINT_NAME) || same_ignoring_case(text, "INT")) {
        *signal = MOLVEX_STOP_SIGINT;
        return true;
    }
    // Unlike the signal's name, this word must match exactly, case included.
    if (text == STOP_RECEIVED_NAME) {
        *signal = MOLVEX_STOP_RECEIVED;
        return true;
    }
    *err = in_quotes(text) + " is neither " + std::string(STOP_SIGINT_NAME) +
           " (the main program gets SIGINT) nor " + std::string(STOP_RECEIVED_NAME) +
           " (it gets the signal that arrived)";
    return false;
}

bool parse_grace_period(std::string_view text, std::uint32_t* seconds, std::string* err) {
    if (text == GRACE_UNLIMITED_NAME) {
        *seconds = MOLVEX_GRACE_UNLIMITED;
        return true;
    }
    const std::string most = std::to_string(GRACE_PERIOD_MAX);
    const std::string unlimited = std::string(GRACE_UNLIMITED_NAME) + " for no limit";
    std::uint64_t value = 0;
    if (!read_whole_number(text, GRACE_PERIOD_MAX, &value)) {
        *err = in_quotes(text) + " is neither a whole number of seconds from 0 to " + most +
               " (a year) nor " + unlimited;
        return false;
    }
    // A number that was read but exceeds the limit gets a message of its own, which points to the
    // unlimited setting. The test also keeps the narrowing below from losing bits.
    if (value > GRACE_PERIOD_MAX) {
        *err = in_quotes(text) + " is more than " + most + " seconds (a year); give " + unlimited;
        return false;
    }
    *seconds = static_cast<std::uint32_t>(value);
    return true;
}

std::string_view stop_signal_name(std::uint32_t signal) {
    switch (signal) {
        case MOLVEX_STOP_SIGINT:
            return STOP_SIGINT_NAME;
        case MOLVEX_STOP_RECEIVED:
            return STOP_RECEIVED_NAME;
        default:
            // An unknown value yields an empty view, so stop_settings_line shows an empty name for
            // it instead of failing.
            return {};
    }
}

std::string stop_settings_line(const StopSettings& stop) {
    const std::string grace =
        stop.grace_seconds == MOLVEX_GRACE_UNLIMITED
            ? std::string(LISTING_GRACE_UNLIMITED)
            : format_text(LISTING_GRACE_SECONDS, static_cast<unsigned>(stop.grace_seconds));
    // The view is copied into a string because c_str needs a terminating zero; the temporary lives
    // until the call has returned.
    return format_line(LISTING_STOP, std::string(stop_signal_name(stop.signal)).c_str(), grace.c_str());
}

}  // namespace molvex
