/*
 * Checks a package's catalog of precompiled titles, picks the record that matches a recipe and
 * installs that title into a prepared directory. Checks run from broad to narrow: catalog shape,
 * platform, the title's fields against the recipe, then the packaged files. A catalog already
 * loaded is handed down as the optional argument, so selection and installation judge the same
 * document. Activation is one transaction, begun once inputs and assets are ready. A refresh
 * decides under the installation lock, releases it and then takes the ordinary installation path.
 */
#include "install/precompiled_catalog.h"

#include <array>
#include <set>

#include "content/module_packaging.h"
#include "content/prepared_content.h"
#include "content/recipes.h"
#include "foundation/errors.h"
#include "foundation/files.h"
#include "foundation/layout.h"
#include "foundation/paths.h"
#include "foundation/platform.h"
#include "foundation/text.h"
#include "inputs/content_family.h"
#include "inputs/input_adapter.h"
#include "install/activation_transaction.h"
#include "install/runtime_contract.h"

namespace vornak::install {

namespace fs = std::filesystem;

namespace {

constexpr const char* RENDERER_COMPILER_FORMAT = "velmora_renderer_shader_compiler_v1";

// Gives null for an absent key and for a value that is not an object, so lookups can be nested: in
// a title without "inputs", asking for its "code" gives null instead of throwing.
json member(const json& object, const char* key) {
    return object.is_object() ? object.value(key, json()) : json();
}

bool is_lower_hex_digest(const json& value) {
    if (!value.is_string() || value.get_ref<const std::string&>().size() != 64) {
        return false;
    }
    for (const char c : value.get_ref<const std::string&>()) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// The catalog's titles whose recipe is the identifier.
std::vector<json> titles_for(const json& catalog, std::string_view recipe_id) {
    // The records are copies and may outlive the catalog. Indexing "titles" and "recipe" needs
    // both to exist, which load_catalog has proved for the catalogs it returns.
    std::vector<json> found;
    for (const json& title : catalog["titles"]) {
        if (title["recipe"] == recipe_id) {
            found.push_back(title);
        }
    }
    return found;
}

// The binding is optional, so a title without the key passes, but a key that is present must hold
// a full binding: even null is refused. Only the dependencies may be left out, which counts as an
// empty list.
void check_renderer_preparation(const fs::path& package, const json& title) {
    if (!title.contains("renderer_shader_preparation")) {
        return;
    }
    const json& binding = title["renderer_shader_preparation"];
    if (!binding.is_object() || binding.value("format", json()) != RENDERER_COMPILER_FORMAT) {
        throw ValueError("Invalid renderer shader preparation binding");
    }
    const json compiler = binding.value("compiler", json());
    const json dependencies = binding.value("dependencies", json::array());
    if (!compiler.is_object() || !dependencies.is_array()) {
        throw ValueError("Invalid renderer shader compiler artifacts");
    }
    std::vector<json> records = {compiler};
    records.insert(records.end(), dependencies.begin(), dependencies.end());
    // The shape of every record is checked before the first one reaches checked_file, so a
    // malformed last dependency fails before any of these files is examined.
    for (const json& record : records) {
        if (!record.is_object()) {
            throw ValueError("Invalid renderer shader compiler artifact");
        }
    }
    for (const json& record : records) {
        checked_file(package, record);
    }
}

// Whether the prepared inputs are exactly the title's.
bool inputs_match(const content::PreparedVornakContent& prepared, const json& title) {
    // False is not yet a refusal: install_precompiled_title then turns to the content family. The
    // prepared content must hold every listed kind, since at() throws on a missing one.
    for (const std::string_view kind : content::INPUT_KINDS) {
        const json contract = member(member(title, "inputs"), std::string(kind).c_str());
        const content::VerifiedInput& input = prepared.inputs.at(std::string(kind));
        const json digest = member(contract, "sha256");
        // The type test comes first because get would throw on null. Only the recorded digest is
        // lowered; the prepared one must already be in lower case.
        if (!digest.is_string() || ascii_lower(digest.get<std::string>()) != input.sha256 ||
            !json_size_equals(member(contract, "bytes"), input.bytes)) {
            return false;
        }
    }
    return true;
}

}  // namespace

json load_catalog(const fs::path& root) {
    const json catalog = load_json_object(root / PRECOMPILED_CATALOG_PATH);
    if (catalog.value("format", json()) != PRECOMPILED_CATALOG_FORMAT ||
        catalog.value("install_model", json()) != PRECOMPILED_INSTALL_MODEL) {
        throw ValueError("Unsupported precompiled-title catalog");
    }
    const ReleasePlatform platform = catalog_platform(catalog);
    const std::pair<const char*, std::string_view> bindings[] = {{"runtime", platform.runtime},
                                                                 {"native_module", platform.native_module}};
    // Both records must carry exactly the file name of the catalog's platform, so a name with a
    // directory in front of it is refused too.
    for (const auto& [field, name] : bindings) {
        const json record = catalog.value(field, json());
        if (!record.is_object() || record.value("path", json()) != std::string(name)) {
            throw ValueError(std::string("Invalid catalog ") + field + " binding");
        }
    }
    const json titles = catalog.value("titles", json());
    if (!titles.is_array() || titles.empty()) {
        throw ValueError("This release contains no precompiled titles; obtain a complete package");
    }
    std::set<std::string> recipes;
    // insert reports false for a recipe already in the set: with "a", "b", "a" the third title
    // throws. This is why titles_for finds at most one record in a catalog loaded here.
    for (const json& title : titles) {
        const json recipe = member(title, "recipe");
        if (!recipe.is_string() || recipe.get_ref<const std::string&>().empty() ||
            !recipes.insert(recipe.get<std::string>()).second) {
            throw ValueError("Invalid or duplicate precompiled-title revisions");
        }
    }
    return catalog;
}

json validate_title(const fs::path& package, const json& recipe, const std::optional<json>& given) {
    const json catalog = given ? *given : load_catalog(package);
    const ReleasePlatform platform = catalog_platform(catalog);
    const json id = member(recipe, "id");
    const std::vector<json> found = id.is_string() ? titles_for(catalog, id.get<std::string>()) : std::vector<json>{};
    if (found.size() != 1) {
        throw ValueError("No precompiled module for this ROM revision; obtain a compatible release");
    }
    const json& title = found.front();
    const json abi = member(title, "abi_version");
    // JSON numbers compare by value, so 2.0 would equal 2; hence the separate integer test. The
    // target is compared with the catalog's platform, not the host, and select_title adds the host
    // check.
    if (member(title, "inputs") != member(recipe, "inputs") || !is_json_integer(abi) || abi != 2 ||
        member(title, "target") != std::string(platform.target)) {
        throw ValueError("Precompiled title revision/ABI does not match the ROM recipe");
    }
    // Null equals null, so a recipe without an adapter accepts a title without one, while an
    // adapter on one side only is refused. The data compatibility below works the same way.
    if (member(title, "input_adapter") != member(recipe, "input_adapter")) {
        throw ValueError("Precompiled title input adapter differs from the revision recipe");
    }
    if (member(title, "data_compatibility") != member(recipe, "data_compatibility")) {
        throw ValueError("Precompiled title content family differs from the recipe");
    }
    inputs::content_family::expected(recipe, "execution");
    inputs::validate_adapter(package, recipe);
    if (!is_lower_hex_digest(member(title, "translator_identity_sha256"))) {
        throw ValueError("Precompiled title has no valid translator identity");
    }
    // The files come last, so a mismatch in the fields is reported before they are examined. The
    // returned paths are dropped here; install_precompiled_title calls checked_file again to get
    // them.
    checked_file(package, catalog["runtime"]);
    checked_file(package, catalog["native_module"]);
    checked_file(package, member(title, "plugin"));
    check_renderer_preparation(package, title);
    return title;
}

json select_title(const fs::path& package, const json& recipe, const std::optional<json>& given) {
    const json catalog = given ? *given : load_catalog(package);
    const ReleasePlatform platform = catalog_platform(catalog);
    // Asked before validate_title, so a package for another platform is reported as such whatever
    // its title record holds.
    if (platform != host_platform()) {
        throw ValueError("This package targets " + std::string(platform.target) + ", not this host");
    }
    return validate_title(package, recipe, catalog);
}

ordered_json install_precompiled_title(const PrecompiledInstallation& request) {
    const json catalog = load_catalog(request.package);
    const json title = select_title(request.package, request.recipe, catalog);

    const content::PreparedVornakContent prepared =
        content::load_prepared_content(request.prepared_directory, {"code", "exheader", "romfs"},
                                       request.known_digests);
    if (prepared.index.value("recipe", json()) != title["recipe"]) {
        throw ValueError("Prepared title differs from the precompiled revision");
    }
    // Inputs that differ from the title's exact digests and sizes are not turned away at once; the
    // content family check must then return normally for the installation to go on.
    if (!inputs_match(prepared, title)) {
        inputs::content_family::verify(request.recipe,
                                       {prepared.inputs.at("code").path, prepared.inputs.at("exheader").path,
                                        prepared.inputs.at("romfs").path},
                                       "execution");
    }
    const fs::path plugin = checked_file(request.package, title["plugin"]);
    const fs::path native_module = checked_file(request.package, catalog["native_module"]);

    // Calling an empty std::function throws, so a request without progress gets one that does
    // nothing.
    const ProgressCallback progress = request.progress ? request.progress : ProgressCallback([](auto, auto) {});
    // Runs ahead of the transaction, so a throw here ends the installation before anything is
    // activated.
    const TitleAssets assets = request.assets(request.package, request.data_root, request.recipe, title,
                                              prepared.inputs.at("romfs").path, progress);

    const fs::path config = request.data_root / "config";
    // These files are the transaction's scope: a step added below that writes another installed
    // file needs that file listed here too.
    const std::vector<fs::path> targets = {request.runtime_plugin,
                                           request.launch_profile,
                                           request.active_title,
                                           prepared.directory / content::STATE_NAME,
                                           config / "Velmora.json",
                                           config / "rerozavaz_ui.json"};
    ordered_json packaged;
    ordered_json published;
    activation_transaction(resolve_path(request.runtime_plugin).parent_path(), targets, [&] {
        packaged = content::package_private_module({prepared.directory, native_module, plugin,
                                                    title["target"].get<std::string>(),
                                                    title["translator_identity_sha256"].get<std::string>(),
                                                    std::nullopt});
        published = content::publish_private_runtime({prepared.directory, plugin, request.runtime_plugin,
                                                      request.launch_profile, request.data_root, assets.texture_pack,
                                                      request.package, assets.shader_pack, assets.renderer_cache});
        // The active title record goes last, so it is not switched to this title when packaging or
        // publishing throws.
        content::activate_prepared_title(prepared.directory, request.active_title);
    });

    ordered_json result = ordered_json::object();
    result["status"] = "ready";
    result["install_model"] = PRECOMPILED_INSTALL_MODEL;
    result["objects_compiled"] = 0;
    result["renderer_shader_preparation"] =
        assets.renderer_shader_preparation ? ordered_json(*assets.renderer_shader_preparation) : ordered_json();
    result["device_pipeline_preparation"] =
        assets.device_pipeline_preparation ? ordered_json(*assets.device_pipeline_preparation) : ordered_json();
    result["package"] = packaged;
    result["runtime"] = published;
    result["active_title"] = resolve_path(request.active_title).string();
    return result;
}

bool refresh_packaged_runtime(const fs::path& runtime_path, const fs::path& prepared_directory,
                              const fs::path& data_root, std::string_view recipe_id, const fs::path& recipe_document,
                              const AssetPreparation& assets) {
    const fs::path runtime = resolve_path(runtime_path);
    const fs::path package = runtime.parent_path();
    if (!is_file(package / PRECOMPILED_CATALOG_PATH)) {
        return false;
    }
    const HostLayout layout = for_package(package);
    const ReleasePlatform platform = host_platform();
    fs::path profile;
    json recipe;
    {
        // The lock lives until the end of this block, so the journal, receipt and installed files
        // are judged under it and the installation below starts without it. profile and recipe are
        // declared outside to outlive the block.
        CacheLock lock = installation_lock(layout.activation);
        // A journal still present means an activation did not finish, so the installed files may
        // be a mix of old and new.
        if (fs::exists(journal_path(layout.activation))) {
            throw ValueError("An activation was interrupted; run Vornak before updating");
        }
        const content::PreparedVornakContent prepared = content::load_prepared_content(prepared_directory, {});
        const json receipt = member(prepared.state, "runtime");
        if (!receipt.is_object() || receipt.value("status", json()) != "ready") {
            return false;
        }
        const json catalog = load_catalog(package);
        const std::vector<json> found = titles_for(catalog, recipe_id);
        if (found.size() != 1) {
            throw ValueError("The updated package does not support the installed title");
        }
        // There is nothing to do only when both digests agree. A newer runtime with an unchanged
        // plugin, or the reverse, still goes on.
        if (receipt.value("runtime_sha256", json()) == member(catalog["runtime"], "sha256") &&
            receipt.value("plugin_sha256", json()) == member(member(found.front(), "plugin"), "sha256")) {
            return false;
        }
        recipe = content::load_recipe(recipe_document, recipe_id);
        select_title(package, recipe, catalog);
        // The runtime on disk already belongs to the new package, while the installed plugin is
        // still the old one. The copy therefore takes the new runtime digest and keeps the
        // recorded plugin digest; with the old runtime digest, validation would report an identity
        // mismatch. The copy serves this check only and is not stored.
        json updated = receipt;
        updated["runtime_sha256"] = member(catalog["runtime"], "sha256");
        profile = validate_installed_runtime(runtime, prepared.directory, data_root, updated);
    }
    install_precompiled_title({prepared_directory, package, recipe, data_root,
                               layout.activation / std::string(platform.title_module), profile,
                               resolve_path(data_root) / "active-title.json", assets, {}});
    return true;
}

}  // namespace vornak::install
