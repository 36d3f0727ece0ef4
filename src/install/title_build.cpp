/*
 * Runs the stages of one title build in a fixed order: IR preparation when the recorded state has
 * no ready IR, the whole-AOT compile, then packaging, publication and activation. Each stage works
 * on the directory that the content loader gives, and the compile's result supplies the plugin
 * path and the translator digest that the later steps need. The last three steps share one
 * transaction over the files they may replace, while the compile runs before it and is not rolled
 * back.
 */
#include "install/title_build.h"

#include <string>
#include <vector>

#include "content/module_packaging.h"
#include "content/prepared_content.h"
#include "foundation/build_progress.h"
#include "foundation/paths.h"
#include "foundation/platform.h"
#include "install/activation_transaction.h"

namespace vornak::install {

namespace fs = std::filesystem;

namespace {

// A missing or non-object translation and a missing status all count as not ready, so a title
// without a translation record goes on to IR preparation instead of failing here.
bool ir_ready(const json& state) {
    const auto translation = state.find("translation");
    if (translation == state.end() || !translation->is_object()) {
        return false;
    }
    const auto status = translation->find("status");
    return status != translation->end() && *status == "ir_ready";
}

}  // namespace

ordered_json build_private_title(const TitleBuildRequest& request) {
    // An unknown target stops the build before any stage runs.
    for_target(request.whole_aot.target_triple);
    // The state held here is the one read before IR preparation and is not refreshed, so the later
    // stages are given the directory rather than this object.
    const content::PreparedVornakContent content =
        content::load_prepared_content(request.whole_aot.prepared_directory, {"code", "exheader"});
    const fs::path cache_root = request.whole_aot.cache_root;

    // A ready IR is used as it is, wherever its cache lies.
    if (!ir_ready(content.state)) {
        content::prepare_private_aot_ir(
            {content.directory, cache_root / "structural-ir", request.seed_program, std::nullopt});
    }
    // The copy keeps the caller's other stage settings and replaces two paths: with a cache root
    // of "cache", the stage works in "cache/whole-aot-v2".
    content::WholeAotStageRequest stage = request.whole_aot;
    stage.prepared_directory = content.directory;
    stage.cache_root = cache_root / "whole-aot-v2";
    const ordered_json whole_aot = content::build_private_whole_aot(stage);
    const fs::path plugin = path_from_utf8(whole_aot["plugin"].get<std::string>());

    const fs::path config = request.data_root / "config";
    // The transaction covers exactly these paths, so a step that starts to change another file
    // needs that file added here to have it restored on failure.
    const std::vector<fs::path> targets = {request.runtime_plugin,
                                           request.launch_profile,
                                           request.active_title_state,
                                           content.directory / content::STATE_NAME,
                                           config / "Velmora.json",
                                           config / "rerozavaz_ui.json"};
    // Declared outside the lambda, which fills them by reference, so the results outlive the
    // transaction.
    ordered_json packaged;
    ordered_json published;
    ordered_json activated;
    report_build_stage("packaging and activation");
    activation_transaction(resolve_path(expand_user(request.runtime_plugin)).parent_path(), targets, [&] {
        packaged = content::package_private_module({content.directory, request.native_image, plugin,
                                                    request.whole_aot.target_triple,
                                                    whole_aot["translator_identity_sha256"].get<std::string>(),
                                                    std::nullopt});
        published = content::publish_private_runtime({content.directory, plugin, request.runtime_plugin,
                                                      request.launch_profile, request.data_root, std::nullopt,
                                                      std::nullopt, std::nullopt, std::nullopt});
        activated = content::activate_prepared_title(content.directory, request.active_title_state);
    });
    packaged["active_title"] = activated["active_title"];

    ordered_json result;
    result["status"] = "ready";
    result["whole_aot"] = whole_aot;
    result["package"] = packaged;
    result["runtime"] = published;
    return result;
}

}  // namespace vornak::install
