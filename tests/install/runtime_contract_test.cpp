/*
 * Tests the runtime contract by starting from input that is accepted, changing one thing and
 * comparing the refusal text. The product tests edit a JSON document in memory, while the
 * installation tests edit files, launch arguments and a receipt that have to agree with one
 * another. The InstalledRuntime fixture writes a consistent installation to a temporary directory,
 * and check() turns the validator's outcome into a string, with "(no failure)" for acceptance.
 * Edited arguments reach the validator through write_profile(), whereas receipt edits count at
 * once.
 */
#include "install/runtime_contract.h"

#include <gtest/gtest.h>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "support/refusal.h"
#include "support/temporary_directory.h"

namespace vornak::install {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::refusal;
using testing::TemporaryDirectory;
using testing::write_file;

// The baseline has to be accepted as it stands, because the refusal cases are single edits of it.
// Each call parses a new document, so an edit in one case cannot reach another.
json playable_product() {
    return parse_json(R"({
        "format": "velmora_product_info_v1", "runtime": "kelvo_native_game", "whole_aot_plugin_abi": 2,
        "capabilities": {"nri": true, "f1": true, "rerozavaz": true},
        "default_config": {"Graphics": {"Preset": "Custom", "FrameRate": {"Mode": "Interpolated2x"}}}})");
}

// Each row differs from the baseline in one place, so the expected message can be tied to that
// place. The first row is the unedited product, which shows that the baseline itself is not what
// gets refused.
TEST(ValidateProductInfo, RefusesAnythingButThePlayableRuntime) {
    const auto changed = [](const std::function<void(json&)>& change) {
        json product = playable_product();
        change(product);
        return product;
    };
    const std::string not_abi = "This is not the playable Velmora ABI-v2 runtime";
    const std::string no_support = "Velmora is missing NRI, F1 or RerOzavaz support";
    const std::string no_defaults = "Runtime did not publish its graphics defaults";
    const std::string no_interpolation = "Runtime defaults do not enable visual interpolation x2";
    // Several rows keep a plausible value but change its JSON type: the ABI as the string "2", the
    // f1 flag as the number 1, capabilities as an array. They pin down that the validator compares
    // types strictly and answers with its own message instead of a JSON type error.
    const std::pair<json, std::string> cases[] = {
        {playable_product(), "(no failure)"},
        {changed([](json& p) { p["format"] = "velmora_product_info_v2"; }), not_abi},
        {changed([](json& p) { p["whole_aot_plugin_abi"] = 1; }), not_abi},
        {changed([](json& p) { p["whole_aot_plugin_abi"] = "2"; }), not_abi},
        {changed([](json& p) { p.erase("runtime"); }), not_abi},
        {changed([](json& p) { p.erase("capabilities"); }), no_support},
        {changed([](json& p) { p["capabilities"]["f1"] = 1; }), no_support},
        {changed([](json& p) { p["capabilities"] = json::array(); }), no_support},
        {changed([](json& p) { p["default_config"] = "x"; }), no_defaults},
        {changed([](json& p) { p["default_config"].erase("Graphics"); }), no_defaults},
        {changed([](json& p) { p["default_config"]["Graphics"]["Preset"] = "High"; }), no_interpolation},
        {changed([](json& p) { p["default_config"]["Graphics"]["FrameRate"] = "Interpolated2x"; }), no_interpolation},
        {changed([](json& p) { p["default_config"]["Graphics"].erase("FrameRate"); }), no_interpolation},
    };
    for (const auto& [product, message] : cases) {
        // The dumped product identifies the failing row, since several rows expect the same
        // message.
        EXPECT_EQ(refusal([&] { validate_product_info(product); }), message) << product.dump();
    }
}

// The return value tells creation (true) from an existing file (false). The steps share one path,
// so their order matters: the first call has to find no file, and the later ones test what was put
// there.
TEST(EnsureRuntimeConfig, CreatesOnceAndNeverOverwrites) {
    TemporaryDirectory directory;
    // The config directory does not exist yet, so the first call has to create it as well as the
    // file.
    const fs::path config = directory / "config" / "Velmora.json";
    EXPECT_TRUE(ensure_runtime_config(config, playable_product()));
    EXPECT_EQ(load_json_object(config), playable_product()["default_config"]);

    // This text lacks the default frame rate settings and has a key the defaults do not know.
    // Merging in defaults, dropping unknown keys or merely reformatting would change the bytes
    // compared below.
    const std::string players = "{\"Graphics\": {\"Preset\": \"Low\"}, \"OldSetting\": 1}";
    write_file(config, players);
    EXPECT_FALSE(ensure_runtime_config(config, playable_product()));
    EXPECT_EQ(read_file(config), players);

    // An empty array is valid JSON but not an object. An existing file is therefore still checked,
    // and an unusable one raises an error.
    write_file(config, "[]");
    EXPECT_THROW(ensure_runtime_config(config, playable_product()), ValueError);

    // The product is refused before anything is written, so a rejected runtime leaves no
    // configuration behind.
    json broken = playable_product();
    broken["capabilities"]["nri"] = false;
    EXPECT_THROW(ensure_runtime_config(directory / "other.json", broken), ValueError);
    EXPECT_FALSE(fs::exists(directory / "other.json"));
}

