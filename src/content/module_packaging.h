// Module packaging and runtime publication: a prepared title's game module
// image and title plugin become a content-addressed module container, and the
// plugin, configuration and launch profile are published for the runtime.
// Both record what they did in the prepared title's state file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "foundation/json.h"

namespace vornak::content {

inline constexpr const char* LAUNCH_PROFILE_FORMAT = "kelvo_native_game_launch_profile_v1";
inline constexpr const char* WHOLE_AOT_BACKEND = "generated_cpp_whole_aot_plugin_v2";

struct PackagingRequest {
    std::filesystem::path prepared_directory;
    std::filesystem::path native_image;
    std::optional<std::filesystem::path> title_aot_image;
    std::string target_triple;
    std::string translator_identity;
    // Activates the packaged title through this record when given.
    std::optional<std::filesystem::path> active_title_state;
};

// Packages the module container into modules/ and records it as the title's
// module. Gives status ("packaged" or "reused"), directory, module,
// module_sha256, native_image_sha256, title_aot_image_sha256 and, when
// activated, active_title.
ordered_json package_private_module(const PackagingRequest& request);

struct PublicationRequest {
    std::filesystem::path prepared_directory;
    std::filesystem::path plugin;
    std::filesystem::path runtime_plugin;  // names the installation directory
    std::filesystem::path launch_profile;
    std::filesystem::path data_root;
    std::optional<std::filesystem::path> rerozavaz_textures;
    std::optional<std::filesystem::path> package_root;  // the installation directory when absent
    std::optional<std::filesystem::path> pica_shader_pack;
    std::optional<std::filesystem::path> renderer_cache;
};

// Publishes the plugin, initialises the player's configuration where absent,
// writes the launch profile and records the runtime. Gives status "ready",
// plugin, plugin_sha256, launch_profile and rerozavaz_config.
ordered_json publish_private_runtime(const PublicationRequest& request);

}  // namespace vornak::content
