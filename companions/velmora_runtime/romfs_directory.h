// Just enough of a RomFS reader to list directories: an IVFC image or a bare
// Level-3 image, read from disk without holding it in memory.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velmora {

// The names of the subdirectories of a directory ("menu", "a/b") in the
// image; empty when the directory does not exist. Throws std::runtime_error
// on an image that is not a readable RomFS.
std::vector<std::string> romfs_subdirectories(const std::filesystem::path& image, const std::string& directory);

}  // namespace velmora
