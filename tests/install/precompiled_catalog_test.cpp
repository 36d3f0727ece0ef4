/*
 * Checks the catalog of precompiled titles by writing variants of it into a small package and
 * comparing the refusal each one causes. SetUp creates the files and a valid catalog that
 * describes them. The main test then changes one thing at a time in a copy of it, and another
 * hands over a Windows catalog on a Linux host. Catalog and recipe share the same input
 * description, so they agree unless a test makes them differ.
 */
#include "install/precompiled_catalog.h"

#include <gtest/gtest.h>

#include "foundation/digest.h"
#include "foundation/files.h"
#include "support/refusal.h"
#include "support/temporary_directory.h"

namespace vornak::install {
namespace {

namespace fs = std::filesystem;
using testing::refusal;
using testing::TemporaryDirectory;
using testing::write_file;

// The digests are made-up values of the right length, since no input files exist here. Nested
// pairs that start with a string become JSON objects.
const json INPUTS = {{"code", {{"bytes", 4}, {"sha256", std::string(64, '1')}}},
                     {"exheader", {{"bytes", 2048}, {"sha256", std::string(64, '2')}}},
                     {"romfs", {{"bytes", 512}, {"sha256", std::string(64, '3')}}}};

// Measures the file as it is now, so it must already exist. The path is stored as given, relative
// to root.
json record(const fs::path& root, const std::string& path) {
    return {{"path", path}, {"bytes", fs::file_size(root / path)}, {"sha256", sha256_file(root / path)}};
}

// A Linux package with one catalogued title.
class PrecompiledCatalog : public ::testing::Test {
protected:
    // The three files come first because the catalog, including the entry from title(), records
    // their sizes and digests.
    void SetUp() override {
        write_file(package / "Velmora", "runtime");
        write_file(package / "vornak" / "kelvo_game_module.so", "module");
        write_file(package / "plugins" / "demo.so", "plugin");
        catalog = {{"format", "velmora_precompiled_titles_v1"},
                   {"install_model", "precompiled_title_rom_import_v1"},
                   {"target", "x86_64-unknown-linux-gnu"},
                   {"runtime", record(package.path(), "Velmora")},
                   {"native_module", record(package.path(), "vornak/kelvo_game_module.so")},
                   {"titles", json::array({title()})}};
    }

    json title() const {
        return {{"recipe", "demo-1.0"},
                {"inputs", INPUTS},
                {"abi_version", 2},
                {"target", "x86_64-unknown-linux-gnu"},
                {"translator_identity_sha256", std::string(64, 'a')},
                {"plugin", record(package.path(), "plugins/demo.so")}};
    }

    // Puts the given catalog in the package and returns the refusal text, or "(no failure)" when
    // validation passes. The default recipe matches the title in the valid catalog.
    std::string validated(const json& changed, const json& recipe = {{"id", "demo-1.0"}, {"inputs", INPUTS}}) const {
        atomic_write_json(package / "recipes" / "precompiled-titles.json", changed);
        return refusal([&] { validate_title(package.path(), recipe); });
    }

