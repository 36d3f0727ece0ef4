// The RomFS content of the demo cartridge, written as a directory tree: a
// North American title's layout with menu textures for a few languages, the
// USA message container and a miscellaneous resource.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace vornak::testing {

// The menu languages the demo content holds (menu/{code}/).
inline const std::vector<std::string_view> DEMO_MENU_LANGUAGES = {"en", "fr", "de"};

// Writes the tree into a directory that must not exist yet.
void write_demo_content(const std::filesystem::path& directory);

}  // namespace vornak::testing
