// What the window works with beyond its widgets: the fixed locations, the
// install worker's executable and the way files are chosen in a sandbox.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "foundation/process.h"

namespace vornak::desktop {

// The file portal picker's call (see portal_picker.h).
using PortalChooser = std::function<std::optional<std::filesystem::path>(
    const std::filesystem::path& helper, const std::string& title, bool directory, const std::string& parent_handle,
    const std::atomic<bool>& closing)>;

// Starts the installed title for a data root without waiting for it.
using TitleLauncher = std::function<Process(const std::filesystem::path& data_root)>;

struct WindowContext {
    std::filesystem::path data_root;          // the GUI data root, fixed for the window's life
    std::filesystem::path package;            // the worker's working directory; holds the portal helper
    std::filesystem::path worker_executable;  // Vornak's own executable
    bool use_file_portal = false;             // true inside the Flatpak sandbox
    PortalChooser choose_through_portal;
    TitleLauncher launch;
};

// The running program's context: the GUI data root, the installation's host
// layout, this executable, the portal picker and the guided launch.
WindowContext running_window_context();

}  // namespace vornak::desktop
