// The release platforms: every platform-dependent file name, target triple
// and build profile comes from this one table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/json.h"

namespace vornak {

struct ReleasePlatform {
    std::string_view target;           // triple of the host and its native modules
    std::string_view runtime;          // game runtime executable
    std::string_view vornak;           // Vornak's own executable
    std::string_view native_module;    // package-relative precompiled game module
    std::string_view title_module;     // published title plugin
    std::string_view profile;          // native build profile of title modules
    std::string_view compiler;         // C++ compiler driver in the support directory
    std::string_view archiver;         // static-library archiver in the support directory
    std::string_view support_library;  // whole-AOT support library
    std::string_view archive_suffix;   // release package archive suffix

    friend bool operator==(const ReleasePlatform&, const ReleasePlatform&) = default;
};

inline constexpr ReleasePlatform WINDOWS{
    "x86_64-pc-windows-msvc",
    "Velmora.exe",
    "VelmoraVornak.exe",
    "vornak/kelvo_game_module.dll",
    "velmora_title_aot.dll",
    "x86_64-windows-thinlto-release-v1",
    "clang-cl.exe",
    "llvm-lib.exe",
    "velmora_title_whole_aot_support.lib",
    ".zip",
};

inline constexpr ReleasePlatform LINUX{
    "x86_64-unknown-linux-gnu",
    "Velmora",
    "VelmoraVornak",
    "vornak/kelvo_game_module.so",
    "velmora_title_aot.so",
    "x86_64-linux-thinlto-release-v1",
    "clang++",
    "llvm-ar",
    "libvelmora_title_whole_aot_support.a",
    ".tar.gz",
};

// The row of the running host; machine and system default to the host's.
ReleasePlatform host_platform(std::optional<std::string> machine = std::nullopt,
                              std::optional<std::string> system = std::nullopt);

// The row whose target equals the triple exactly.
ReleasePlatform for_target(std::string_view target);

// The row of a catalog's "target", WINDOWS when it has none.
ReleasePlatform catalog_platform(const json& catalog);

bool is_windows(const ReleasePlatform& platform);

}  // namespace vornak
