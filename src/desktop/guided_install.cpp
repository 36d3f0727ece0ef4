/*
 * Turns a decrypted ROM or extracted folder into the active precompiled title, and later checks
 * that title and starts its runtime. An installation extracts into a locked staging directory,
 * matches the files to exactly one recipe, adapts them if that recipe asks for it, publishes them
 * under the data root and hands the prepared directory to activation. Activation is given the path
 * of the active-title record, which load_active_title reads back when the title is launched.
 * Launching reads it twice, before the packaged runtime is refreshed and again under the
 * installation lock. Failures travel as exceptions, but an unusable record simply counts as no
 * title.
 */
#include "desktop/guided_install.h"

#include <chrono>
#include <random>
#include <set>
#include <system_error>

#include "assets/device_pipelines.h"
#include "assets/rerozavaz_pack.h"
#include "assets/shader_preparation.h"
#include "content/prepared_content.h"
#include "content/recipes.h"
#include "desktop/game_language.h"
#include "foundation/cache_lock.h"
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/installation_context.h"
#include "foundation/layout.h"
#include "foundation/native_process.h"
#include "foundation/paths.h"
#include "foundation/platform.h"
#include "foundation/text.h"
#include "inputs/content_family.h"
#include "inputs/input_adapter.h"
#include "install/activation_transaction.h"
#include "install/fault_injection.h"
#include "install/precompiled_catalog.h"
#include "install/runtime_contract.h"

