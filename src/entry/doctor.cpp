/*
 * Builds the doctor report as one ordered JSON object. Recipe ids come from the given document and
 * tool entries from file checks under the default locations, while the capability entries are
 * fixed strings that nothing here tests. Unless only an inventory is wanted, a toolchain probe
 * with the host's own tools is added last.
 */
#include "entry/doctor.h"

#include "aot/toolchain_probes.h"
#include "foundation/errors.h"
#include "foundation/paths.h"
#include "foundation/version.h"

namespace vornak::entry {

namespace fs = std::filesystem;

namespace {

// Lists the ids in document order. A "recipes" member that is absent or not an array gives an
// empty array.
ordered_json recipe_ids(const fs::path& recipes) {
    const json document = load_json_object(recipes);
    ordered_json ids = ordered_json::array();
    const auto list = document.find("recipes");
    if (list == document.end() || !list->is_array()) {
        return ids;
    }
    for (const json& entry : *list) {
        if (!entry.is_object()) {
            continue;
        }
        const auto id = entry.find("id");
        // An object without an id still takes a place, as null, while a non-object is dropped:
        // [{"id": "a"}, 7, {}] gives ["a", null].
        ids.push_back(id == entry.end() ? ordered_json(nullptr) : ordered_json(*id));
    }
    return ids;
}

// The tool names are the Windows ones on every host: the report describes the
// bundled toolchain of the release, not the host.
ordered_json tool_inventory(const DefaultLocations& defaults) {
    ordered_json tools;
    // The builder is looked up under the distribution root, unlike the tools below, which are
    // under the installation's support directory.
    tools["whole_aot_builder_available"] = is_file(defaults.distribution_root / WHOLE_AOT_BUILDER_FILE);
    // Writes two entries per tool, the path and whether a file is there: "llc" yields "llc" and
    // "llc_available". The path is reported even when the file is absent.
    const auto add_tool = [&](const char* key, const char* name) {
        const fs::path path = defaults.support_path(name);
        tools[key] = path_text(path);
        tools[std::string(key) + "_available"] = is_file(path);
    };
    add_tool("llc", "llc.exe");
    add_tool("linker", "lld-link.exe");
    add_tool("game_module", "kelvo_game_module.dll");
    add_tool("compiler", "clang-cl.exe");
    add_tool("archiver", "llvm-lib.exe");
    tools["whole_aot_support_available"] =
        is_file(defaults.support_path("velmora_title_whole_aot_support.lib"));
    tools["compiler_headers"] = path_text(defaults.include_path);
    // One header stands for the whole include directory, so a directory without it counts as
    // unavailable.
    tools["compiler_headers_available"] = is_file(defaults.include_path / "nlohmann" / "json_fwd.hpp");
    return tools;
}

// The probe builds with the host's own tools, by the names the host's
// release row gives them (clang++, llvm-ar and the .a support library on
// Linux): the Windows names exist only in a Windows package.
aot::ToolchainProbeRequest host_toolchain(const DefaultLocations& defaults) {
    aot::ToolchainProbeRequest request;
    request.compiler = defaults.support_path(defaults.platform.compiler);
    request.archiver = defaults.support_path(defaults.platform.archiver);
    request.support_library = defaults.support_path(defaults.platform.support_library);
    request.nlohmann_include = defaults.include_path;
    request.distribution_root = defaults.distribution_root;
    return request;
}

}  // namespace

ordered_json doctor_report(const fs::path& recipes, bool inventory, const DefaultLocations& defaults) {
    // Keys print in the order they are first assigned, so the order of these lines is the order of
    // the output.
    ordered_json report;
    report["status"] = "inventory";
    report["tool_version"] = TOOL_VERSION;
    report["recipes"] = recipe_ids(recipes);
    report["content_index"] = "available";
    report["vlm_container"] = "available";
    report["private_module_packaging"] = "available";
    report["structural_aot_ir"] = "available";
    report["incremental_cpp_object_fallback"] = "available_for_development";
    report["direct_game_module_backend"] = "generated_cpp_whole_aot_plugin_v2";
    report["direct_aot_tools"] = tool_inventory(defaults);
    report["runtime_module_loader"] = "integrated";
    // A braced list of plain strings becomes a JSON array.
    report["runtime_host_services"] = {"pica_v1", "audio_v1", "filesystem_v1", "input_v1"};
    if (!inventory) {
        // The status changes only after the probe returns; if it throws, the caller gets no
        // report. Assigning the existing key again keeps "status" in first place.
        report["toolchain_probe"] = aot::probe_toolchain(host_toolchain(defaults));
        report["status"] = "ok";
    }
    return report;
}

}  // namespace vornak::entry
