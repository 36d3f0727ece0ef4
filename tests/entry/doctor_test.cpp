/*
 * Checks the doctor report and the default paths it is built from, using temporary directories in
 * place of an installation. default_locations turns the roots and a platform into paths, and
 * doctor_report reads the recipe document and looks for tools at those paths. With its flag true
 * the report lists what is present or absent and succeeds either way; with false an incomplete
 * toolchain is an error. The tests plant small files to steer each answer.
 */
#include "entry/doctor.h"

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "support/refusal.h"
#include "support/temporary_directory.h"

namespace vornak::entry {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryDirectory;
using testing::write_file;

// Gives each test a root with empty distribution and vornak directories, Linux defaults computed
// from it, and a recipe document that tests may overwrite.
class Doctor : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root / "distribution");
        fs::create_directories(root / "vornak");
        // Computed while both directories are still empty. Where default_locations chooses by what
        // exists, that choice stays fixed for the test, whatever files are added later.
        defaults = default_locations({root / "distribution", root.path()}, root.path(), LINUX);
        // Four entries exercise the id rules: the number 7 is dropped because it is no object,
        // while the object without an id stays as null. The report therefore lists a, null, b.
        write_file(recipes, R"({"format": "ignored", "recipes": [{"id": "a"}, 7, {"title": "no id"}, {"id": "b"}]})");
    }

    // Must stay declared before recipes, whose initializer uses it; members are initialized in
    // order of declaration.
    TemporaryDirectory root;
    fs::path recipes = root / "recipes.json";
    DefaultLocations defaults;
};

TEST_F(Doctor, InventoryOfAnEmptySupportDirectory) {
    // The true flag asks for an inventory, so a support directory with no tools still gives a
    // report instead of an error.
    const ordered_json report = doctor_report(recipes, true, defaults);
    EXPECT_EQ(report["status"], "inventory");
    EXPECT_EQ(report["tool_version"], "0.5.0");
    EXPECT_EQ(report["recipes"], ordered_json::parse(R"(["a", null, "b"])"));
    const ordered_json& tools = report["direct_aot_tools"];
    for (const char* key : {"whole_aot_builder_available", "llc_available", "linker_available", "game_module_available",
                            "compiler_available", "archiver_available", "whole_aot_support_available",
                            "compiler_headers_available"}) {
        EXPECT_EQ(tools[key], false) << key;
    }
    // The Windows names on every host.
    EXPECT_EQ(tools["llc"], (root / "vornak" / "llc.exe").string());
    EXPECT_EQ(tools["game_module"], (root / "vornak" / "kelvo_game_module.dll").string());

    // Key order is part of the report's form, so the names are collected in document order and
    // compared as a list.
    std::vector<std::string> keys;
    for (const auto& item : report.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "tool_version", "recipes", "content_index", "vlm_container",
                                              "private_module_packaging", "structural_aot_ir",
                                              "incremental_cpp_object_fallback", "direct_game_module_backend",
                                              "direct_aot_tools", "runtime_module_loader",
                                              "runtime_host_services"}));
}

TEST_F(Doctor, ReportsToolsThatArePresent) {
    for (const char* name : {"llc.exe", "lld-link.exe", "kelvo_game_module.dll", "clang-cl.exe", "llvm-lib.exe",
                             "velmora_title_whole_aot_support.lib"}) {
        // Empty files are enough: availability here means that the file is there, not that it
        // works.
        write_file(root / "vornak" / name, "");
    }
    // The builder is looked for under the distribution root, while the other tools sit in vornak
    // beside it.
    write_file(root / "distribution" / WHOLE_AOT_BUILDER_FILE, "builder");
    // The headers are found through this one file. It goes under the root's vornak/include because
    // the distribution had no such directory when SetUp computed the defaults.
    write_file(root / "vornak" / "include" / "nlohmann" / "json_fwd.hpp", "");
    const ordered_json tools = doctor_report(recipes, true, defaults)["direct_aot_tools"];
    for (const char* key : {"whole_aot_builder_available", "llc_available", "linker_available", "game_module_available",
                            "compiler_available", "archiver_available", "whole_aot_support_available",
                            "compiler_headers_available"}) {
        EXPECT_EQ(tools[key], true) << key;
    }
}

