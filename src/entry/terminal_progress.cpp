/*
 * Keeps one status line current from a background thread. stage and units store values under the
 * mutex and wake that thread, which draws under the same mutex at each wake-up or timeout, so the
 * elapsed time keeps moving between reports. The destructor joins the thread before clearing the
 * line, so no late draw can bring it back.
 */
#include "entry/terminal_progress.h"

#include <cstdio>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace vornak::entry {

namespace {

constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(250);

void write_all(int descriptor, const std::string& text) {
    std::size_t written = 0;
    // One write may accept only part of the text: if 10 of 30 bytes go out, the next call starts
    // at offset 10.
    while (written < text.size()) {
#ifdef _WIN32
        const int count = _write(descriptor, text.data() + written, static_cast<unsigned>(text.size() - written));
#else
        const ssize_t count = ::write(descriptor, text.data() + written, text.size() - written);
#endif
        if (count <= 0) {
            return;  // a vanished terminal only loses its progress line
        }
        written += static_cast<std::size_t>(count);
    }
}

}  // namespace

std::string progress_line(std::string_view stage, std::size_t done, std::size_t total, double elapsed_seconds) {
    std::string line(stage);
    // With a zero total the count is left out: 3 of 8 gives "name: 3/8 units compiled [1.5 s]", 0
    // of 0 gives "name [1.5 s]".
    if (total > 0) {
        line += ": " + std::to_string(done) + "/" + std::to_string(total) + " units compiled";
    }
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, " [%.1f s]", elapsed_seconds);
    return line + elapsed;
}

bool is_terminal(int descriptor) {
#ifdef _WIN32
    return _isatty(descriptor) != 0;
#else
    return ::isatty(descriptor) == 1;
#endif
}

TerminalProgress::TerminalProgress(int descriptor) : descriptor_(descriptor) {
    ticker_ = std::thread([this] { tick(); });
}

TerminalProgress::~TerminalProgress() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    ticker_.join();
    write_all(descriptor_, "\r\x1b[K");
}

void TerminalProgress::stage(std::string_view name) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stage_ = name;
        // Counts of the former stage would otherwise be drawn beside the new name.
        done_ = 0;
        total_ = 0;
    }
    wake_.notify_all();
}

void TerminalProgress::units(std::size_t done, std::size_t total) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        done_ = done;
        total_ = total;
    }
    wake_.notify_all();
}

// The caller must hold mutex_, since the stage and counts are read here.
void TerminalProgress::draw() {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    write_all(descriptor_, "\r" + progress_line(stage_, done_, total_, elapsed) + "\x1b[K");
}

void TerminalProgress::tick() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        draw();
        // The wait releases the mutex, which lets stage, units and the destructor in; a spurious
        // wake-up costs only an extra redraw.
        wake_.wait_for(lock, REDRAW_INTERVAL);
    }
}

}  // namespace vornak::entry
