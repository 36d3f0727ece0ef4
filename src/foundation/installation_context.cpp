/*
 * Turns paths into references that can be stored, and turns stored ones back into paths. Both
 * sides are resolved before they are compared, so the spelling of a path does not decide whether
 * it counts as inside the root.
 */
#include "foundation/installation_context.h"

#include "foundation/paths.h"

namespace vornak {

namespace fs = std::filesystem;

std::string InstallationContext::scope(const fs::path& path, const std::optional<fs::path>& base) const {
    const fs::path resolved_root = resolve_path(root);
    const bool inside = is_inside(resolve_path(path), resolved_root) &&
                        (!base || is_inside(resolve_path(*base), resolved_root));
    return std::string(inside ? SCOPE_RELATIVE : SCOPE_EXTERNAL);
}

std::string InstallationContext::reference(const fs::path& path, const fs::path& base) const {
    const fs::path resolved = resolve_path(path);
    // Both ends must lie inside the root, since a relative reference across its edge would break
    // when the installation moves. With root /opt/v, path /opt/v/a/x and base /opt/v/b give
    // "../a/x".
    if (scope(resolved, base) == SCOPE_RELATIVE) {
        return forward_slash_text(resolved.lexically_relative(resolve_path(base)));
    }
    return path_text(resolved);
}

std::string InstallationContext::profile_argument(const fs::path& path, const fs::path& profile) const {
    const std::string stored = reference(path, resolve_path(profile).parent_path());
    if (fs::path(stored).is_absolute()) {
        return stored;
    }
    return std::string(PROFILE_DIR_PREFIX) + "/" + stored;
}

fs::path resolve_reference(std::string_view reference, const fs::path& base) {
    const fs::path stored{std::string(reference)};
    return resolve_path(stored.is_absolute() ? stored : base / stored);
}

std::string expand_profile_argument(std::string_view argument, const fs::path& profile) {
    const std::string directory = forward_slash_text(resolve_path(profile).parent_path());
    std::string text(argument);
    // The search resumes behind the inserted text; a directory whose own name contains the
    // placeholder would otherwise be expanded without end.
    for (std::size_t at = text.find(PROFILE_DIR_PREFIX); at != std::string::npos;
         at = text.find(PROFILE_DIR_PREFIX, at + directory.size())) {
        text.replace(at, PROFILE_DIR_PREFIX.size(), directory);
    }
    return text;
}

}  // namespace vornak
