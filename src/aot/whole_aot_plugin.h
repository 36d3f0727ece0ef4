// The whole-AOT plugin backend: the translator's C++ generator turns a
// structural program into generated shards, the object cache compiles them
// into a ThinLTO archive, and the plugin wrapper, the archive and the
// whole-AOT support library are linked into the title plugin that the game
// runtime loads. Plugins are content-addressed; with a verified Windows
// sysroot a request cache maps a complete request to a finished plugin.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "aot/compiler_policy.h"
#include "aot/object_cache.h"
#include "foundation/errors.h"
#include "foundation/json.h"

namespace vornak::aot {

inline constexpr const char* WHOLE_AOT_PLUGIN_FORMAT = "velmora_generated_cpp_whole_aot_plugin_v2";
inline constexpr const char* WHOLE_AOT_PLUGIN_BACKEND = "generated_cpp_whole_aot_plugin_v2";
inline constexpr const char* WHOLE_AOT_SHARD_STRATEGY = "affinity";
inline constexpr int DEFAULT_WHOLE_AOT_SHARDS = 256;
inline constexpr int MAX_WHOLE_AOT_SHARDS = 512;
inline constexpr int DEFAULT_WHOLE_AOT_JOBS = 8;
inline constexpr int MAX_WHOLE_AOT_JOBS = 16;

// The backend's refusals; part of the invalid-input family.
class WholeAotPluginError : public ValueError {
public:
    using ValueError::ValueError;
};

struct WholeAotPluginToolchain {
    std::filesystem::path compiler;
    std::filesystem::path archiver;
    std::filesystem::path support_library;
    std::filesystem::path nlohmann_include;  // the directory that holds nlohmann/
    std::string target_triple = "x86_64-pc-windows-msvc";
    std::string profile = "x86_64-windows-thinlto-release-v1";
    std::optional<std::filesystem::path> sysroot;
};

struct WholeAotPluginRequest {
    std::filesystem::path program_path;
    std::filesystem::path selection_path;
    std::filesystem::path code_path;
    std::filesystem::path cache_root;
    WholeAotPluginToolchain toolchain;
    int shard_count = DEFAULT_WHOLE_AOT_SHARDS;
    int jobs = DEFAULT_WHOLE_AOT_JOBS;
    std::optional<WindowsSysroot> sysroot_contract;
    // The distribution that holds the translator, the runtime headers, the
    // wrapper and the builder identity; the running program's when empty.
    std::filesystem::path distribution_root;
    // Runs the wrapper compile, the link and the object cache's compiles.
    CommandRunner runner = run_build_command;
};

// Builds or reuses the plugin. Gives the plugin manifest's keys in order,
// then status, plugin, generated_directory and elapsed_seconds; a reuse adds
// cached_build_objects_compiled, and a request-cache hit early_cache_hit.
ordered_json build_whole_aot_plugin(const WholeAotPluginRequest& request);

}  // namespace vornak::aot
