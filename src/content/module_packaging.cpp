/*
 * Carries a prepared title through two stages, each starting from load_prepared_content and ending
 * in write_state. package_private_module has build_vlm make a container, stores it under a name
 * derived from its inputs, and records it under "module". publish_private_runtime copies the
 * plugin into a directory named by its digest, fills in missing configuration, writes a launch
 * profile, and records the result under "runtime". In both, the files are put in place before the
 * state that refers to them, so a failure on the way leaves the previous record standing.
 */
#include "content/module_packaging.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "content/module_container.h"
#include "content/prepared_content.h"
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/files.h"
#include "foundation/installation_context.h"
#include "foundation/layout.h"
#include "foundation/paths.h"
#include "foundation/platform.h"
#include "foundation/text.h"
#include "install/runtime_contract.h"

namespace vornak::content {

namespace fs = std::filesystem;

namespace {

constexpr const char* MODULE_KEY_TAG = "velmora-private-module-v1";

long process_id() {
#ifdef _WIN32
    // The number goes into the temporary file name in publish_plugin, which keeps two processes
    // publishing the same plugin from writing to one file.
    return _getpid();
#else
    return static_cast<long>(getpid());
#endif
}

// The index's regions as [physical base, guest base, bytes] triples.
json physical_memory_regions(const json& regions) {
    // Only the shape is checked here; ranges and overlaps are judged later, when build_vlm reads
    // the triples.
    json triples = json::array();
    for (const json& region : regions) {
        if (!region.is_object()) {
            throw VornakError("content.vlp physical-memory region is malformed");
        }
        if (!region.contains("physical_base") || !region.contains("guest_base") || !region.contains("bytes")) {
            throw VornakError("content.vlp physical-memory region is incomplete");
        }
        // The order of this table is the order of the triple, and build_vlm reads the elements by
        // position.
        const std::array<std::pair<const char*, const char*>, 3> fields = {{
            {"physical_base", "physical base is not an integer"},
            {"guest_base", "guest base is not an integer"},
            {"bytes", "physical region size is not an integer"},
        }};
        json triple = json::array();
        for (const auto& [key, message] : fields) {
            if (!is_json_integer(region[key])) {
                throw VornakError(message);
            }
            triple.push_back(region[key]);
        }
        triples.push_back(std::move(triple));
    }
    return triples;
}

void write_state(const PreparedVornakContent& content, const char* key, json record) {
    // Starts from the state as loaded and replaces one key whole, so what other stages recorded
    // under their own keys is carried over.
    json state = content.state;
    state[key] = std::move(record);
    // A rebuild that changes nothing leaves the state file as it was.
    atomic_write_json_if_changed(content.directory / std::string(STATE_NAME), state);
}

}  // namespace

ordered_json package_private_module(const PackagingRequest& request) {
    const fs::path native_image = resolve_path(expand_user(request.native_image));
    if (!is_file(native_image)) {
        throw VornakError("native module image is invalid: " + native_image.string());
    }
    // Naming "code" makes the loader hash that input again and fill content.inputs, which the
    // at("code") below relies on.
    const PreparedVornakContent content = load_prepared_content(request.prepared_directory, {"code"});
    // A missing key becomes null here, so the type test rejects it along with values of a wrong
    // type. The recipe below is handled the same way.
    const json regions = content.index.value("physical_memory_regions", json());
    if (!regions.is_array()) {
        throw VornakError("content.vlp is missing module identity metadata");
    }
    const json recipe = content.index.value("recipe", json());
    if (!recipe.is_string() || recipe.get_ref<const std::string&>().empty()) {
        throw VornakError("content.vlp recipe is invalid");
    }
    // Whether this file exists is left to build_vlm, whose refusal is translated below.
    const std::optional<fs::path> title_aot_image =
        request.title_aot_image ? std::optional(resolve_path(expand_user(*request.title_aot_image))) : std::nullopt;
    const std::string& source_identity = content.inputs.at("code").sha256;

    VlmContainer container;
    try {
        // The values are matched to the fields of VlmRequest by position, so reordering that
        // struct breaks this call. The last field, runtime_abi, keeps its default.
        container = build_vlm({native_image,
                               title_aot_image,
                               recipe.get<std::string>(),
                               request.target_triple,
                               source_identity,
                               request.translator_identity,
                               {PICA_SERVICE_V1, AUDIO_SERVICE_V1, FILESYSTEM_SERVICE_V1, INPUT_SERVICE_V1},
                               physical_memory_regions(regions)});
    } catch (const ValueError& refusal) {
        throw VornakError(std::string("cannot package private game module: ") + refusal.what());
    }

    // The key names everything the container is built from, so equal inputs
    // find the container already written. The images' digests are the ones
    // the container records, taken of the very bytes it holds.
    const std::string native_digest = container.metadata.at("native_image").at("sha256").get<std::string>();
    const std::optional<std::string> title_aot_digest =
        title_aot_image ? std::optional(container.metadata.at("title_aot_image").at("sha256").get<std::string>())
                        : std::nullopt;
    // build_vlm lowers the identity as well; without the same step here, one identity in two cases
    // would give two cache keys.
    const std::string translator_identity = ascii_lower(request.translator_identity);
    std::string key_text = MODULE_KEY_TAG;
    for (const std::string& part : {request.target_triple, translator_identity, native_digest,
                                    title_aot_digest.value_or("")}) {
        // The separator keeps the parts apart: without it "ab" then "c" and "a" then "bc" would
        // give the same key text. A missing title AOT digest still adds its separator.
        key_text += '\0';
        key_text += part;
    }
    const std::string cache_key = sha256_bytes(key_text);
    // The file name carries the first 32 of the key's 64 hex digits; the whole key goes into the
    // state as cache_key.
    const std::string relative = "modules/" + cache_key.substr(0, 32) + ".vlm";
    const fs::path module_path = content.directory / relative;
    const std::string module_digest = sha256_bytes(container.bytes);

    std::string status = "packaged";
    if (path_exists(module_path)) {
        // Comparing the sizes first avoids hashing a file that cannot match. A file that differs
        // is refused and left in place, not overwritten.
        if (fs::file_size(module_path) != container.bytes.size() || sha256_file(module_path) != module_digest) {
            throw VornakError("existing private module cache entry is corrupted");
        }
        status = "reused";
    } else {
        try {
            atomic_write_bytes(module_path, container.bytes);
        } catch (const std::system_error& failure) {
            throw VornakError(std::string("cannot write private game module: ") + failure.what());
        }
    }

    std::vector<std::int64_t> services{PICA_SERVICE_V1, AUDIO_SERVICE_V1, FILESYSTEM_SERVICE_V1, INPUT_SERVICE_V1};
    // Sorted to match the order build_vlm gives the container's metadata. By value that is input
    // (0x33...), PICA (0x41...), audio (0x49...), file system (0x53...).
    std::sort(services.begin(), services.end());
    write_state(content, "module",
                {{"status", "ready"},
                 {"container", relative},
                 {"bytes", container.bytes.size()},
                 {"sha256", module_digest},
                 {"source_identity_sha256", source_identity},
                 {"translator_identity_sha256", translator_identity},
                 {"native_image_sha256", native_digest},
                 {"title_aot_image_sha256", title_aot_digest ? json(*title_aot_digest) : json(nullptr)},
                 {"cache_key", cache_key},
                 {"target_triple", request.target_triple},
                 {"required_services", services}});

    ordered_json result = ordered_json::object();
    result["status"] = status;
    result["directory"] = content.directory.string();
    result["module"] = module_path.string();
    result["module_sha256"] = module_digest;
    result["native_image_sha256"] = native_digest;
    result["title_aot_image_sha256"] = title_aot_digest ? ordered_json(*title_aot_digest) : ordered_json(nullptr);
    if (request.active_title_state) {
        // Must follow write_state: activation loads the state from disk again and refuses a title
        // whose module is not "ready" there.
        result["active_title"] = activate_prepared_title(content.directory, *request.active_title_state)["active_title"];
    }
    return result;
}

namespace {

// Copies the plugin into its published place unless an equal copy is there;
// the copy becomes visible only once its digest is checked.
void publish_plugin(const fs::path& plugin, const std::string& digest, const fs::path& published) {
    // A file that is present but has another digest falls through and is replaced by the rename
    // below.
    if (is_file(published) && sha256_file(published) == digest) {
        return;
    }
    // The temporary file sits in the same directory as its target, so the rename stays within one
    // file system. That directory must already exist; publish_private_runtime creates it.
    const fs::path temporary =
        published.parent_path() / ("." + published.filename().string() + "." + std::to_string(process_id()) +
                                   ".installing");
    try {
        // Overwriting lets the copy succeed over a leftover from an earlier process that had the
        // same id.
        fs::copy_file(plugin, temporary, fs::copy_options::overwrite_existing);
        fs::last_write_time(temporary, fs::last_write_time(plugin));
        // The digest was taken from the source before the copy began, so this catches a source
        // that changed in between as well as a bad copy.
        if (sha256_file(temporary) != digest) {
            throw VornakError("private whole-AOT plugin copy verification failed");
        }
        fs::rename(temporary, published);
    } catch (...) {
        // The error code keeps a failed removal from throwing in place of the original exception.
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

json load_default_rerozavaz_configuration() {
    try {
        return load_json_object(distribution_path("config/rerozavaz_ui.example.json"));
    } catch (const std::exception& failure) {
        throw VornakError(std::string("default RerOzavaz configuration is invalid: ") + failure.what());
    }
}

}  // namespace

ordered_json publish_private_runtime(const PublicationRequest& request) {
    // No inputs are named, so none is hashed; the process manifest is still verified by the
    // loader.
    const PreparedVornakContent content = load_prepared_content(request.prepared_directory, {});
    const fs::path manifest = resolve_path(content.directory / std::string(PROCESS_MANIFEST_NAME));
    if (!is_file(manifest)) {
        throw VornakError("prepared title process manifest is unavailable");
    }
    const fs::path plugin = resolve_path(expand_user(request.plugin));
    if (!is_file(plugin)) {
        throw VornakError("private whole-AOT plugin is invalid: " + plugin.string());
    }
    const std::string plugin_digest = sha256_file(plugin);

    const ReleasePlatform platform = host_platform();
    // The file name of runtime_plugin is dropped; its parent directory is what counts.
    const fs::path installation = resolve_path(expand_user(request.runtime_plugin)).parent_path();
    const fs::path package = request.package_root ? resolve_path(expand_user(*request.package_root)) : installation;
    // With the digest in the path, a changed plugin gets a new directory and the copy that an
    // older profile names stays untouched.
    const fs::path published = installation / "private-plugins" / plugin_digest / std::string(platform.title_module);
    const fs::path profile = resolve_path(expand_user(request.launch_profile));
    const fs::path data = resolve_path(expand_user(request.data_root));
    const fs::path config = data / "config";
    const fs::path runtime_config = config / "Velmora.json";
    const fs::path rerozavaz_config = config / "rerozavaz_ui.json";
    const fs::path runtime = package / std::string(platform.runtime);

    // Asked before anything is created, so a failure here leaves the disk as it was. The answer
    // supplies the product for the runtime configuration and the runtime digest for the state.
    const install::ProductReceipt product = install::query_product(runtime);

    for (const fs::path& directory : {published.parent_path(), profile.parent_path(), data, config}) {
        fs::create_directories(directory);
    }
    // The player's configuration is read to prove it sound and never rewritten.
    for (const fs::path& existing : {rerozavaz_config, runtime_config}) {
        if (path_exists(existing)) {
            // The parsed value is dropped; the call matters because a file that fails to load
            // stops the publication.
            load_json_object(existing);
        }
    }
    if (!path_exists(rerozavaz_config)) {
        atomic_write_json(rerozavaz_config, load_default_rerozavaz_configuration());
    }
    install::ensure_runtime_config(runtime_config, product.product);
    fs::create_directories(data / "savedata");

    // Both packs are checked before the plugin, profile and state are written, so a missing pack
    // leaves an earlier publication in force.
    if (request.rerozavaz_textures && !is_file(*request.rerozavaz_textures)) {
        throw VornakError("RerOzavaz texture pack is missing before activation");
    }
    if (request.pica_shader_pack && !is_file(*request.pica_shader_pack)) {
        throw VornakError("Prepared PICA shader pack is missing before activation");
    }

    // Path values are written relative to the profile where both lie in the
    // installation, so a moved installation keeps working.
    const InstallationContext context{installation};
    json arguments = json::array();
    json path_scopes = json::object();
    // Adds the option and its value as two neighbouring entries and files the scope under the
    // option's name. A path option added twice would keep only its last scope.
    const auto add_path = [&](const char* option, const fs::path& value) {
        arguments.push_back(option);
        arguments.push_back(context.profile_argument(value, profile));
        path_scopes[option] = context.scope(value, profile.parent_path());
    };
    // For plain values, which get no entry in path_scopes.
    const auto add_value = [&](const char* option, const char* value) {
        arguments.push_back(option);
        arguments.push_back(value);
    };
    add_path("--title-plugin", published);
    add_path("--a32-process-manifest", manifest);
    add_path("--resource-root", package / "resources");
    add_value("--renderer", "nri");
    add_value("--ui-profile", "rerozavaz");
    add_path("--config", runtime_config);
    add_path("--rerozavaz-config", rerozavaz_config);
    add_value("--gameplay-timing", "native30_interpolated");
    add_value("--presentation-rate", "60");
    add_path("--save-data", data / "savedata");
    add_path("--output", data / "runtime-state.json");
    add_value("--width", "1280");
    add_value("--height", "720");
    if (request.rerozavaz_textures) {
        add_path("--rerozavaz-texture-overrides", resolve_path(*request.rerozavaz_textures));
    }
    if (request.pica_shader_pack) {
        add_path("--pica-aot-shader-pack", resolve_path(*request.pica_shader_pack));
    }
    if (request.renderer_cache) {
        add_path("--renderer-cache-directory", resolve_path(*request.renderer_cache));
    }

    // The plugin goes into place before the profile that names it, so the profile does not point
    // at a file still to be copied.
    publish_plugin(plugin, plugin_digest, published);
    // Asked again, now with the published plugin. The result is dropped, but an exception here
    // stops before the profile and the state are written.
    install::query_product(runtime, published);
    atomic_write_json_if_changed(profile,
                                 {{"format", LAUNCH_PROFILE_FORMAT}, {"arguments", arguments}, {"path_scopes", path_scopes}});

    // The state file lies in the prepared directory, so its paths are expressed from there and not
    // from the profile as the arguments are.
    const auto reference = [&](const fs::path& path) { return context.reference(path, content.directory); };
    const auto scope = [&](const fs::path& path) { return context.scope(path, content.directory); };
    // The profile's digest is taken from the file on disk, so this must come after the profile is
    // written.
    json record = {
        {"status", "ready"},
        {"backend", WHOLE_AOT_BACKEND},
        {"target", platform.target},
        {"runtime_sha256", product.runtime_sha256},
        {"plugin", reference(published)},
        {"plugin_scope", scope(published)},
        {"plugin_sha256", plugin_digest},
        {"launch_profile", reference(profile)},
        {"launch_profile_scope", scope(profile)},
        {"launch_profile_sha256", sha256_file(profile)},
        {"ui_profile", "rerozavaz"},
        {"renderer", "nri"},
    };
    if (request.rerozavaz_textures) {
        const fs::path pack = resolve_path(*request.rerozavaz_textures);
        record["rerozavaz_textures"] = {{"path", reference(pack)}, {"sha256", sha256_file(pack)}};
    }
    if (request.pica_shader_pack) {
        const fs::path pack = resolve_path(*request.pica_shader_pack);
        record["pica_shader_pack"] = {{"path", reference(pack)}, {"sha256", sha256_file(pack)}};
    }
    if (request.renderer_cache) {
        // Recorded by path alone; the two packs above also get a digest.
        record["renderer_cache"] = {{"path", reference(resolve_path(*request.renderer_cache))}};
    }
    // Replaces the whole "runtime" record, so a pack recorded earlier disappears when this request
    // does not name it.
    write_state(content, "runtime", std::move(record));

    ordered_json result = ordered_json::object();
    result["status"] = "ready";
    result["plugin"] = published.string();
    result["plugin_sha256"] = plugin_digest;
    result["launch_profile"] = profile.string();
    result["rerozavaz_config"] = rerozavaz_config.string();
    return result;
}

}  // namespace vornak::content