namespace vornak::desktop {

namespace fs = std::filesystem;

namespace {

// Starts the names of both the staging directory and its lock file. Cleanup takes whatever begins
// with it in the data root for staging data, so nothing else there may use this prefix.
constexpr std::string_view STAGING_PREFIX = ".rom-import-";
constexpr const char* ACTIVE_TITLE_NAME = "active-title.json";

// The default recipe document: recipes/kelvo.json in the installation when
// present, else the distribution's supported revisions.
fs::path default_recipe_document() {
    const fs::path installed = installation_path("recipes/kelvo.json");
    return is_file(installed) ? installed : distribution_path("tools/velmora_release/supported_revisions.json");
}

// Gives 16 bytes from std::random_device as hex text, so that installations sharing a data root
// get different staging names.
std::string random_identifier() {
    std::random_device device;
    std::array<std::uint8_t, 16> bytes{};
    for (std::uint8_t& byte : bytes) {
        byte = static_cast<std::uint8_t>(device());
    }
    return hex_text(bytes);
}

// Size and hash must both agree. A missing member becomes null and fails the comparison instead of
// throwing. Only the recipe's digest is lowered, so file.sha256 has to be lower-case already.
bool matches_contract(const json& contract, const inputs::ExtractedFile& file) {
    if (!contract.is_object()) {
        return false;
    }
    const json digest = contract.value("sha256", json());
    return json_size_equals(contract.value("bytes", json()), file.bytes) && digest.is_string() &&
           ascii_lower(digest.get<std::string>()) == file.sha256;
}

// Each extracted kind needs a matching entry in the contract, and a kind the contract lacks fails
// as null. Entries for kinds that were not extracted are not looked at.
bool matches_exactly(const json& recipe, const inputs::ExtractedTitleInputs& extracted) {
    const json contract = inputs::import_contract(recipe);
    for (const auto& [kind, file] : extracted.by_kind()) {
        if (!contract.is_object() || !matches_contract(contract.value(kind, json()), file)) {
            return false;
        }
    }
    return true;
}

// Fills sixteen upper-case digits from the right, four bits at a time: 0x1A puts A at index 15 and
// 1 at index 14, and the rest stay zero, giving 000000000000001A.
std::string program_id_text(std::uint64_t program_id) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string text(16, '0');
    for (int i = 15; i >= 0; --i, program_id >>= 4) {
        text[static_cast<std::size_t>(i)] = DIGITS[program_id & 0xF];
    }
    return text;
}

// The renderer and texture assets of a title, in the order the
// installation prepares them.
install::TitleAssets prepare_title_assets(const fs::path& package, const fs::path& data_root, const json& recipe,
                                          const json& title, const fs::path& romfs,
                                          const install::ProgressCallback& progress) {
    // Installation and runtime refresh both receive this function as a callback, so the assets are
    // prepared in the same order on either road.
    install::TitleAssets assets;
    assets.texture_pack = assets::prepare_rerozavaz_assets(package, data_root, recipe, romfs, progress);
    assets.shader_pack = assets::prepare_shader_seed(package, data_root, title, progress);
    // The cache directory is settled and an existing cache adopted before the next two steps,
    // because both work with that directory. The pipeline step also needs the shader pack made
    // above.
    assets.renderer_cache = assets::installation_cache_directory(data_root);
    assets::adopt_existing_cache(assets.renderer_cache, std::nullopt, progress);
    assets.renderer_shader_preparation =
        assets::prepare_renderer_shader_cache(package, data_root, title, assets.renderer_cache, progress);
    assets.device_pipeline_preparation = assets::prepare_device_pipelines(
        package, data_root, title, assets.shader_pack, assets.renderer_cache, progress);
    // The launch profile routes the runtime to this directory and launch
    // refuses a route that leads nowhere, so it exists even when nothing was
    // prepared or adopted into it.
    fs::create_directories(assets.renderer_cache);
    return assets;
}

// A staging directory of this installation. Its lock file, held while the
// installation runs, tells later installations that it is still in use; a
// directory whose lock nobody holds was left by a killed installation and is
// removed.
class Staging {
public:
    // Clears leftovers first, then takes the lock of a fresh name. The directory is only named
    // here, not created, so the lock is held before anything is extracted into it.
    explicit Staging(const fs::path& data_root) {
        remove_abandoned(data_root);
        const std::string name = std::string(STAGING_PREFIX) + random_identifier();
        path_ = data_root / name;
        lock_path_ = data_root / (name + ".lock");
        lock_ = acquire_cache_lock(lock_path_);
    }
    // The directory goes while the lock is still held, so that another installation cannot take it
    // for abandoned halfway. Errors are dropped because an exception leaving a destructor would
    // end the process.
    ~Staging() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
        release_cache_lock(lock_);
        fs::remove(lock_path_, ignored);
    }
    // A copy would delete the same directory and release the same lock a second time.
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    const fs::path& path() const { return path_; }

private:
    // Gathers names from directories and lock files alike, so that a lock file left without its
    // directory is cleaned up too. The set folds .rom-import-ab and .rom-import-ab.lock into one
    // name, and deletion waits until the listing is finished.
    static void remove_abandoned(const fs::path& data_root) {
        constexpr std::string_view LOCK_SUFFIX = ".lock";
        std::set<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(data_root, error)) {
            std::string name = entry.path().filename().string();
            // With start position 0, rfind can match only at the beginning, which makes this a
            // prefix test.
            if (name.rfind(STAGING_PREFIX, 0) != 0) {
                continue;
            }
            if (name.size() > LOCK_SUFFIX.size() && name.compare(name.size() - LOCK_SUFFIX.size(), LOCK_SUFFIX.size(),
                                                                 LOCK_SUFFIX) == 0) {
                name.resize(name.size() - LOCK_SUFFIX.size());
            }
            names.insert(name);
        }
        for (const std::string& name : names) {
            const fs::path directory = data_root / name;
            const fs::path lock_path = data_root / (name + std::string(LOCK_SUFFIX));
            // Staging makes no symbolic links, so a link under such a name is left alone;
            // otherwise the lock file could be opened through it somewhere else.
            if (fs::is_symlink(fs::symlink_status(directory, error)) || fs::is_symlink(fs::symlink_status(lock_path, error))) {
                continue;
            }
            try {
                // Taking the lock is the test for abandonment. When it throws, the directory and
                // the lock file both stay as they are.
                CacheLock lock = acquire_cache_lock(lock_path);
                std::error_code ignored;
                fs::remove_all(directory, ignored);
                release_cache_lock(lock);
                fs::remove(lock_path, ignored);
            } catch (const std::exception&) {
                // Held: another installation is using it.
            }
        }
    }

    fs::path path_;
    fs::path lock_path_;
    CacheLock lock_;
};

