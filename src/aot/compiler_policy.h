// The compiler policy every native build shares: the Clang driver arguments
// per release target, the verified Windows sysroot (a privately acquired
// Visual C++ toolset, Windows SDK and Clang resource directory, indexed byte
// for byte in sysroot.json) and the clean environment a sysroot build runs in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/host.h"

namespace vornak::aot {

inline constexpr const char* SYSROOT_FORMAT = "velmora_windows_sysroot_v1";

struct WindowsSysroot {
    std::filesystem::path root;              // resolved sysroot directory
    std::string sdk_version;
    std::string identity;                    // SHA-256 of the manifest's canonical text
    std::string msvc_compatibility_version;  // "19." + the toolset's minor version

    // The eight compiler arguments that point clang-cl at the sysroot.
    std::vector<std::string> arguments() const;
};

// The leading driver arguments for a release target; an unknown target fails
// as for_target does.
std::vector<std::string> cxx_driver_arguments(std::string_view target);

// The environment without the variables that would steer the compiler away
// from the sysroot (compared upper-cased).
Environment build_environment(const Environment& base = process_environment());

// The environment a tool runs with: the build environment when its argument
// list holds "/vctoolsdir" (a sysroot build), else the base unchanged.
Environment tool_environment(const std::vector<std::string>& command, const Environment& base = process_environment());

// Verifies a sysroot directory byte for byte (ValueError on any difference).
WindowsSysroot load_sysroot(const std::filesystem::path& root);

// The sysroot a Windows build uses, or none for host discovery: the explicit
// root, else a "sysroot" directory beside the resolved compiler; a verified
// contract must name the same root and is returned as it is.
std::optional<WindowsSysroot> compiler_sysroot(const std::filesystem::path& compiler,
                                               const std::optional<std::filesystem::path>& explicit_root = std::nullopt,
                                               const std::optional<WindowsSysroot>& verified = std::nullopt);

}  // namespace vornak::aot
