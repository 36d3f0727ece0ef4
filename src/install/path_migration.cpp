/*
 * Rewrites the paths stored in an installation's metadata as references suited to a portable
 * installation. The whole rewrite is the body of one activation_transaction, so a failure at any
 * step puts the metadata files back. The order of writes follows the hashes: the manifest comes
 * before the index that records its digest, and the launch profile before the state whose receipt
 * records the profile's. Files whose content would not change are not written, and the result
 * lists those that were. The finished installation is loaded and validated again before the
 * transaction ends.
 */
#include "install/path_migration.h"

#include <array>
#include <string>
#include <vector>

#include "content/prepared_content.h"
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/files.h"
#include "foundation/installation_context.h"
#include "foundation/paths.h"
#include "foundation/platform.h"
#include "install/activation_transaction.h"
#include "install/runtime_contract.h"

namespace vornak::install {

namespace fs = std::filesystem;

namespace {

// Options whose next argument is a path. The array size must match the list: a spare slot would be
// a null pointer, which is_path_option would compare with a string.
constexpr std::array<const char*, 10> PROFILE_PATH_OPTIONS = {
    "--config",         "--output",           "--save-data",           "--title-plugin",
    "--resource-root",  "--rerozavaz-config", "--a32-process-manifest", "--pica-aot-shader-pack",
    "--renderer-cache-directory", "--rerozavaz-texture-overrides",
};

// The manifest's source field of each required input.
constexpr std::array<std::pair<const char*, const char*>, 3> SOURCE_FIELDS = {{
    {"code", "code_bin_path"},
    {"exheader", "exheader_path"},
    {"romfs", "romfs_image_path"},
}};

// The receipt's optional objects whose path is a reference.
constexpr std::array<const char*, 3> RECEIPT_PATH_OBJECTS = {"rerozavaz_textures", "pica_shader_pack",
                                                             "renderer_cache"};

bool is_path_option(const std::string& argument) {
    for (const char* option : PROFILE_PATH_OPTIONS) {
        if (argument == option) {
            return true;
        }
    }
    return false;
}

// Lives outside the transaction body, so the list of changed files is still there when the result
// is built.
struct Migration {
    fs::path installation;
    InstallationContext context;
    ordered_json changed_files = ordered_json::array();