// An installation as activation leaves it: runtime and plugin side by side,
// a prepared title, the player's configuration and a launch profile that
// routes the runtime to all of them.
class InstalledRuntime : public ::testing::Test {
protected:
    // Besides the test framework, the refusal test calls this before each case, so it must restore
    // whatever a case may have damaged. Files are rewritten, and the arguments and receipt are
    // assigned whole. Extra files from earlier cases stay, but the restored profile and receipt do
    // not refer to them.
    void SetUp() override {
        write_file(runtime, "runtime executable");
        write_file(root / "velmora_title_aot.so", "title plugin");
        write_file(title / "process-manifest.json", "{}");
        write_file(data / "config" / "Velmora.json", "{}");
        write_file(data / "config" / "rerozavaz_ui.json", "{}");
        fs::create_directories(data / "savedata");
        write_file(title / "textures.kvtu", "textures");
        // Options and values alternate, and tests address them by position: index 1 is the plugin
        // path and index 5 the --config value. Inserting a pair near the front would shift those
        // indexes.
        arguments = {"--title-plugin", "${profile_dir}/velmora_title_aot.so",
                     "--a32-process-manifest", "${profile_dir}/data/titles/r/k/process-manifest.json",
                     "--config", "${profile_dir}/data/config/Velmora.json",
                     "--rerozavaz-config", "${profile_dir}/data/config/rerozavaz_ui.json",
                     "--save-data", "${profile_dir}/data/savedata",
                     "--renderer", "nri"};
        write_profile();
        // The digests are taken from the same literals that were written above, so both places
        // must change together. The relative paths start at the title directory: four steps up
        // from data/titles/r/k lead back to the root.
        receipt = {{"status", "ready"},
                   {"runtime_sha256", sha256_bytes("runtime executable")},
                   {"plugin_sha256", sha256_bytes("title plugin")},
                   {"plugin", "../../../../velmora_title_aot.so"},
                   {"launch_profile", "../../../../Velmora.launch.json"}};
    }

    // Must follow each edit of arguments that should be seen, because the validator is given no
    // argument list and reads the profile from disk. It leaves the receipt alone, so a profile
    // digest recorded earlier no longer matches after a change.
    void write_profile() {
        write_file(profile, json{{"format", LAUNCH_PROFILE_FORMAT}, {"arguments", arguments}}.dump());
    }

    std::string check() const {
        return refusal([&] { validate_installed_runtime(runtime, title, data, receipt, LINUX); });
    }

    // Declared first because the paths below are initialized from it, and members are initialized
    // in declaration order.
    TemporaryDirectory root;
    fs::path runtime = root / "Velmora";
    fs::path title = root / "data" / "titles" / "r" / "k";
    fs::path data = root / "data";
    fs::path profile = root / "Velmora.launch.json";
    json arguments;
    json receipt;
};

// Covers the optional receipt entries in both states: the profile digest absent and then recorded,
// the plugin path recorded and then absent.
TEST_F(InstalledRuntime, AcceptsTheTupleActivationPublished) {
    EXPECT_EQ(validate_installed_runtime(runtime, title, data, receipt, LINUX), profile);
    receipt["launch_profile_sha256"] = sha256_bytes(read_file(profile));
    EXPECT_EQ(check(), "(no failure)");

    // Without --title-plugin the plugin beside the runtime is the one loaded.
    arguments.erase(0);
    // The first erase moved the option's value to index 0, so this one removes that value and
    // leaves whole pairs.
    arguments.erase(0);
    write_profile();
    // The recorded digest belongs to the profile before the rewrite and would cause a refusal of
    // its own.
    receipt.erase("launch_profile_sha256");
    receipt.erase("plugin");
    EXPECT_EQ(check(), "(no failure)");
}

