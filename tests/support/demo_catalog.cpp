/*
 * Writes a catalog with a single title into a package root, unless one is already there. Sizes and
 * digests are measured from the files on disk, so the runtime, game module and plugin have to be
 * in place first. The title's inputs are copied from the package's list of supported revisions,
 * which ties the catalog to the cartridge that recipe describes.
 */
#include "support/demo_catalog.h"

#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/json.h"

namespace vornak::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* CATALOG = "recipes/precompiled-titles.json";
constexpr const char* RECIPE_ID = "velmora-demo-1.0";
constexpr const char* PLUGIN_PATH = "plugins/velmora-demo-1.0/velmora_title_aot.so";

json file_record(const fs::path& root, const std::string& path) {
    return {{"path", path}, {"bytes", fs::file_size(root / path)}, {"sha256", sha256_file(root / path)}};
}

}  // namespace

void ensure_demo_catalog(const fs::path& root) {
    // A catalog already present is kept as it stands, even if the files it records have changed
    // since.
    if (fs::is_regular_file(root / CATALOG)) {
        return;
    }
    fs::create_directories(root / "resources");
    // Index 0 has to be the demo recipe, since its inputs are published under RECIPE_ID.
    const json recipe =
        load_json_object(root / "distribution" / "tools" / "velmora_release" / "supported_revisions.json")["recipes"][0];
    json title = {{"recipe", RECIPE_ID},
                  {"inputs", recipe["inputs"]},
                  {"abi_version", 2},
                  {"target", "x86_64-unknown-linux-gnu"},
                  {"translator_identity_sha256", std::string(64, 'a')},
                  {"plugin", file_record(root, PLUGIN_PATH)}};
    atomic_write_json(root / CATALOG, {{"format", "velmora_precompiled_titles_v1"},
                                       {"install_model", "precompiled_title_rom_import_v1"},
                                       {"target", "x86_64-unknown-linux-gnu"},
                                       {"runtime", file_record(root, "Velmora")},
                                       {"native_module", file_record(root, "vornak/kelvo_game_module.so")},
                                       {"titles", json::array({title})}});
}

}  // namespace vornak::testing
