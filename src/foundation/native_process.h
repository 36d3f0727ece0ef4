// Starting the native programs Vornak drives (the game runtime, renderer
// helpers, the file-portal helper) with an environment that keeps them away
// from the packaged build's private libraries, and describing their exit
// statuses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/host.h"
#include "foundation/process.h"

namespace vornak {

// The facts a child's environment is built from.
struct NativeHost {
    Environment environment;
    std::string system;  // "linux", "windows"
    // The packaged build's private library directory; none when run from the
    // source tree or built without a private library set.
    std::optional<std::filesystem::path> private_libraries;
    // Relative PATH entries are judged against it (Windows).
    std::filesystem::path current_directory;
};

// The running process's facts.
NativeHost running_native_host();

// A copy of the environment fit for a native child.
Environment native_process_environment();
Environment native_process_environment(const NativeHost& host);

// The environment for a renderer helper that the caller has verified.
Environment native_helper_environment(const std::filesystem::path& executable);
Environment native_helper_environment(const std::filesystem::path& executable, const NativeHost& host);

// Starts a native child without waiting; without an environment in the
// options it gets native_process_environment().
Process popen_native(const std::vector<std::string>& command, ProcessOptions options = {});

struct CompletedProcess {
    std::vector<std::string> command;
    std::int64_t exit_status = 0;
    std::string out;  // empty unless captured
    std::string err;
};

// Starts a native child and waits for it. With capture_output both streams
// are captured. If waiting fails (the time-out, an interruption) the child is
// killed and reaped and the failure passes on unchanged.
CompletedProcess run_native(const std::vector<std::string>& command, bool capture_output = false,
                            std::optional<double> timeout_seconds = std::nullopt, ProcessOptions options = {});

// The text for a child's exit status.
std::string describe_exit_status(std::int64_t status);

}  // namespace vornak