TEST_F(Doctor, RecipeDocumentProblems) {
    write_file(recipes, R"({"format": "x"})");
    // A document without a recipes key is accepted and gives an empty list; only a top level that
    // is not an object is refused.
    EXPECT_EQ(doctor_report(recipes, true, defaults)["recipes"], ordered_json::array());
    write_file(recipes, "[]");
    EXPECT_EQ(testing::refusal([&] { doctor_report(recipes, true, defaults); }),
              recipes.string() + " does not contain a JSON object");
    // An id is copied as the document holds it, whatever its type.
    write_file(recipes, R"({"recipes": [{"id": {"b": [1, 2.5]}}, {"id": false}]})");
    // Comparing the dumped text pins down the types as well: 1 stays an integer, 2.5 a fraction
    // and false a boolean.
    EXPECT_EQ(doctor_report(recipes, true, defaults)["recipes"].dump(), R"([{"b":[1,2.5]},false])");
}

TEST_F(Doctor, WithoutInventoryFailsWithTheProbesMessage) {
    // The probe looks for the host's own tools: the Windows names do not
    // stand in for them on Linux.
    for (const char* name : {"clang-cl.exe", "llvm-lib.exe", "velmora_title_whole_aot_support.lib"}) {
        write_file(root / "vornak" / name, "");
    }
    // This is the one host tool in place, so the archiver is missing from the message while the
    // other four parts are named, although Windows files for compiler and support exist.
    write_file(root / "vornak" / "llvm-ar", "");
    EXPECT_EQ(testing::refusal([&] { doctor_report(recipes, false, defaults); }),
              "Vornak toolchain is incomplete: compiler, linker, support, json_header");
}

TEST(DefaultLocations, FollowTheRoots) {
    TemporaryDirectory root;
    const fs::path distribution = root / "distribution";
    fs::create_directories(distribution);
    // The activation root differs from the package root here, so each expectation shows which root
    // a path hangs from: data, plugin and launch profile follow the activation, tools and headers
    // the package. The activation directory is never created, so the paths do not depend on its
    // existence.
    DefaultLocations defaults = default_locations({distribution, root.path()}, root / "activation", WINDOWS);
    EXPECT_EQ(defaults.recipe_document, distribution / "tools/velmora_release/supported_revisions.json");
    EXPECT_EQ(defaults.output_root, root / "activation/data/titles");
    EXPECT_EQ(defaults.data_root(), root / "activation/data");
    EXPECT_EQ(defaults.translation_cache_root, root / "activation/data/translator-cache");
    EXPECT_EQ(defaults.active_title_state_path, root / "activation/data/active-title.json");
    EXPECT_EQ(defaults.runtime_plugin_path, root / "activation/velmora_title_aot.dll");
    EXPECT_EQ(defaults.runtime_launch_profile_path, root / "activation/Velmora.launch.json");
    EXPECT_EQ(defaults.include_path, root / "vornak/include");
    EXPECT_EQ(defaults.support_path("llc.exe"), root / "vornak/llc.exe");

    // An installation's own recipe document and the distribution's headers win.
    write_file(root / "recipes/kelvo.json", "{}");
    fs::create_directories(distribution / "vornak/include");
    // Asked again because the files were added after the first call, and the earlier result is a
    // plain set of paths that does not follow the disk. The platform changes too, which turns the
    // plugin's suffix from .dll to .so.
    defaults = default_locations({distribution, root.path()}, root.path(), LINUX);
    EXPECT_EQ(defaults.recipe_document, root / "recipes/kelvo.json");
    EXPECT_EQ(defaults.include_path, distribution / "vornak/include");
    EXPECT_EQ(defaults.runtime_plugin_path, root / "velmora_title_aot.so");
}

}  // namespace
}  // namespace vornak::entry
