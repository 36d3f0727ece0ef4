// The runtime product contract: which game runtime Vornak accepts, how its
// configuration is initialised, and the check of an installed runtime tuple
// before every launch.
#pragma once

#include <filesystem>
#include <optional>

#include "foundation/json.h"
#include "foundation/platform.h"

namespace vornak::install {

inline constexpr const char* PRODUCT_INFO_FORMAT = "velmora_product_info_v1";
inline constexpr const char* RUNTIME_NAME = "kelvo_native_game";
inline constexpr int WHOLE_AOT_PLUGIN_ABI = 2;
inline constexpr const char* LAUNCH_PROFILE_FORMAT = "kelvo_native_game_launch_profile_v1";

// What a product query gives: the runtime's digest and its product object.
struct ProductReceipt {
    std::string runtime_sha256;
    json product;
};

// Runs the product query, or the plugin check when a plugin is given, and
// gives the runtime's digest with its accepted product information.
ProductReceipt query_product(const std::filesystem::path& runtime,
                             const std::optional<std::filesystem::path>& plugin = std::nullopt);

// Refuses product information that is not the playable ABI-v2 runtime with
// NRI, F1 and RerOzavaz support and interpolated graphics defaults.
void validate_product_info(const json& product);

// Writes the runtime's default configuration when the file is absent; an
// existing file is read (it must be an object) and never changed. Tells
// whether it wrote the file.
bool ensure_runtime_config(const std::filesystem::path& config, const json& product);

// Checks the runtime, plugin and launch profile recorded in the runtime
// receipt against the files on disk and this installation, and gives the
// launch profile's resolved path. The host platform may be given for tests.
std::filesystem::path validate_installed_runtime(const std::filesystem::path& runtime,
                                                 const std::filesystem::path& prepared_directory,
                                                 const std::filesystem::path& data_root, const json& receipt,
                                                 const std::optional<ReleasePlatform>& host = std::nullopt);

}  // namespace vornak::install
