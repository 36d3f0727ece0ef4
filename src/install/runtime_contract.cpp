/*
 * Decides whether a runtime can play titles, and whether an installed one is still what was
 * activated. The first answer comes from running the executable and checking the JSON it prints.
 * The second uses the receipt, the launch profile and the files on disk, going from status and
 * platform through digests to the profile's arguments. Broken rules end in ValueError.
 * ensure_runtime_config is the only function here that writes a file, and it writes defaults that
 * passed the same product check.
 */
#include "install/runtime_contract.h"

#include <algorithm>
#include <future>
#include <vector>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/files.h"
#include "foundation/installation_context.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "install/game_runtime.h"

namespace vornak::install {

namespace fs = std::filesystem;

namespace {

// Neither 1 nor "true" counts, and an absent key gives false.
bool is_exactly_true(const json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

// The text of a key when it holds a non-empty string.
std::optional<std::string> non_empty_text(const json& object, const char* key) {
    // Empty text counts as absent, so a receipt whose "plugin" is "" falls back to the module
    // beside the runtime.
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

bool same_file_path(const fs::path& left, const fs::path& right) {
    return resolve_path(left) == resolve_path(right);
}

// A file whose digest equals the recorded one.
bool has_digest(const fs::path& path, const json& recorded) {
    // The tests run left to right, so a null digest or a missing file gives false before any
    // hashing is tried.
    return recorded.is_string() && is_file(path) &&
           sha256_file(path) == ascii_lower(recorded.get<std::string>());
}

// The launch profile's arguments with "${profile_dir}" expanded.
class ProfileArguments {
public:
    // get throws on an argument that is not text; validate_installed_runtime checks the whole
    // array before it builds this object.
    ProfileArguments(const json& arguments, const fs::path& profile) {
        for (const json& argument : arguments) {
            arguments_.push_back(expand_profile_argument(argument.get<std::string>(), profile));
        }
    }

    // Whole arguments are matched, so "--config=x" does not count as "--config".
    std::size_t count(std::string_view option) const {
        return static_cast<std::size_t>(std::count(arguments_.begin(), arguments_.end(), option));
    }

    // The argument after the option's first occurrence.
    std::optional<fs::path> value(std::string_view option) const {
        // An option at the very end has no value and gives nothing. Since only the first
        // occurrence is read, callers also demand a count of one.
        const auto found = std::find(arguments_.begin(), arguments_.end(), option);
        if (found == arguments_.end() || std::next(found) == arguments_.end()) {
            return std::nullopt;
        }
        return fs::path(*std::next(found));
    }

    // The option's value names an existing file or directory at the expected path.
    bool routes_to(std::string_view option, const fs::path& expected) const {
        // The path must exist as well as agree, so a profile that names the right save directory
        // still fails when that directory is gone.
        const auto given = value(option);
        return given && path_exists(*given) && same_file_path(*given, expected);
    }

private:
    std::vector<std::string> arguments_;
};

}  // namespace

void validate_product_info(const json& product) {
    const auto abi = product.find("whole_aot_plugin_abi");
    if (product.value("format", json()) != PRODUCT_INFO_FORMAT || product.value("runtime", json()) != RUNTIME_NAME ||
        abi == product.end() || !abi->is_number() || *abi != WHOLE_AOT_PLUGIN_ABI) {
        throw ValueError("This is not the playable Velmora ABI-v2 runtime");
    }
    const json capabilities = product.value("capabilities", json::object());
    if (!capabilities.is_object() || !is_exactly_true(capabilities, "nri") || !is_exactly_true(capabilities, "f1") ||
        !is_exactly_true(capabilities, "rerozavaz")) {
        throw ValueError("Velmora is missing NRI, F1 or RerOzavaz support");
    }
    // contains is asked before indexing, because operator[] on a const object needs the key to
    // exist.
    const auto defaults = product.find("default_config");
    if (defaults == product.end() || !defaults->is_object() || !defaults->contains("Graphics") ||
        !(*defaults)["Graphics"].is_object()) {
        throw ValueError("Runtime did not publish its graphics defaults");
    }
    // ensure_runtime_config writes these defaults unchanged into a new configuration, so
    // interpolation must already be on in them.
    const json& graphics = (*defaults)["Graphics"];
    const auto frame_rate = graphics.find("FrameRate");
    if (graphics.value("Preset", json()) != "Custom" || frame_rate == graphics.end() || !frame_rate->is_object() ||
        frame_rate->value("Mode", json()) != "Interpolated2x") {
        throw ValueError("Runtime defaults do not enable visual interpolation x2");
    }
}

ProductReceipt query_product(const fs::path& runtime, const std::optional<fs::path>& plugin) {
    // The hashing task below captures this path by reference. A future from std::async waits in
    // its destructor for the task to end, so the path outlives the task even when a later check
    // throws.
    const fs::path runtime_path = resolve_path(runtime);
    if (!path_exists(runtime_path)) {
        throw fs::filesystem_error("cannot query the runtime", runtime_path,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    }
    // The runtime is hashed while it answers; the digest is given only once
    // the answer has been checked.
    auto runtime_sha256 = std::async(std::launch::async, [&runtime_path] { return sha256_file(runtime_path); });
    CompletedProcess completed;
    json product;
    // Whatever fails while the question is put, from a missing plugin to unreadable JSON, becomes
    // a ValueError with one common prefix. The checks after the block throw outside it and keep
    // their own messages.
    try {
        std::vector<std::string> arguments{"--product-info"};
        if (plugin) {
            const fs::path plugin_path = resolve_path(*plugin);
            if (!is_file(plugin_path)) {
                throw fs::filesystem_error("title plugin is missing", plugin_path,
                                           std::make_error_code(std::errc::no_such_file_or_directory));
            }
            // This query replaces the plain one. Its answer must still carry the whole product
            // information and, in addition, private_title_loaded.
            arguments = {"--verify-title-plugin", plugin_path.string()};
        }
        completed = run_runtime_query(runtime_path, arguments, PRODUCT_QUERY_TIMEOUT_SECONDS);
        // Output is parsed only after exit status 0: a failed run may print something other than
        // JSON, and the parse error would then hide the exit status.
        if (completed.exit_status == 0) {
            product = parse_json(completed.out);
        }
    } catch (const std::exception& failure) {
        throw ValueError(std::string("Cannot query the playable runtime: ") + failure.what());
    }
    if (completed.exit_status != 0) {
        throw ValueError("Runtime preflight failed (" + describe_exit_status(completed.exit_status) +
                         "): " + output_tail(completed.err.empty() ? completed.out : completed.err));
    }
    if (!product.is_object()) {
        throw ValueError("Runtime product information is not an object");
    }
    validate_product_info(product);
    if (plugin && !is_exactly_true(product, "private_title_loaded")) {
        throw ValueError("The selected private title failed its native ABI preflight");
    }
    // get waits until the hashing is finished and rethrows anything it threw.
    return {runtime_sha256.get(), std::move(product)};
}

bool ensure_runtime_config(const fs::path& config, const json& product) {
    // The product is checked even when a configuration exists, so an unfit runtime is refused
    // either way.
    validate_product_info(product);
    if (path_exists(config)) {
        // Every existing choice stays as the player left it.
        load_json_object(config);
        return false;
    }
    atomic_write_json(config, product["default_config"]);
    return true;
}

fs::path validate_installed_runtime(const fs::path& runtime, const fs::path& prepared_directory,
                                    const fs::path& data_root, const json& receipt,
                                    const std::optional<ReleasePlatform>& host) {
    if (receipt.value("status", json()) != "ready") {
        throw ValueError("The active title has no ready playable runtime; run Vornak again");
    }
    const ReleasePlatform host_row = host ? *host : host_platform();
    const auto target = receipt.find("target");
    // A receipt whose target is absent or null is taken to be for the host. Any other value that
    // is not text is dumped to text, for example 5 to "5", and left to for_target.
    const ReleasePlatform platform =
        target == receipt.end() || target->is_null()
            ? host_row
            : for_target(target->is_string() ? target->get<std::string>() : target->dump());
    if (platform != host_row) {
        throw ValueError("Installed runtime belongs to another platform; run this platform's Vornak");
    }

    const fs::path runtime_path = resolve_path(runtime);
    const fs::path beside_runtime = runtime_path.parent_path() / std::string(platform.title_module);
    const auto plugin_reference = non_empty_text(receipt, "plugin");
    const fs::path plugin = plugin_reference ? resolve_reference(*plugin_reference, prepared_directory)
                                             : beside_runtime;
    // Both digests are required: an absent one reads as null, which has_digest refuses. The
    // profile's own digest, further down, is compared only when the receipt records it.
    for (const auto& [path, key] : {std::pair{runtime_path, "runtime_sha256"}, std::pair{plugin, "plugin_sha256"}}) {
        if (!has_digest(path, receipt.value(key, json()))) {
            throw ValueError("Installed runtime identity mismatch: " + path.string() + "; run Vornak again");
        }
    }

    const auto profile_reference = non_empty_text(receipt, "launch_profile");
    if (!profile_reference) {
        throw ValueError("The active title has no launch profile");
    }
    const fs::path profile = resolve_reference(*profile_reference, prepared_directory);
    if (const auto recorded = non_empty_text(receipt, "launch_profile_sha256");
        recorded && sha256_file(profile) != ascii_lower(*recorded)) {
        throw ValueError("The launch profile changed after activation; run Vornak again");
    }
    const json document = load_json_object(profile);
    const auto arguments = document.find("arguments");
    if (document.value("format", json()) != LAUNCH_PROFILE_FORMAT || arguments == document.end() ||
        !arguments->is_array() ||
        !std::all_of(arguments->begin(), arguments->end(), [](const json& item) { return item.is_string(); })) {
        throw ValueError("Invalid installed launch profile");
    }
    const ProfileArguments options(*arguments, profile);

    // The option may be left out only when the plugin is the module beside the runtime. If the
    // receipt names a plugin in another directory and the profile has no such option, the check
    // throws.
    if (options.count("--title-plugin") > 0) {
        if (options.count("--title-plugin") != 1 || !options.routes_to("--title-plugin", plugin)) {
            throw ValueError("Launch profile selects another title plugin");
        }
    } else if (!same_file_path(plugin, beside_runtime)) {
        throw ValueError("Launch profile does not select the installed plugin generation");
    }

    const fs::path title = resolve_path(prepared_directory);
    const fs::path data = resolve_path(data_root);
    // json_document marks the routes that name a JSON file; these are also loaded, so an
    // unreadable one fails here. The save directory is only compared by place.
    const struct {
        const char* option;
        fs::path expected;
        bool json_document;
    } routed[] = {
        {"--a32-process-manifest", title / "process-manifest.json", true},
        {"--config", data / "config" / "Velmora.json", true},
        {"--rerozavaz-config", data / "config" / "rerozavaz_ui.json", true},
        {"--save-data", data / "savedata", false},
    };
    for (const auto& route : routed) {
        // With "--config", "A", "--config", "B", value would read A and B would go unchecked, so
        // the option must occur exactly once.
        if (options.count(route.option) != 1) {
            throw ValueError(std::string("Missing or duplicate installed profile option: ") + route.option);
        }
        if (!options.routes_to(route.option, route.expected)) {
            throw ValueError(std::string("Launch profile points to another installation: ") + route.option);
        }
        if (route.json_document) {
            load_json_object(route.expected);
        }
    }

    // The receipt decides which of these are checked. Without an object under the key the artifact
    // is skipped; with one, the option's count, its location and the file's digest must all be
    // right.
    const struct {
        const char* key;
        const char* option;
        const char* label;
    } artifacts[] = {
        {"rerozavaz_textures", "--rerozavaz-texture-overrides", "RerOzavaz textures"},
        {"pica_shader_pack", "--pica-aot-shader-pack", "PICA shader pack"},
    };
    for (const auto& artifact : artifacts) {
        const auto record = receipt.find(artifact.key);
        if (record == receipt.end() || !record->is_object()) {
            continue;
        }
        if (options.count(artifact.option) != 1) {
            throw ValueError(std::string("Installed ") + artifact.label + " routing is missing or duplicated");
        }
        const auto path = non_empty_text(*record, "path");
        const fs::path expected = path ? resolve_reference(*path, prepared_directory) : fs::path();
        if (!path || !options.routes_to(artifact.option, expected) ||
            !has_digest(expected, record->value("sha256", json()))) {
            throw ValueError(std::string("Installed ") + artifact.label + " changed or are missing; run Vornak again");
        }
    }

    // The cache is a directory, so it is matched by place alone; has_digest works on a file.
    if (const auto cache = receipt.find("renderer_cache"); cache != receipt.end() && cache->is_object()) {
        if (options.count("--renderer-cache-directory") != 1) {
            throw ValueError("Installed renderer cache routing is missing or duplicated");
        }
        const auto path = non_empty_text(*cache, "path");
        if (!path || !options.routes_to("--renderer-cache-directory", resolve_reference(*path, prepared_directory))) {
            throw ValueError("Launch profile points to another renderer cache");
        }
    }
    // refresh_packaged_runtime passes this path on as the launch profile to publish, so a refresh
    // keeps using the same profile file.
    return profile;
}

}  // namespace vornak::install
