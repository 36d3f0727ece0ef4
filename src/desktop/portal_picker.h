// The file portal picker: inside a sandboxed package the window asks the
// desktop's file portal for a location through the `velmora-file-chooser`
// helper, run as a cancellable child process on the window's picker thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vornak::desktop {

// Runs the helper and gives the chosen path, or none when the user cancelled
// or `closing` became set while the helper was open (the helper is then
// terminated, and killed when it outlives the grace period).
std::optional<std::filesystem::path> choose(const std::filesystem::path& helper, const std::string& title,
                                            bool directory, const std::string& parent_handle,
                                            const std::atomic<bool>& closing);

// The local path named by the helper's standard output: one `file` URI.
std::filesystem::path selected_path(std::string_view helper_output);

}  // namespace vornak::desktop
