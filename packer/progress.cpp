/*
 * Keeps one status line on a terminal up to date. The start functions set the label and force a
 * redraw, while advance and tick merely offer one, which redraw drops when it comes too soon.
 * finish erases the line and disables the object for good; the destructor calls it again, which
 * then writes nothing.
 */
#include "progress.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace molvex {

namespace {

void write_text(int fd, const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        // A progress line that cannot be written is not worth a failure.
        if (n <= 0) return;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string byte_count_text(std::uint64_t bytes) {
    static constexpr const char* UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // 1536 is divided once and gives "1.5 KiB". The bound on the unit keeps larger values in TiB,
    // however big the number gets.
    while (value >= 1024 && unit + 1 < std::size(UNITS)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, UNITS[unit]);
    return text;
}

Progress::Progress(int fd) : fd_(fd), enabled_(::isatty(fd) == 1), started_(Clock::now()) {
    step_started_ = started_;
}

Progress::~Progress() { finish(); }

void Progress::start_bytes(std::string label, std::uint64_t total) {
    label_ = std::move(label);
    done_ = 0;
    total_ = total;
    counts_bytes_ = true;
    step_started_ = Clock::now();
    redraw(true);
}

void Progress::start_step(std::string label) {
    label_ = std::move(label);
    // The byte counts stay as they were; text ignores them while this is false.
    counts_bytes_ = false;
    step_started_ = Clock::now();
    redraw(true);
}

void Progress::advance(std::uint64_t count) {
    done_ += count;
    redraw(false);
}

void Progress::tick() { redraw(false); }

void Progress::finish() {
    if (shown_) write_text(fd_, "\r\033[K");
    shown_ = false;
    enabled_ = false;  // one line per run
}

void Progress::redraw(bool force) {
    if (!enabled_) return;
    Clock::time_point now = Clock::now();
    if (now - started_ < SHOW_AFTER) return;
    // Forcing skips only this rate limit, not the terminal test or the initial silence, which runs
    // from construction and not from the start of the step.
    if (shown_ && !force && now - drawn_ < REDRAW_EVERY) return;
    std::string line = text();
    // Set even if the text turns out unchanged, so that the next attempt to build one also waits
    // for REDRAW_EVERY.
    drawn_ = now;
    if (shown_ && line == drawn_text_) return;
    // "\r" returns to the line's start; "\033[K" clears what a longer
    // earlier text left to the right.
    write_text(fd_, "\rmolvex-pack: " + line + "\033[K");
    shown_ = true;
    drawn_text_ = std::move(line);
}

std::string Progress::text() const {
    if (counts_bytes_) {
        std::string line = label_ + ": " + byte_count_text(done_) + " of " + byte_count_text(total_);
        // An empty total has no percentage, as it would divide by zero. 512 of 2048 gives 51200 /
        // 2048, so 25%.
        if (total_ > 0) line += " (" + std::to_string(done_ * 100 / total_) + "%)";
        return line;
    }
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - step_started_).count();
    return label_ + " (" + std::to_string(seconds) + " s)";
}

}  // namespace molvex
