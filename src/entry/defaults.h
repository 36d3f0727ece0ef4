// The default locations that the subcommand line and the guided window share,
// computed from the three roots and the host's release platform.
#pragma once

#include <filesystem>
#include <string_view>

#include "foundation/layout.h"
#include "foundation/platform.h"

namespace vornak::entry {

struct DefaultLocations {
    ReleasePlatform platform;
    std::filesystem::path distribution_root;
    std::filesystem::path installation_root;
    std::filesystem::path activation_root;

    std::filesystem::path recipe_document;           // recipes/kelvo.json or the distribution's
    std::filesystem::path output_root;               // data/titles
    std::filesystem::path translation_cache_root;    // data/translator-cache
    std::filesystem::path include_path;              // vornak/include
    std::filesystem::path active_title_state_path;   // data/active-title.json
    std::filesystem::path runtime_plugin_path;       // the title module name
    std::filesystem::path runtime_launch_profile_path;  // Velmora.launch.json

    // vornak/{name} under the installation root.
    std::filesystem::path support_path(std::string_view name) const;
    // The guided window's data root: the parent of the output root.
    std::filesystem::path data_root() const;
};

// The defaults for given roots and platform.
DefaultLocations default_locations(const Roots& roots, const std::filesystem::path& activation_root,
                                   const ReleasePlatform& platform);

// The defaults of the running program. Fails with the platform messages on a
// host or sandbox that cannot run this release.
DefaultLocations default_locations();

}  // namespace vornak::entry