// The table stores each damage as a function, so building it changes nothing. The expected texts
// are computed up front, which works because the root path stays the same for the whole test.
TEST_F(InstalledRuntime, RefusesChangedOrForeignParts) {
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { receipt["status"] = "prepared"; }, "The active title has no ready playable runtime; run Vornak again"},
        {[&] { receipt["target"] = "x86_64-pc-windows-msvc"; },
         "Installed runtime belongs to another platform; run this platform's Vornak"},
        {[&] { receipt["target"] = "riscv64-unknown-linux-gnu"; },
         "Unsupported release target: riscv64-unknown-linux-gnu"},
        {[&] { write_file(runtime, "runtime executablE"); },
         "Installed runtime identity mismatch: " + runtime.string() + "; run Vornak again"},
        {[&] { receipt["plugin_sha256"] = sha256_bytes("other"); },
         "Installed runtime identity mismatch: " + (root / "velmora_title_aot.so").string() + "; run Vornak again"},
        {[&] { receipt["launch_profile"] = ""; }, "The active title has no launch profile"},
        {[&] { receipt["launch_profile_sha256"] = sha256_bytes("older profile"); },
         "The launch profile changed after activation; run Vornak again"},
        {[&] { write_file(profile, R"({"format": "other", "arguments": []})"); }, "Invalid installed launch profile"},
        {[&] { write_file(profile, json{{"format", LAUNCH_PROFILE_FORMAT}, {"arguments", {"--x", 1}}}.dump()); },
         "Invalid installed launch profile"},
        {[&] {
             arguments[1] = (root / "elsewhere.so").string();
             write_profile();
         },
         "Launch profile selects another title plugin"},
        {[&] {
             arguments.erase(0);
             arguments.erase(0);
             write_profile();
             // This copy has the recorded digest, so the identity check alone would pass. The
             // refusal comes from the profile: without --title-plugin it does not select this
             // file.
             write_file(title / "plugin.so", "title plugin");
             receipt["plugin"] = "plugin.so";
         },
         "Launch profile does not select the installed plugin generation"},
        {[&] {
             // The repeated option carries the same value as the first, so repetition alone is
             // enough for a refusal.
             arguments.push_back("--config");
             arguments.push_back("${profile_dir}/data/config/Velmora.json");
             write_profile();
         },
         "Missing or duplicate installed profile option: --config"},
        {[&] {
             // The other file exists and holds the same content, which leaves its location as the
             // reason for the refusal.
             write_file(root / "other" / "Velmora.json", "{}");
             arguments[5] = "${profile_dir}/other/Velmora.json";
             write_profile();
         },
         "Launch profile points to another installation: --config"},
        {[&] { fs::remove(data / "savedata"); }, "Launch profile points to another installation: --save-data"},
        {[&] { write_file(data / "config" / "rerozavaz_ui.json", "[]"); },
         (data / "config" / "rerozavaz_ui.json").string() + " does not contain a JSON object"},
        {[&] { receipt["pica_shader_pack"] = {{"path", "textures.kvtu"}, {"sha256", sha256_bytes("textures")}}; },
         "Installed PICA shader pack routing is missing or duplicated"},
        {[&] {
             // The option is added together with the receipt entry so that routing succeeds and
             // the digest comparison is reached.
             receipt["rerozavaz_textures"] = {{"path", "textures.kvtu"}, {"sha256", sha256_bytes("other")}};
             arguments.push_back("--rerozavaz-texture-overrides");
             arguments.push_back((title / "textures.kvtu").string());
             write_profile();
         },
         "Installed RerOzavaz textures changed or are missing; run Vornak again"},
        {[&] { receipt["renderer_cache"] = {{"path", "cache"}}; },
         "Installed renderer cache routing is missing or duplicated"},
        {[&] {
             // The directory exists and the option is given once, so what remains wrong is that it
             // differs from the recorded cache.
             fs::create_directories(root / "cache-b");
             receipt["renderer_cache"] = {{"path", "cache"}};
             arguments.push_back("--renderer-cache-directory");
             arguments.push_back((root / "cache-b").string());
             write_profile();
         },
         "Launch profile points to another renderer cache"},
    };
    for (const auto& [damage, message] : cases) {
        // Restores the baseline first; otherwise damage would pile up and an earlier case's
        // message could hide the current one.
        SetUp();
        damage();
        EXPECT_EQ(check(), message);
    }
}

// The receipt decides what is required. A shader pack option without a receipt entry is accepted,
// while the refusal test above shows that an entry without the option is not.
TEST_F(InstalledRuntime, OptionalArtifactsAreCheckedOnlyWhenRecorded) {
    arguments.push_back("--pica-aot-shader-pack");
    arguments.push_back("${profile_dir}/data/titles/r/k/textures.kvtu");
    write_profile();
    EXPECT_EQ(check(), "(no failure)");
    receipt["pica_shader_pack"] = {{"path", "textures.kvtu"}, {"sha256", sha256_bytes("textures")}};
    EXPECT_EQ(check(), "(no failure)");
}

}  // namespace
}  // namespace vornak::install
