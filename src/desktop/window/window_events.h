// The queue through which background threads (the installer thread, the
// picker thread) hand events to the window's thread.
#pragma once

#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/json.h"

namespace vornak::desktop {

struct WindowEvent {
    // "stage", "complete" and "error" carry the worker's payload;
    // "selection" carries the chosen path or the picker's failure.
    std::string name;
    ordered_json payload;
    std::optional<std::filesystem::path> path;
    std::optional<std::string> error;
};

class WindowEventQueue {
public:
    void push(WindowEvent event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
    }

    // Every queued event, in order, without waiting.
    std::deque<WindowEvent> take_all() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::deque<WindowEvent> taken;
        taken.swap(events_);
        return taken;
    }

private:
    std::mutex mutex_;
    std::deque<WindowEvent> events_;
};

}  // namespace vornak::desktop
