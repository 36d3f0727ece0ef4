// The compile/link/execute probe: tells whether this machine can build title
// plugins by compiling, linking and running a tiny C++ program against the
// JSON headers, without touching any title.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "aot/compiler_policy.h"
#include "foundation/json.h"
#include "foundation/platform.h"

namespace vornak::aot {

inline constexpr double TOOLCHAIN_PROBE_TIMEOUT_SECONDS = 30.0;
inline constexpr const char* TOOLCHAIN_PROBE_SOURCE = "tools/velmora_release/toolchain_probe.cpp";

struct ToolchainProbeRequest {
    std::filesystem::path compiler;
    std::filesystem::path archiver;
    std::filesystem::path support_library;
    std::filesystem::path nlohmann_include;
    // Used on Windows only; a Linux probe ignores it.
    std::optional<std::filesystem::path> sysroot;
    // Holds the probe source; the running program's when absent.
    std::optional<std::filesystem::path> distribution_root;
    double timeout_seconds = TOOLCHAIN_PROBE_TIMEOUT_SECONDS;
};

// The single compile-and-link command of the probe for a platform: the
// compiler and include directory as resolved, the outputs in `directory`.
std::vector<std::string> toolchain_probe_command(const ReleasePlatform& platform,
                                                 const std::filesystem::path& compiler,
                                                 const std::filesystem::path& nlohmann_include,
                                                 const std::filesystem::path& directory,
                                                 const std::filesystem::path& source,
                                                 const std::optional<WindowsSysroot>& sysroot);

// Compiles, links and runs the probe on the host. Gives status "passed",
// elapsed_seconds, scope, hermetic_environment_verified,
// sysroot_identity and dependency_resolution; fails with a ValueError.
ordered_json probe_toolchain(const ToolchainProbeRequest& request);

}  // namespace vornak::aot