    // Writes the document when it is missing or its content differs.
    void write_if_changed(const fs::path& file, const json& document) {
        // Parsed JSON is compared, so a file that differs only in whitespace is left as it is.
        if (fs::exists(file) && load_json_object(file) == document) {
            return;
        }
        atomic_write_json(file, document);
        // Recorded after the write, so a file whose write threw is not listed.
        changed_files.push_back(context.reference(file, installation));
    }
};

// The title's required inputs, then its optional ones, with their paths made
// references from the title directory. Gives the kinds that lie outside.
std::vector<std::string> migrate_input_paths(json& index, json& manifest, const fs::path& title,
                                             const InstallationContext& context) {
    std::vector<std::string> external;
    json& source = manifest["source"];
    json scopes = json::object();
    for (const char* group : {"inputs", "optional_inputs"}) {
        if (!index.contains(group) || !index[group].is_object()) {
            continue;
        }
        for (auto& [kind, descriptor] : index[group].items()) {
            if (!descriptor.is_object() || !descriptor.contains("path") || !descriptor["path"].is_string()) {
                continue;
            }
            // Resolved before the descriptor is overwritten, because the manifest check below
            // needs the original location.
            const fs::path resolved = resolve_reference(descriptor["path"].get<std::string>(), title);
            const std::string reference = context.reference(resolved, title);
            const std::string scope = context.scope(resolved, title);
            descriptor["path"] = reference;
            descriptor["path_scope"] = scope;
            if (scope == SCOPE_EXTERNAL) {
                external.push_back(kind);
            }
            // Only required inputs have a matching path in the manifest; optional ones are
            // finished here.
            if (std::string_view(group) != "inputs") {
                continue;
            }
            for (const auto& [required, field] : SOURCE_FIELDS) {
                if (kind != required) {
                    continue;
                }
                // Both sides are resolved before they are compared, so a relative and an absolute
                // spelling of the same file agree. A missing or non-string field counts as a
                // difference. The caller writes nothing until this function returns, so a mismatch
                // leaves the files untouched.
                const json& stored = source.is_object() ? source.value(field, json()) : json();
                if (!stored.is_string() || resolve_reference(stored.get<std::string>(), title) != resolved) {
                    throw ValueError("Manifest input differs from the indexed input: " + kind);
                }
                source[field] = reference;
                scopes[field] = scope;
            }
        }
    }
    // Replaces any earlier scopes as a whole, so entries from a previous migration do not linger.
    manifest["source_path_scopes"] = scopes;
    return external;
}

// Every path option's value rewritten as a profile argument; the scopes of
// the rewritten options.
json migrate_profile(json profile, const fs::path& profile_path, const InstallationContext& context) {
    json& arguments = profile["arguments"];
    json scopes = json::object();
    // Stops one short because an option needs a value after it: with three arguments, i takes 0
    // and 1. Writing i + 1 on the left also avoids the unsigned wrap that size() - 1 would give
    // for an empty list.
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        const std::string option = arguments[i].get<std::string>();
        if (!is_path_option(option)) {
            continue;
        }
        const fs::path value = expand_profile_argument(arguments[i + 1].get<std::string>(), profile_path);
        // A value still relative after expansion depends on the directory the game is started in,
        // so no base can be chosen for it here.
        if (!value.is_absolute()) {
            throw ValueError("Cannot migrate an ambiguous working-directory-relative argument");
        }
        arguments[i + 1] = context.profile_argument(value, profile_path);
        // Keyed by option name, so an option given twice keeps the scope of its last value.
        scopes[option] = context.scope(value, resolve_path(profile_path).parent_path());
    }
    profile["path_scopes"] = scopes;
    return profile;
}

void migrate_receipt(json& receipt, const fs::path& title, const fs::path& profile,
                     const InstallationContext& context) {
    // Needs a string in "plugin"; the caller fills in a default before calling.
    const fs::path plugin = resolve_reference(receipt["plugin"].get<std::string>(), title);
    receipt["plugin"] = context.reference(plugin, title);
    receipt["plugin_scope"] = context.scope(plugin, title);
    receipt["launch_profile"] = context.reference(profile, title);
    receipt["launch_profile_scope"] = context.scope(profile, title);
    for (const char* key : RECEIPT_PATH_OBJECTS) {
        // contains is asked first because operator[] on a missing key would add a null member to
        // the receipt.
        json* object = receipt.contains(key) && receipt[key].is_object() ? &receipt[key] : nullptr;
        if (object != nullptr && object->contains("path") && (*object)["path"].is_string()) {
            (*object)["path"] = context.reference(resolve_reference((*object)["path"].get<std::string>(), title), title);
        }
    }
    // Hashes the file on disk, so the migrated profile must already have been written.
    receipt["launch_profile_sha256"] = sha256_file(profile);
}

}  // namespace