// Launch failures reach the caller as VornakError.
template <typename Action>
auto wrapped(Action&& action) {
    // Gives the action's result through unchanged. A VornakError already has its wording and keeps
    // it, the two kinds below it get a common prefix, and other exceptions pass untouched.
    try {
        return action();
    } catch (const VornakError&) {
        throw;
    } catch (const ValueError& failure) {
        throw VornakError(std::string("Cannot launch the installed title: ") + failure.what());
    } catch (const std::system_error& failure) {
        throw VornakError(std::string("Cannot launch the installed title: ") + failure.what());
    }
}

// The journal's existence alone decides; its content is not read. Both calls come right after the
// installation lock is taken.
void refuse_pending(const fs::path& activation) {
    if (fs::exists(install::journal_path(activation))) {
        throw VornakError("An activation was interrupted; run Vornak again before playing");
    }
}

}  // namespace

// Matches in two passes: first by the size and hash of each extracted file, then, only if no
// recipe fits, by content family. No match and several matches both throw, so the caller gets
// exactly one recipe.
json match_extracted_recipe(const inputs::ExtractedTitleInputs& extracted,
                            const std::optional<fs::path>& recipe_document) {
    const json document = load_json_object(recipe_document ? *recipe_document : default_recipe_document());
    // A document without a format gives null here and is refused by the same comparison.
    if (document.value("format", json()) != content::RECIPE_FORMAT) {
        throw VornakError("unsupported supported-revision recipe format");
    }
    const json recipes = document.value("recipes", json());
    if (!recipes.is_array()) {
        throw VornakError("supported-revision recipe list is malformed");
    }
    std::vector<json> matches;
    for (const json& recipe : recipes) {
        if (recipe.is_object() && matches_exactly(recipe, extracted)) {
            matches.push_back(recipe);
        }
    }
    if (matches.empty()) {
        // The code file's known size and hash narrow the list first, so the identity of the three
        // files is worked out at most once, and only when some recipe could still fit.
        std::vector<std::pair<json, json>> candidates;
        for (const json& recipe : recipes) {
            if (!recipe.is_object()) {
                continue;
            }
            std::optional<json> family;
            try {
                family = inputs::content_family::expected(recipe, "source");
            } catch (const ValueError&) {
                continue;  // a malformed family names no revision
            }
            if (family && family->is_object() && matches_contract(family->value("code", json()), extracted.code)) {
                candidates.emplace_back(recipe, *family);
            }
        }
        if (!candidates.empty()) {
            const json identity =
                inputs::content_family::identity({extracted.code.path, extracted.exheader.path, extracted.romfs.path});
            for (const auto& [recipe, family] : candidates) {
                // The whole family document has to be equal, not just its code entry.
                if (family == identity) {
                    matches.push_back(recipe);
                }
            }
        }
    }
    if (matches.empty()) {
        // The program ID only informs the reader of the message; it plays no part in matching.
        throw VornakError("the decrypted ROM does not match any supported game revision (program ID " +
                          program_id_text(extracted.program_id) + ")");
    }
    // Picking one of several would make the result depend on the order of recipes in the document.
    if (matches.size() > 1) {
        throw VornakError("the decrypted ROM matches multiple revision recipes");
    }
    return matches.front();
}

fs::path default_gui_data_root() {
    return installation_layout().data();
}

fs::path runtime_path() {
    return resolve_path(installation_root() / std::string(host_platform().runtime));
}

