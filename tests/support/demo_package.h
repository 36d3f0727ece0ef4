// The demo title's release package: what a release ships beside Vornak so
// that the guided installation runs every stage for real. The demo cartridge
// comes in three forms, one per way a revision is recognised:
//   demo/velmora-demo.3ds           the canonical (European) revision, exact match
//   demo/velmora-demo-usa.3ds       a North American revision installed with the
//                                   same title plugin through an input adapter
//   demo/velmora-demo-repacked.3ds  the canonical content in other bytes (another
//                                   ExHeader signature, another RomFS layout),
//                                   recognised through its content family
// and the package holds recipes/kelvo.json (both revisions), the adapter's
// COPY program, rerozavaz211.zip (pinned by the recipes), a ready portable
// shader pack and its pipeline manifest under shaders/, resources/ and
// recipes/precompiled-titles.json measured from the staged files, which also
// names the renderer's pass shader compiler and device pipeline helper
// (staged under renderer/ by their own targets).
#pragma once

#include <filesystem>
#include <string>

namespace vornak::testing {

inline constexpr const char* DEMO_RECIPE_ID = "velmora-demo-1.0";
inline constexpr const char* DEMO_USA_RECIPE_ID = "velmora-demo-1.0-usa";
inline constexpr const char* DEMO_CARTRIDGE = "demo/velmora-demo.3ds";
inline constexpr const char* DEMO_USA_CARTRIDGE = "demo/velmora-demo-usa.3ds";
inline constexpr const char* DEMO_REPACKED_CARTRIDGE = "demo/velmora-demo-repacked.3ds";
inline constexpr const char* DEMO_PLUGIN = "plugins/velmora-demo-1.0/velmora_title_aot.so";
inline constexpr const char* DEMO_USA_CODE_COPIES = "recipes/adapters/velmora-demo-1.0-usa.code-copies.json";
inline constexpr const char* DEMO_REROZAVAZ_URL = "https://rerozavaz.invalid/releases/2.1.1/rerozavaz211.zip";

struct DemoPackageSources {
    std::filesystem::path package;   // the staged package directory
    std::filesystem::path code;      // the demo title's code.bin
    std::filesystem::path exheader;  // and its ExHeader
    std::filesystem::path work;      // scratch directory; the canonical RomFS stays there as romfs.bin
};

// Writes the three cartridges, recipes/kelvo.json, the adapter's COPY
// program, rerozavaz211.zip, the shader pack with its pipeline manifest and
// resources/ into the package.
void write_demo_package(const DemoPackageSources& sources);

// Writes recipes/precompiled-titles.json for the Linux target: the package's
// runtime `Velmora`, its `vornak/kelvo_game_module.so` and, for every recipe
// of recipes/kelvo.json, the demo plugin with the shader pack, the renderer
// shader compiler and the device pipeline helper with its manifest, each with
// its size and digest as the files are now. The translator identity is the SHA-256 of the file given.
void write_demo_catalog(const std::filesystem::path& package, const std::filesystem::path& translator);

// Measures the catalog's file records again after files of the package were
// replaced (a newer runtime or plugin); everything else stays.
void remeasure_demo_catalog(const std::filesystem::path& package);

}  // namespace vornak::testing
