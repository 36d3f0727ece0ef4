/*
 * Derives the default paths from the distribution, installation and activation roots. The overload
 * without arguments asks the running program for its platform and roots, checks the roots, and
 * passes them to the overload that fills the struct. That one touches the disk to choose between
 * two candidates for the recipe document and the include directory; it creates nothing.
 */
#include "entry/defaults.h"

#include <system_error>

#include "foundation/paths.h"

namespace vornak::entry {

namespace fs = std::filesystem;

// As with any path join, an absolute name would replace the installation root, so names must be
// relative.
fs::path DefaultLocations::support_path(std::string_view name) const {
    return installation_root / "vornak" / path_from_utf8(name);
}

fs::path DefaultLocations::data_root() const {
    return output_root.parent_path();
}

DefaultLocations default_locations(const Roots& roots, const fs::path& activation_root,
                                   const ReleasePlatform& platform) {
    DefaultLocations defaults;
    defaults.platform = platform;
    defaults.distribution_root = roots.distribution;
    defaults.installation_root = roots.installation;
    defaults.activation_root = activation_root;

    // With an error code, a path that is missing or cannot be examined counts as absent instead of
    // throwing. The fallback is taken without a check that it exists.
    std::error_code error;
    const fs::path installed_recipes = roots.installation / "recipes" / "kelvo.json";
    defaults.recipe_document = fs::is_regular_file(installed_recipes, error)
                                   ? installed_recipes
                                   : roots.distribution / "tools" / "velmora_release" / "supported_revisions.json";

    // The cache and the active title state hang off this resolved path, so all three share one
    // data directory.
    defaults.output_root = resolve_path(activation_root / "data" / "titles");
    defaults.translation_cache_root = defaults.output_root.parent_path() / "translator-cache";
    // The preference is the reverse of the recipe document's: here the distribution wins over the
    // installation.
    const fs::path shipped_include = roots.distribution / "vornak" / "include";
    defaults.include_path = fs::is_directory(shipped_include, error)
                                ? shipped_include
                                : roots.installation / "vornak" / "include";
    defaults.active_title_state_path = defaults.output_root.parent_path() / "active-title.json";
    defaults.runtime_plugin_path = activation_root / path_from_utf8(platform.title_module);
    defaults.runtime_launch_profile_path = activation_root / "Velmora.launch.json";
    return defaults;
}

DefaultLocations default_locations() {
    const ReleasePlatform platform = host_platform();
    const Roots roots = running_roots();
    const fs::path activation = for_package(roots.installation).activation;
    // Every default is derived from these; a root that no result or document
    // could name stops the command line before it starts.
    for (const fs::path& root : {roots.distribution, roots.installation, activation}) {
        require_utf8_path(root);
    }
    return default_locations(roots, activation, platform);
}

}  // namespace vornak::entry