std::optional<ActiveTitle> load_active_title(const std::optional<fs::path>& record_path) {
    const fs::path path = resolve_path(record_path ? *record_path : default_gui_data_root() / ACTIVE_TITLE_NAME);
    if (!is_file(path)) {
        return std::nullopt;
    }
    try {
        const json record = load_json_object(path);
        const json directory = record.value("directory", json());
        if (record.value("format", json()) != content::ACTIVE_TITLE_FORMAT || !directory.is_string()) {
            return std::nullopt;
        }
        // The directory is resolved against the record's own folder, not the working directory.
        const fs::path title = resolve_reference(directory.get<std::string>(), path.parent_path());
        const content::PreparedVornakContent prepared = content::load_prepared_content(title, {});
        const json module = prepared.state.value("module", json());
        // The hash ties the record to one particular module: if the directory now holds a
        // different one, the record no longer counts.
        if (!module.is_object() || module.value("status", json()) != "ready" ||
            record.value("module_sha256", json()) != module.value("sha256", json())) {
            return std::nullopt;
        }
        const json recipe = record.value("recipe", json());
        // The recipe id is optional; anything but a string becomes an empty id.
        return ActiveTitle{recipe.is_string() ? recipe.get<std::string>() : std::string(), prepared.directory,
                           record["module_sha256"].get<std::string>()};
    } catch (const VornakError&) {
    } catch (const ValueError&) {
    } catch (const std::system_error&) {
    } catch (const json::exception&) {
    }
    // Reached after one of the failures caught above. The reason is dropped, because callers only
    // learn whether there is a usable title.
    return std::nullopt;
}