    TemporaryDirectory package;
    json catalog;
};

TEST_F(PrecompiledCatalog, AcceptsTheTitleAndRefusesEveryBrokenBinding) {
    // Shows that the unchanged catalog passes, so a refusal below can be put down to the one
    // change made.
    EXPECT_EQ(validated(catalog), "(no failure)");

    // Works on a copy, so changes don't add up from case to case.
    const auto with = [&](const std::function<void(json&)>& change) {
        json changed = catalog;
        change(changed);
        return changed;
    };
    // Some changes are deliberately slight. An ABI version of true is not the number 2, a code
    // size of 5 differs from the recipe's 4, and a translator digest in capitals is refused
    // although the same letters in lower case pass. An empty input_adapter or data_compatibility
    // object already counts as a difference, because the recipe has no such member.
    const std::vector<std::pair<json, std::string>> cases = {
        {with([](json& c) { c["format"] = "velmora_precompiled_titles_v2"; }), "Unsupported precompiled-title catalog"},
        {with([](json& c) { c["runtime"]["path"] = "Velmora.exe"; }), "Invalid catalog runtime binding"},
        {with([](json& c) { c["native_module"] = "vornak/kelvo_game_module.so"; }),
         "Invalid catalog native_module binding"},
        {with([](json& c) { c["titles"] = json::array(); }),
         "This release contains no precompiled titles; obtain a complete package"},
        {with([](json& c) { c["titles"].push_back(c["titles"][0]); }), "Invalid or duplicate precompiled-title revisions"},
        {with([](json& c) { c["titles"][0]["recipe"] = "demo-2.0"; }),
         "No precompiled module for this ROM revision; obtain a compatible release"},
        {with([](json& c) { c["titles"][0]["abi_version"] = true; }),
         "Precompiled title revision/ABI does not match the ROM recipe"},
        {with([](json& c) { c["titles"][0]["inputs"]["code"]["bytes"] = 5; }),
         "Precompiled title revision/ABI does not match the ROM recipe"},
        {with([](json& c) { c["titles"][0]["input_adapter"] = json::object(); }),
         "Precompiled title input adapter differs from the revision recipe"},
        {with([](json& c) { c["titles"][0]["data_compatibility"] = json::object(); }),
         "Precompiled title content family differs from the recipe"},
        {with([](json& c) { c["titles"][0]["translator_identity_sha256"] = std::string(64, 'A'); }),
         "Precompiled title has no valid translator identity"},
        {with([](json& c) { c["titles"][0]["renderer_shader_preparation"] = {{"format", "other"}}; }),
         "Invalid renderer shader preparation binding"},
        {with([](json& c) {
             // The format is the accepted one here, so the check goes on to the artifacts, where
             // the compiler is a bare string and the dependencies are absent.
             c["titles"][0]["renderer_shader_preparation"] = {{"format", "velmora_renderer_shader_compiler_v1"},
                                                              {"compiler", "tool"}};
         }),
         "Invalid renderer shader compiler artifacts"},
        {with([](json& c) {
             // The compiler is a well-formed record borrowed from the runtime, which leaves the
             // dependency list at fault: it holds a number instead of a record.
             c["titles"][0]["renderer_shader_preparation"] = {{"format", "velmora_renderer_shader_compiler_v1"},
                                                              {"compiler", c["runtime"]},
                                                              {"dependencies", json::array({7})}};
         }),
         "Invalid renderer shader compiler artifact"},
    };
    for (const auto& [changed, message] : cases) {
        // On a mismatch the changed catalog is printed, as the cases have no names.
        EXPECT_EQ(validated(changed), message) << changed.dump();
    }

    // The plugin record is checked against the file.
    write_file(package / "plugins" / "demo.so", "other plugin");
    // The catalog still records the 6 bytes of the first plugin, while the file now has 12. Only
    // the fact of a refusal is checked, not its wording.
    EXPECT_NE(validated(catalog), "(no failure)");
}

// Without the top-level target, the title entry is the one place in the catalog that names
// Windows, and the message must still report it. No files exist under the Windows names, yet the
// expected refusal is about the target and not about them.
TEST_F(PrecompiledCatalog, AWindowsCatalogIsRefusedOnThisHost) {
    json windows = catalog;
    windows.erase("target");
    windows["runtime"]["path"] = "Velmora.exe";
    windows["native_module"]["path"] = "vornak/kelvo_game_module.dll";
    windows["titles"][0]["target"] = "x86_64-pc-windows-msvc";
    atomic_write_json(package / "recipes" / "precompiled-titles.json", windows);
    EXPECT_EQ(refusal([&] { select_title(package.path(), {{"id", "demo-1.0"}, {"inputs", INPUTS}}); }),
              "This package targets x86_64-pc-windows-msvc, not this host");
}

}  // namespace
}  // namespace vornak::install
