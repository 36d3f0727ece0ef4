// Path helpers shared by every subsystem.
#pragma once

#include <filesystem>
#include <string>

namespace vornak {

// Replaces a leading "~" (alone or followed by a separator) with the home
// directory.
std::filesystem::path expand_user(const std::filesystem::path& path);

// Absolute, with links resolved as far as the path exists; a missing tail is
// kept as given (normalised lexically).
std::filesystem::path resolve_path(const std::filesystem::path& path);

// Whether path lies inside root, comparing whole components (root itself
// counts as inside). Both are taken as they are; resolve them first. Letter
// case is ignored on Windows.
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& root);

// The path as text with forward slashes.
std::string forward_slash_text(const std::filesystem::path& path);

// Whether the path names a regular file (links followed); never throws.
bool is_file(const std::filesystem::path& path);

// Whether anything exists at the path (links followed); never throws.
bool path_exists(const std::filesystem::path& path);

// A symbolic link, or on Windows a directory junction.
bool is_link_or_junction(const std::filesystem::path& path);

}  // namespace vornak
