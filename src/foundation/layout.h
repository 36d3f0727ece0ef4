// The three roots every location derives from: distribution (Vornak's own
// read-only data), installation (the package directory) and activation (where
// published and mutable files live).
//
// A packaged build keeps its data in "distribution/" beside the executable;
// the installation root is the executable's directory. A program of the build
// tree without such a folder beside it (a test, a tool) runs from the source
// tree: both roots are then the tree's own "distribution/" folder. Anywhere
// else a missing folder is refused.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "foundation/host.h"

namespace vornak {

// Vornak's own Flatpak application identifier (a build setting).
std::string flatpak_application_id();

struct HostLayout {
    std::filesystem::path package;     // absolute, links resolved
    std::filesystem::path activation;  // absolute activation root
    bool use_file_portal = false;      // true only inside the Flatpak sandbox

    std::filesystem::path data() const { return activation / "data"; }
};

struct Roots {
    std::filesystem::path distribution;
    std::filesystem::path installation;
};

// The roots for an executable at the given path, given the source tree and
// the build tree the program was built from. Refuses (ValueError) an
// executable outside the build tree without "distribution/" beside it.
Roots locate_roots(const std::filesystem::path& executable, const std::filesystem::path& source_tree,
                   const std::filesystem::path& build_tree);

// The roots of the running program.
Roots running_roots();

std::filesystem::path distribution_root();
std::filesystem::path distribution_path(const std::filesystem::path& relative);
std::filesystem::path installation_root();
std::filesystem::path installation_path(const std::filesystem::path& relative);

// The layout of a package directory; environment and system default to the
// running process's.
HostLayout for_package(const std::filesystem::path& package,
                       const std::optional<Environment>& environment = std::nullopt,
                       const std::optional<std::string>& system = std::nullopt);

HostLayout installation_layout();
std::filesystem::path activation_path(const std::filesystem::path& relative);

}  // namespace vornak
