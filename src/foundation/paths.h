// Path helpers shared by every subsystem.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/host.h"

namespace vornak {

// The path named by UTF-8 text. On Windows the text is decoded as UTF-8, not
// in the ANSI code page; on Linux the bytes are the path.
std::filesystem::path path_from_utf8(std::string_view text);

// The path as text for messages and results: UTF-8 on Windows, the path's own
// bytes on Linux (which may not be UTF-8; see require_utf8_path).
std::string path_text(const std::filesystem::path& path);

// Replaces a leading "~" (alone or followed by a separator) with the home
// directory: HOME, or on Linux the user's password entry when HOME is unset
// (USERPROFILE on Windows). On Linux "~name" names the home of user name.
// Fails with ValueError when the home directory is unknown. The environment
// defaults to the running process's.
std::filesystem::path expand_user(const std::filesystem::path& path,
                                  const std::optional<Environment>& environment = std::nullopt);

// Refuses with ValueError "Path is not valid UTF-8: {quoted}" a path that
// cannot be written into a JSON document or message: not valid UTF-8 as
// given, or once resolved through links. The quoted form escapes the bytes
// that are not UTF-8, so the message itself is valid UTF-8.
void require_utf8_path(const std::filesystem::path& path);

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
