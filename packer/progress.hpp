// A progress line on standard error for packing that takes a while.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace molvex {

/// Shows what the packer is doing on one line of a terminal, rewritten in
/// place. Quick runs stay silent: nothing appears before SHOW_AFTER has
/// passed since construction. Nor does anything appear when the stream is
/// not a terminal, where a line rewritten with carriage returns would only
/// litter a log.
class Progress {
public:
    static constexpr std::chrono::milliseconds SHOW_AFTER{1000};
    static constexpr std::chrono::milliseconds REDRAW_EVERY{100};

    /// A progress line on `fd` if it is a terminal, else a silent one.
    explicit Progress(int fd);
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    /// Clears the line if one was shown.
    ~Progress();

    /// Starts a step that counts `total` bytes ("writing the payload").
    void start_bytes(std::string label, std::uint64_t total);
    /// Starts a step that has no count; the line shows the seconds spent.
    void start_step(std::string label);
    /// Adds `count` bytes to the current step.
    void advance(std::uint64_t count);
    /// Redraws the line if it is due; for callers that wait.
    void tick();
    /// Clears the line, so that what follows (a message, the prompt) starts
    /// on a clean one; nothing is shown afterwards.
    void finish();

private:
    using Clock = std::chrono::steady_clock;
    void redraw(bool force);
    std::string text() const;

    int fd_;
    bool enabled_;
    bool shown_ = false;
    Clock::time_point started_;
    Clock::time_point step_started_;
    Clock::time_point drawn_;
    std::string drawn_text_;
    std::string label_;
    std::uint64_t done_ = 0;
    std::uint64_t total_ = 0;
    bool counts_bytes_ = false;
};

/// `bytes` in the largest binary unit that keeps it at 1 or more, with one
/// decimal: "512 B", "1.5 KiB", "4.5 GiB".
std::string byte_count_text(std::uint64_t bytes);

}  // namespace molvex
