// The RomFS content of the demo cartridge, written as a directory tree: menu
// textures for a few languages, the menu textures the RerOzavaz texture pack
// replaces, the message container and a miscellaneous resource. The North
// American tree keeps its messages in `us` directories with only the North
// American language slots filled; the European tree is what the regional
// resource adaptation makes of it (`eu` directories, the European slots
// pointing at the same messages), so both hold the same content family.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vornak::testing {

// The menu languages the demo content holds (menu/{code}/).
inline const std::vector<std::string_view> DEMO_MENU_LANGUAGES = {"en", "fr", "de"};

// The menu language folders and textures the RerOzavaz pack replaces.
inline const std::vector<std::string_view> REROZAVAZ_LANGUAGES = {
    "00_JP_JAPANESE", "01_US_ENGLISH", "02_EU_ENGLISH", "03_EU_GERMAN", "04_EU_FRENCH",
    "05_US_FRENCH",   "06_EU_SPANISH", "07_US_SPANISH", "08_EU_ITALIAN"};
inline const std::vector<std::string_view> REROZAVAZ_TEXTURES = {"menu_top_parts00.ctxb", "menu_cursor00.ctxb"};

enum class DemoRegion { usa, eur };

// "usa" or "eur"; anything else is refused.
DemoRegion demo_region(std::string_view name);

// Writes the tree into a directory that must not exist yet.
void write_demo_content(const std::filesystem::path& directory, DemoRegion region = DemoRegion::usa);

// Writes a RerOzavaz 2.1.1 archive for the demo content: a replacement for
// every texture the pack replaces (same header and size, other pixels), the
// two profile atlases and an executable patch the importer must ignore.
void write_demo_rerozavaz_archive(const std::filesystem::path& archive);

}  // namespace vornak::testing
