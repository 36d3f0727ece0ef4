// The progress line of a long subcommand, drawn on the error stream when it is
// a terminal: the stage, the units compiled of the stage's total and the time
// since the subcommand began, redrawn in place. Nothing is drawn otherwise,
// and standard output is never touched.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "foundation/build_progress.h"

namespace vornak::entry {

// The text of one progress line (without the terminal's control sequences).
std::string progress_line(std::string_view stage, std::size_t done, std::size_t total, double elapsed_seconds);

// Whether the file descriptor is a terminal.
bool is_terminal(int descriptor);

class TerminalProgress : public BuildProgressListener {
public:
    // Draws on the descriptor while this object lives, and listens to the
    // build's progress; the line is cleared when it ends.
    explicit TerminalProgress(int descriptor);
    ~TerminalProgress() override;
    TerminalProgress(const TerminalProgress&) = delete;
    TerminalProgress& operator=(const TerminalProgress&) = delete;

    void stage(std::string_view name) override;
    void units(std::size_t done, std::size_t total) override;

private:
    void draw();
    void tick();

    int descriptor_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::string stage_ = "starting";
    std::size_t done_ = 0;
    std::size_t total_ = 0;
    std::thread ticker_;
};

}  // namespace vornak::entry
