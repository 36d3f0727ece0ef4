/*
 * Works out where the program's data, its installation and its mutable files lie. running_roots
 * hands the executable's path and two build settings to locate_roots; the distribution and
 * installation helpers each take one half of the result, and installation_layout derives the
 * activation directory from the installation half. Nothing is cached, so each call examines the
 * file system again and can throw.
 */
#include "foundation/layout.h"

#include "foundation/errors.h"
#include "foundation/paths.h"

#ifndef VORNAK_FLATPAK_APP_ID
#error "VORNAK_FLATPAK_APP_ID is a build setting"
#endif
#ifndef VORNAK_SOURCE_DIR
#error "VORNAK_SOURCE_DIR is a build setting"
#endif
#ifndef VORNAK_BINARY_DIR
#error "VORNAK_BINARY_DIR is a build setting"
#endif

namespace vornak {

namespace fs = std::filesystem;

namespace {

constexpr const char* DATA_FOLDER = "distribution";

}  // namespace

std::string flatpak_application_id() {
    return VORNAK_FLATPAK_APP_ID;
}

Roots locate_roots(const fs::path& executable, const fs::path& source_tree, const fs::path& build_tree) {
    const fs::path directory = executable.parent_path();
    const fs::path beside = directory / DATA_FOLDER;
    std::error_code error;
    // A data folder beside the executable wins, even for a program inside the build tree. A failed
    // look-up counts as no folder instead of throwing.
    if (fs::is_directory(beside, error)) {
        return {resolve_path(beside), resolve_path(directory)};
    }
    // Only the build's own programs (tests, tools) may use the tree they were
    // built from; a copied executable would otherwise read, and write into,
    // the build machine's source tree.
    if (!is_inside(resolve_path(executable), resolve_path(build_tree))) {
        throw ValueError("Vornak's data folder is missing: " + path_text(resolve_path(beside)) +
                         " must lie beside the executable; copy the whole package, not the executable alone");
    }
    // Here the data folder itself serves as both roots, unlike the packaged case, where the
    // installation is the folder above it.
    const fs::path tree = resolve_path(source_tree / DATA_FOLDER);
    return {tree, tree};
}

Roots running_roots() {
    return locate_roots(executable_path(), path_from_utf8(VORNAK_SOURCE_DIR), path_from_utf8(VORNAK_BINARY_DIR));
}

fs::path distribution_root() {
    return running_roots().distribution;
}

fs::path distribution_path(const fs::path& relative) {
    // An absolute argument would replace the root, as the path operator / does, so only relative
    // ones stay below it.
    return distribution_root() / relative;
}

fs::path installation_root() {
    return running_roots().installation;
}

fs::path installation_path(const fs::path& relative) {
    return installation_root() / relative;
}

HostLayout for_package(const fs::path& package, const std::optional<Environment>& environment,
                       const std::optional<std::string>& system) {
    const fs::path resolved = resolve_path(package);
    // The process is asked only when the caller passed no environment. An unset variable then
    // reads as an empty one.
    const Environment values = environment ? *environment : process_environment();
    const auto value_of = [&](const std::string& name) {
        auto found = values.find(name);
        return found == values.end() ? std::string() : found->second;
    };

    // Both conditions must hold, so running inside another application's sandbox counts as an
    // ordinary host, where package and activation are the same directory.
    if ((system ? *system : host_system()) != "linux" || value_of("FLATPAK_ID") != flatpak_application_id()) {
        return {resolved, resolved, false};
    }
    // Inside the sandbox the package directory is read-only: published and
    // mutable files live under the sandbox's data directory.
    const fs::path data_home = value_of("XDG_DATA_HOME");
    // A relative value would make the activation directory depend on the working directory, so it
    // is refused.
    if (data_home.empty() || !data_home.is_absolute()) {
        throw ValueError("Flatpak did not provide an absolute XDG_DATA_HOME");
    }
    const fs::path activation = resolve_path(data_home / "Velmora");
    if (is_inside(activation, resolved)) {
        throw ValueError("Flatpak activation must be outside the read-only package");
    }
    return {resolved, activation, true};
}

HostLayout installation_layout() {
    return for_package(installation_root());
}

fs::path activation_path(const fs::path& relative) {
    return installation_layout().activation / relative;
}

}  // namespace vornak