ordered_json migrate_installation(const fs::path& installation_path, const fs::path& prepared_directory,
                                  const fs::path& data_root_path) {
    const fs::path installation = resolve_path(expand_user(installation_path));
    const fs::path title = resolve_path(expand_user(prepared_directory));
    const fs::path data_root = resolve_path(expand_user(data_root_path));
    // Both sides are resolved paths, so links and ".." parts are dealt with before the containment
    // test.
    if (!is_inside(title, installation) || !is_inside(data_root, installation)) {
        throw ValueError("Portable migration requires title and data inside the installation");
    }

    const fs::path profile_path = installation / "Velmora.launch.json";
    const fs::path manifest_path = title / content::PROCESS_MANIFEST_NAME;
    const fs::path state_path = title / content::STATE_NAME;
    const fs::path index_path = title / content::CONTENT_INDEX_NAME;
    const fs::path active_title_path = data_root / "active-title.json";
    // Each file the body writes has to be listed here, since only listed files are backed up and
    // restored. Keep the order too: a pending journal is matched against this list position by
    // position.
    const std::vector<fs::path> targets = {profile_path, manifest_path, state_path, index_path, active_title_path};
    for (const fs::path& target : targets) {
        // The link test covers the file itself; resolving the path also catches a linked parent
        // directory that leads outside.
        if (fs::is_symlink(target) || !is_inside(resolve_path(target), installation)) {
            throw ValueError("Migration metadata must stay inside the installation without symbolic links");
        }
    }

    const ReleasePlatform platform = host_platform();
    const fs::path runtime = installation / std::string(platform.runtime);
    const std::vector<std::string> all_inputs = {"code", "exheader", "romfs"};
    Migration migration{installation, InstallationContext{installation}};
    std::vector<std::string> external_inputs;

    // Exceptions from the body, validation failures included, pass on to the caller after the
    // restore, so the result below is built only on success.
    activation_transaction(installation, targets, [&] {
        const content::PreparedVornakContent prepared = content::load_prepared_content(title, all_inputs);
        json receipt = prepared.state.contains("runtime") && prepared.state["runtime"].is_object()
                           ? prepared.state["runtime"]
                           : json::object();
        const fs::path profile = validate_installed_runtime(runtime, title, data_root, receipt);
        // The transaction backs up and the body rewrites only this profile; a different one in use
        // would keep its old paths.
        if (profile != resolve_path(profile_path)) {
            throw ValueError("Migration requires the installation's own default launch profile");
        }
        // A receipt without a plugin gets the platform's title module in the installation
        // directory. The absolute path is temporary: migrate_receipt turns it into a reference.
        const json& plugin = receipt.value("plugin", json());
        if (!plugin.is_string() || plugin.get_ref<const std::string&>().empty()) {
            receipt["plugin"] = (installation / std::string(platform.title_module)).string();
        }

        json index = prepared.index;
        json manifest = load_json_object(manifest_path);
        external_inputs = migrate_input_paths(index, manifest, title, migration.context);
        migration.write_if_changed(manifest_path, manifest);

        index["path_mode"] = content::PORTABLE_PATH_MODE;
        // Size and digest are read from the manifest on disk, which is why it is written before
        // the index.
        index["process_manifest"] = {{"path", content::PROCESS_MANIFEST_NAME},
                                     {"bytes", fs::file_size(manifest_path)},
                                     {"sha256", sha256_file(manifest_path)}};
        migration.write_if_changed(index_path, index);

        migration.write_if_changed(profile_path, migrate_profile(load_json_object(profile_path), profile,
                                                                 migration.context));

        migrate_receipt(receipt, title, profile, migration.context);
        json state = prepared.state;
        state["runtime"] = receipt;
        migration.write_if_changed(state_path, state);

        // The record is optional, and one that names another title is left alone.
        if (fs::exists(active_title_path)) {
            json record = load_json_object(active_title_path);
            const json& directory = record.value("directory", json());
            if (directory.is_string() &&
                resolve_reference(directory.get<std::string>(), active_title_path.parent_path()) == title) {
                record["directory"] = migration.context.reference(title, active_title_path.parent_path());
                // Needs no lookup, as title and data root were both required to lie inside the
                // installation.
                record["directory_scope"] = SCOPE_RELATIVE;
                migration.write_if_changed(active_title_path, record);
            }
        }

        // Reads back what was written while the journal still exists, so a result that fails
        // validation is undone as well.
        const content::PreparedVornakContent migrated = content::load_prepared_content(title, all_inputs);
        validate_installed_runtime(runtime, title, data_root, migrated.state["runtime"]);
    });

    ordered_json result = ordered_json::object();
    result["status"] = migration.changed_files.empty() ? "unchanged" : "migrated";
    result["changed_files"] = migration.changed_files;
    result["external_inputs"] = external_inputs;
    result["saves_modified"] = false;
    result["title_recompiled"] = false;
    return result;
}

}  // namespace vornak::install
