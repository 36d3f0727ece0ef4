// Stored references: paths written into documents relative to a base when
// both lie inside an installation, absolute otherwise, so that a whole
// installation can be moved.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vornak {

inline constexpr std::string_view SCOPE_RELATIVE = "relative";
inline constexpr std::string_view SCOPE_EXTERNAL = "external";
inline constexpr std::string_view PROFILE_DIR_PREFIX = "${profile_dir}";

struct InstallationContext {
    std::filesystem::path root;

    // "relative" when path (and base, when given) lie inside the root.
    std::string scope(const std::filesystem::path& path,
                      const std::optional<std::filesystem::path>& base = std::nullopt) const;
    // The path relative to base with forward slashes, or absolute.
    std::string reference(const std::filesystem::path& path, const std::filesystem::path& base) const;
    // The reference against the profile's directory, prefixed "${profile_dir}/"
    // when relative.
    std::string profile_argument(const std::filesystem::path& path,
                                 const std::filesystem::path& profile) const;
};

// A stored reference as an absolute path with links resolved.
std::filesystem::path resolve_reference(std::string_view reference, const std::filesystem::path& base);

// Every "${profile_dir}" replaced by the profile's absolute directory.
std::string expand_profile_argument(std::string_view argument, const std::filesystem::path& profile);

}  // namespace vornak
