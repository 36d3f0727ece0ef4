// The package's precompiled title catalog, installation of a precompiled
// title into a prepared title (no compiling), and package refresh after the
// player replaced the package with a newer one.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "content/recipes.h"
#include "foundation/json.h"

namespace vornak::install {

inline constexpr const char* PRECOMPILED_CATALOG_FORMAT = "velmora_precompiled_titles_v1";
inline constexpr const char* PRECOMPILED_INSTALL_MODEL = "precompiled_title_rom_import_v1";
inline constexpr const char* PRECOMPILED_CATALOG_PATH = "recipes/precompiled-titles.json";

// Receives a stage key and a message.
using ProgressCallback = std::function<void(std::string_view stage, std::string_view message)>;

// What the optional renderer and texture assets of a title came to.
struct TitleAssets {
    std::optional<std::filesystem::path> texture_pack;
    std::optional<std::filesystem::path> shader_pack;
    std::filesystem::path renderer_cache;
    std::optional<json> renderer_shader_preparation;
    std::optional<json> device_pipeline_preparation;
};

// Prepares a title's assets from the package, the data root, the recipe, the
// title record and the prepared RomFS: the RerOzavaz texture pack, the shader
// seed, the renderer cache directory with its shader cache and the device
// pipelines, in this order. The asset subsystem supplies it.
using AssetPreparation = std::function<TitleAssets(
    const std::filesystem::path& package, const std::filesystem::path& data_root, const json& recipe,
    const json& title, const std::filesystem::path& romfs, const ProgressCallback& progress)>;

// Reads and checks the catalog of a package directory.
json load_catalog(const std::filesystem::path& root);

// Finds and verifies the catalog's title record for the recipe; the package
// may target another platform.
json validate_title(const std::filesystem::path& package, const json& recipe,
                    const std::optional<json>& catalog = std::nullopt);

// The same for a package that must target this host.
json select_title(const std::filesystem::path& package, const json& recipe,
                  const std::optional<json>& catalog = std::nullopt);

struct PrecompiledInstallation {
    std::filesystem::path prepared_directory;
    std::filesystem::path package;
    json recipe;
    std::filesystem::path data_root;
    std::filesystem::path runtime_plugin;  // its directory is the installation directory
    std::filesystem::path launch_profile;
    std::filesystem::path active_title;
    AssetPreparation assets;
    ProgressCallback progress;
    // Digests the caller took of the prepared inputs this run (see
    // load_prepared_content); none means every input is hashed afresh.
    const content::HashCache* known_digests = nullptr;
};

// Installs the catalog's title into the prepared title and activates it.
ordered_json install_precompiled_title(const PrecompiledInstallation& request);

// Re-publishes an installed title against a newer package; false when there
// was nothing to do.
bool refresh_packaged_runtime(const std::filesystem::path& runtime, const std::filesystem::path& prepared_directory,
                              const std::filesystem::path& data_root, std::string_view recipe_id,
                              const std::filesystem::path& recipe_document, const AssetPreparation& assets);

}  // namespace vornak::install