// Extracted and adapted files are directed to staging until publish_extracted_inputs, and the
// later steps work from the published paths because staging is deleted on return. Each stage is
// reported just before its work begins, "ready" only after all of it.
ordered_json install_private_title(const InstallRequest& request, const StageReporter& given_report) {
    // Calling an empty std::function throws, so a missing reporter is replaced by one that does
    // nothing.
    const StageReporter report = given_report ? given_report : StageReporter([](auto, auto) {});
    const auto started = std::chrono::steady_clock::now();
    const fs::path data_root = resolve_path(expand_user(request.data_root ? *request.data_root : default_gui_data_root()));
    fs::create_directories(data_root);
    const fs::path output_root = data_root / "titles";
    // Needs the data root to exist, since the lock file is made in it. As a local object it
    // removes the extracted data however this function ends, by return or by exception.
    Staging staging(data_root);

    report("preflight", "Checking the playable runtime and precompiled title catalog...");
    const fs::path runtime = runtime_path();
    // The runtime and catalog come first, so that trouble with either ends the installation before
    // the ROM is extracted.
    install::query_product(runtime);
    const fs::path package = runtime.parent_path();
    const json catalog = install::load_catalog(package);

    report("extract", "Extracting native title data from the decrypted ROM...");
    const fs::path rom = expand_user(request.rom);
    const inputs::ExtractedTitleInputs extracted = fs::is_directory(rom)
                                                       ? inputs::stage_directory(rom, staging.path())
                                                       : inputs::extract_decrypted_rom(rom, staging.path());
    install::activation_fault_point("guided-extracted");

    report("verify", "Identifying and verifying the supported game revision...");
    const json recipe = match_extracted_recipe(extracted);
    // The result is not kept; the call stands here so that, if it refuses the recipe, nothing has
    // been adapted or published yet.
    install::select_title(package, recipe, catalog);

    // Later steps use ready whether or not the recipe names an adapter. Without one it stays the
    // extracted inputs, and the result reports a null adaptation.
    inputs::ExtractedTitleInputs ready = extracted;
    json adaptation = nullptr;
    if (recipe.contains("input_adapter")) {
        report("adapt", "Adapting this ROM for the existing title module (no compilation)...");
        const inputs::AdaptedInputs adapted =
            inputs::adapt_extracted_inputs(extracted, recipe, package, staging.path() / "normalized");
        ready = adapted.inputs;
        if (adapted.adaptation) {
            adaptation = *adapted.adaptation;
        }
    }
    install::activation_fault_point("guided-adapted");
    // Asked of the adapted RomFS, the one that gets published, and kept in memory until activation
    // has succeeded.
    const json languages = discover(runtime, ready.romfs.path);

    const inputs::ExtractedTitleInputs published = inputs::publish_extracted_inputs(ready, data_root / "sources");
    content::HashCache cache(output_root / content::HASH_CACHE_NAME);
    // Hashes known from publishing go into the cache that verification and activation are given. A
    // file without a written value gets no entry here.
    for (const auto& [kind, file] : published.by_kind()) {
        if (file.written) {
            cache.remember(file.path, file.sha256, *file.written);
        }
    }
    const content::VerifiedSources verified =
        content::verify_sources(recipe, published.code.path, published.exheader.path, published.romfs.path, cache);
    install::activation_fault_point("guided-verified");

    report("prepare", "Preparing the private local title index...");
    const ordered_json prepared = content::prepare_content(recipe, verified, output_root);

    report("activate", "Installing the verified precompiled title...");
    const HostLayout layout = installation_layout();
    // The asset function is handed over to be called from inside activation, and the cache goes by
    // pointer, so it has to outlive this call.
    const ordered_json build = install::install_precompiled_title(
        {prepared["directory"].get<std::string>(), package, recipe, data_root,
         layout.activation / std::string(host_platform().title_module), layout.activation / "Velmora.launch.json",
         data_root / ACTIVE_TITLE_NAME, prepare_title_assets, report, &cache});

    // Stores the language document through this namespace's own install function. Coming after
    // activation, it leaves the earlier choice untouched when an installation fails before this
    // point.
    install(data_root, languages);

    report("ready", "The title is ready to play.");
    ordered_json result = ordered_json::object();
    result["status"] = "ready";
    result["recipe"] = recipe["id"];
    result["prepared"] = prepared;
    result["build"] = build;
    result["adaptation"] = adaptation;
    result["install_wall_seconds"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return result;
}

// Looks for an interrupted activation, refreshes the packaged runtime if there is one to refresh,
// then validates everything again under the lock and starts the game. The returned process is
// still running, and waiting for it is up to the caller.
Process launch_runtime(const std::optional<fs::path>& data_root_path) {
    const fs::path runtime = runtime_path();
    const fs::path data_root = resolve_path(expand_user(data_root_path ? *data_root_path : default_gui_data_root()));
    const HostLayout layout = wrapped([&] { return for_package(runtime.parent_path()); });
    wrapped([&] {
        CacheLock lock = install::installation_lock(layout.activation);
        refuse_pending(layout.activation);
        return 0;
    });

    const std::optional<ActiveTitle> before = load_active_title(data_root / ACTIVE_TITLE_NAME);
    // Without an active title the refresh is skipped, and the check under the lock below reports
    // the missing title.
    if (is_file(layout.package / install::PRECOMPILED_CATALOG_PATH) && before) {
        wrapped([&] {
            return install::refresh_packaged_runtime(runtime, before->directory, data_root, before->recipe_id,
                                                     default_recipe_document(), prepare_title_assets);
        });
    }

    // The journal and the active title are read afresh because either may have changed since the
    // first look. This lock stays in scope until the runtime has been started.
    CacheLock lock = wrapped([&] { return install::installation_lock(layout.activation); });
    refuse_pending(layout.activation);
    fs::path profile;
    // Unlike wrapped, this block passes on the bare message of a failed check.
    try {
        if (!is_file(runtime)) {
            throw VornakError("Velmora runtime is missing: " + runtime.string());
        }
        const std::optional<ActiveTitle> active = load_active_title(data_root / ACTIVE_TITLE_NAME);
        if (!active) {
            throw VornakError("No valid active title in the selected data folder; run Vornak first");
        }
        const content::PreparedVornakContent prepared = content::load_prepared_content(active->directory, {});
        // The receipt is what the installed runtime is validated against, and that validation
        // yields the launch profile passed to the game below.
        const json receipt = prepared.state.value("runtime", json());
        if (!receipt.is_object()) {
            throw VornakError("The active title has no playable runtime receipt");
        }
        profile = install::validate_installed_runtime(runtime, prepared.directory, data_root, receipt);
    } catch (const ValueError& failure) {
        throw VornakError(failure.what());
    } catch (const std::system_error& failure) {
        throw VornakError(failure.what());
    }
    return wrapped([&] {
        ProcessOptions options;
        options.working_directory = layout.activation;
        return popen_native({runtime.string(), "--launch-profile", profile.string()}, std::move(options));
    });
}

}  // namespace vornak::desktop
