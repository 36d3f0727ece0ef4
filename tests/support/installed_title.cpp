/*
 * Builds a complete installed title on disk for tests and can then rewrite its metadata into an
 * older layout. Installation is a chain in which each step uses what the one before it left: input
 * files and recipe, verified sources, prepared title directory, packaged module, published
 * runtime. The rewrite edits the resulting JSON files in place, and its order matters because some
 * of them store the size or digest of another.
 */
#include "support/installed_title.h"

#include "content/module_packaging.h"
#include "content/prepared_content.h"
#include "content/recipes.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/installation_context.h"
#include "support/title_files.h"

namespace vornak::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* TRANSLATOR = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A relative reference is resolved against base, so callers pass the directory it was stored
// relative to.
std::string absolute(const json& reference, const fs::path& base) {
    return resolve_reference(reference.get<std::string>(), base).string();
}

}  // namespace

InstalledTitle install_test_title(const fs::path& installation, const fs::path& inputs_directory,
                                  const fs::path& plugin) {
    // The title path starts empty because only prepare_content decides the directory and reports
    // it.
    InstalledTitle installed{installation, installation / "data", {}};
    const TitleFiles files = write_title_files(inputs_directory);
    const json recipe = recipe_for("demo-1.0", files);
    content::HashCache cache(installed.data / "titles" / ".hash-cache.json", false);
    const content::VerifiedSources inputs =
        content::verify_sources(recipe, files.code, files.exheader, files.romfs, cache);
    installed.title = content::prepare_content(recipe, inputs, installed.data / "titles")["directory"].get<std::string>();
    fs::create_directories(installation / "vornak");
    fs::create_directories(installation / "resources");
    const fs::path native = installation / "vornak" / "kelvo_game_module.so";
    // This is plain text standing in for a shared library, so tests can package it but not load
    // it.
    atomic_write_bytes(native, std::string_view("native game module image"));
    // Packaging precedes publication, and both take the title directory prepared above.
    content::package_private_module({installed.title, native, plugin, "x86_64-unknown-linux-gnu", TRANSLATOR,
                                     installed.data / "active-title.json"});
    content::publish_private_runtime({installed.title, plugin, installation / "velmora_title_aot.so",
                                      installation / "Velmora.launch.json", installed.data});
    return installed;
}

void make_legacy(const InstalledTitle& installed) {
    const fs::path& title = installed.title;
    json manifest = load_json_object(title / "process-manifest.json");
    for (const char* field : {"code_bin_path", "exheader_path", "romfs_image_path"}) {
        manifest["source"][field] = absolute(manifest["source"][field], title);
    }
    manifest.erase("source_path_scopes");
    // Has to be written before the index below, which records this file's size and SHA-256.
    // Editing the manifest later would leave both stale.
    atomic_write_json(title / "process-manifest.json", manifest);

    json index = load_json_object(title / "content.vlp");
    // The descriptor is a reference into index, so these edits land in the document that is saved.
    for (auto& [kind, descriptor] : index["inputs"].items()) {
        descriptor["path"] = absolute(descriptor["path"], title);
        descriptor.erase("path_scope");
    }
    index.erase("path_mode");
    index["process_manifest"] = {{"path", (title / "process-manifest.json").string()},
                                 {"bytes", fs::file_size(title / "process-manifest.json")},
                                 {"sha256", sha256_file(title / "process-manifest.json")}};
    atomic_write_json(title / "content.vlp", index);

    const fs::path profile_path = installed.installation / "Velmora.launch.json";
    json profile = load_json_object(profile_path);
    // Arguments are expanded against the profile's own path, not the title directory, and replaced
    // in place.
    for (json& argument : profile["arguments"]) {
        argument = expand_profile_argument(argument.get<std::string>(), profile_path);
    }
    profile.erase("path_scopes");
    atomic_write_json(profile_path, profile);

    json state = load_json_object(title / "vornak-state.json");
    json& runtime = state["runtime"];
    runtime["plugin"] = absolute(runtime["plugin"], title);
    runtime["launch_profile"] = absolute(runtime["launch_profile"], title);
    runtime.erase("plugin_scope");
    runtime.erase("launch_profile_scope");
    // The digest is taken from the rewritten profile, so the profile has to be saved first.
    // Hashing it earlier would record the old contents.
    runtime["launch_profile_sha256"] = sha256_file(profile_path);
    atomic_write_json(title / "vornak-state.json", state);

    const fs::path record_path = installed.data / "active-title.json";
    json record = load_json_object(record_path);
    record["directory"] = title.string();
    // Unlike the scopes above, this one is kept and set to "external", alongside the full title
    // path.
    record["directory_scope"] = "external";
    atomic_write_json(record_path, record);
}

}  // namespace vornak::testing
