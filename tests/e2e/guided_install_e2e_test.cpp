// The guided installation through the install worker of the staged
// executable, and the launch of what it installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/host.h"
#include "foundation/json.h"
#include "inputs/cartridge.h"
#include "inputs/content_family.h"
#include "support/ctr_image_builder.h"
#include "support/package_copy.h"
#include "support/temporary_directory.h"

namespace vornak {
namespace {

namespace fs = std::filesystem;
using testing::PackageCopy;
using testing::ProcessResult;
using testing::read_file;
using testing::write_file;

constexpr const char* RECIPE_ID = "velmora-demo-1.0";
constexpr const char* PLUGIN_PATH = "plugins/velmora-demo-1.0/velmora_title_aot.so";

json file_record(const fs::path& root, const std::string& path) {
    return {{"path", path}, {"bytes", fs::file_size(root / path)}, {"sha256", sha256_file(root / path)}};
}

std::string stage_line(const std::string& key, const std::string& message) {
    return R"({"vornak_worker_event": "stage", "payload": [")" + key + R"(", ")" + message + R"("]})";
}

const std::vector<std::string> INSTALL_STAGES = {
    stage_line("preflight", "Checking the playable runtime and precompiled title catalog..."),
    stage_line("extract", "Extracting native title data from the decrypted ROM..."),
    stage_line("verify", "Identifying and verifying the supported game revision..."),
    stage_line("prepare", "Preparing the private local title index..."),
    stage_line("activate", "Installing the verified precompiled title..."),
    stage_line("ready", "The title is ready to play."),
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A package whose catalog ships a precompiled plugin for the demo cartridge.
class GuidedInstall : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path root = package.root();
        fs::create_directories(root / "resources");
        // The package's own game module and the demo title's plugin, built
        // from the demo title by the whole-AOT backend's command lines.
        ASSERT_TRUE(fs::is_regular_file(root / "vornak" / "kelvo_game_module.so"));
        ASSERT_TRUE(fs::is_regular_file(root / PLUGIN_PATH));
        write_catalog();
    }

    json demo_recipe() const {
        return load_json_object(package.root() / "distribution" / "tools" / "velmora_release" /
                                "supported_revisions.json")["recipes"][0];
    }

    void write_catalog() const { write_catalog(demo_recipe()); }

    void write_catalog(const json& recipe) const {
        const fs::path root = package.root();
        json title = {{"recipe", RECIPE_ID},
                      {"inputs", recipe["inputs"]},
                      {"abi_version", 2},
                      {"target", "x86_64-unknown-linux-gnu"},
                      {"translator_identity_sha256", std::string(64, 'a')},
                      {"plugin", file_record(root, PLUGIN_PATH)}};
        if (recipe.contains("data_compatibility")) {
            title["data_compatibility"] = recipe["data_compatibility"];
        }
        atomic_write_json(root / "recipes" / "precompiled-titles.json",
                          {{"format", "velmora_precompiled_titles_v1"},
                           {"install_model", "precompiled_title_rom_import_v1"},
                           {"target", "x86_64-unknown-linux-gnu"},
                           {"runtime", file_record(root, "Velmora")},
                           {"native_module", file_record(root, "vornak/kelvo_game_module.so")},
                           {"titles", json::array({title})}});
    }

    fs::path cartridge() const { return package.root() / "demo" / "velmora-demo.3ds"; }
    fs::path data() const { return package.root() / "data"; }

    ProcessResult worker(const fs::path& rom, const fs::path& program = {},
                         const std::optional<Environment>& environment = std::nullopt) const {
        testing::ProcessOptions options;
        options.environment = environment;
        return testing::run_process(program.empty() ? package.executable() : program,
                                    {"--install-worker", "--rom", rom.string(), "--data-root", data().string()},
                                    options);
    }

    // The payload of the last line, which must be the terminal event.
    static ordered_json terminal(const ProcessResult& result, const std::string& event) {
        const std::vector<std::string> lines = lines_of(result.out);
        EXPECT_FALSE(lines.empty()) << result.err;
        const ordered_json last = lines.empty() ? ordered_json() : ordered_json::parse(lines.back());
        EXPECT_EQ(last.value("vornak_worker_event", ""), event) << result.out;
        return last.value("payload", ordered_json());
    }

    std::vector<std::string> staging_directories() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(data())) {
            if (entry.path().filename().string().rfind(".rom-import-", 0) == 0 && entry.is_directory()) {
                found.push_back(entry.path().filename().string());
            }
        }
        return found;
    }

    PackageCopy package{VORNAK_PACKAGE_DIR};
};

TEST_F(GuidedInstall, ImageAndExtractedFolderInstallTheSameTitleWhichThenPlays) {
    const ProcessResult image = worker(cartridge());
    ASSERT_EQ(image.exit_status, 0) << image.out << image.err;
    std::vector<std::string> lines = lines_of(image.out);
    lines.pop_back();
    EXPECT_EQ(lines, INSTALL_STAGES);
    const ordered_json first = terminal(image, "complete");
    EXPECT_EQ(first["status"], "ready");
    EXPECT_EQ(first["recipe"], RECIPE_ID);
    EXPECT_EQ(first["prepared"]["status"], "prepared");
    EXPECT_EQ(first["build"]["objects_compiled"], 0);
    EXPECT_TRUE(first["adaptation"].is_null());
    EXPECT_EQ(first["build"]["active_title"], (data() / "active-title.json").string());
    const std::string record = read_file(data() / "active-title.json");
    EXPECT_EQ(load_json_object(data() / "config" / "game_language.json")["selected"], "en");

    testing::TemporaryDirectory folder;
    inputs::extract_decrypted_rom(cartridge(), folder / "extracted");
    const ProcessResult extracted = worker(folder / "extracted");
    ASSERT_EQ(extracted.exit_status, 0) << extracted.out;
    const ordered_json second = terminal(extracted, "complete");
    EXPECT_EQ(second["prepared"]["status"], "reused");
    EXPECT_EQ(second["prepared"]["directory"], first["prepared"]["directory"]);
    EXPECT_EQ(second["build"]["package"]["module_sha256"], first["build"]["package"]["module_sha256"]);
    EXPECT_EQ(second["build"]["runtime"], first["build"]["runtime"]);
    EXPECT_EQ(read_file(data() / "active-title.json"), record);
    EXPECT_EQ(staging_directories(), std::vector<std::string>{});

    const ProcessResult play = package.run({"--play"});
    EXPECT_EQ(play.exit_status, 0) << play.out << play.err;
    // The runtime ran the title's translated code to its own exit.
    const json report = load_json_object(data() / "runtime-state.json");
    EXPECT_EQ(report["status"], "exited");
    EXPECT_EQ(report["exit_kind"], "requested");
    EXPECT_EQ(report["guest_instructions_interpreted"], 0);
    char result[32];
    std::snprintf(result, sizeof result, "result 0x%08x\n", report["exit_code"].get<std::uint32_t>());
    const std::string output = report["debug_output"];
    EXPECT_TRUE(output.size() > std::strlen(result) && output.ends_with(result)) << output;
}

TEST_F(GuidedInstall, ARepackagedCopyInstallsThroughItsContentFamily) {
    testing::TemporaryDirectory folder;
    const inputs::ExtractedTitleInputs original = inputs::extract_decrypted_rom(cartridge(), folder / "original");
    const json family =
        inputs::content_family::identity({original.code.path, original.exheader.path, original.romfs.path});
    json recipe = demo_recipe();
    recipe["data_compatibility"] = {{"format", "velmora_content_family_v1"}, {"source", family}, {"execution", family}};
    atomic_write_json(package.root() / "recipes" / "kelvo.json",
                      {{"format", "velmora_supported_revisions_v1"}, {"recipes", json::array({recipe})}});
    write_catalog(recipe);

    // A re-signed ExHeader: other bytes, the same content.
    fs::create_directories(folder / "repackaged");
    for (const char* name : {"code.bin", "exheader.bin", "romfs.bin"}) {
        fs::copy_file(folder / "original" / name, folder / "repackaged" / name);
    }
    std::string exheader = read_file(folder / "repackaged" / "exheader.bin");
    exheader[1024] = static_cast<char>(exheader[1024] ^ 0x5A);
    write_file(folder / "repackaged" / "exheader.bin", exheader);

    const ProcessResult result = worker(folder / "repackaged");
    ASSERT_EQ(result.exit_status, 0) << result.out;
    const ordered_json installed = terminal(result, "complete");
    EXPECT_EQ(installed["recipe"], RECIPE_ID);
    EXPECT_EQ(installed["build"]["runtime"]["plugin_sha256"], sha256_file(package.root() / PLUGIN_PATH));
    EXPECT_EQ(package.run({"--play"}).exit_status, 0);
}

TEST_F(GuidedInstall, FailuresLeaveNoStagingAndKeepTheActiveTitle) {
    // A staging directory a killed worker left behind.
    write_file(data() / ".rom-import-0123456789abcdef0123456789abcdef" / "code.bin", "left over");
    ASSERT_EQ(worker(cartridge()).exit_status, 0);
    EXPECT_EQ(staging_directories(), std::vector<std::string>{});
    const std::string record = read_file(data() / "active-title.json");
    const std::string profile = read_file(package.root() / "Velmora.launch.json");

    testing::NcchSpec unknown;
    unknown.program_id = 0x0004000000ABC100;
    unknown.code = std::string(0x1000, '\x11');
    unknown.romfs = testing::ivfc_stub("unknown title");
    testing::write_ncch_image(package.root() / "unknown.3ds", unknown);

    json recipes = load_json_object(package.root() / "distribution" / "tools" / "velmora_release" /
                                    "supported_revisions.json");
    json twin = recipes["recipes"][0];
    twin["id"] = "velmora-demo-twin";
    recipes["recipes"].push_back(twin);

    const std::vector<std::tuple<std::string, fs::path, std::function<void()>>> cases = {
        {"the decrypted ROM does not match any supported game revision (program ID 0004000000ABC100)",
         package.root() / "unknown.3ds", [] {}},
        {"the decrypted ROM matches multiple revision recipes", cartridge(),
         [&] { atomic_write_json(package.root() / "recipes" / "kelvo.json", recipes); }},
        {"Vornak accepts decrypted ROMs with .3ds or .cci extension", package.root() / "Velmora", [] {}},
    };
    for (const auto& [message, rom, arrange] : cases) {
        arrange();
        const ProcessResult failed = worker(rom);
        EXPECT_EQ(failed.exit_status, 1) << message;
        EXPECT_EQ(terminal(failed, "error"), message);
        EXPECT_EQ(staging_directories(), std::vector<std::string>{}) << message;
        EXPECT_EQ(read_file(data() / "active-title.json"), record) << message;
        EXPECT_EQ(read_file(package.root() / "Velmora.launch.json"), profile) << message;
    }
}

TEST_F(GuidedInstall, KilledWorkersAreRecoveredAndLaunchWaitsForRecovery) {
    const fs::path helper = package.root() / "VelmoraVornakCrash";
    fs::copy_file(GUIDED_CRASH_HELPER, helper);
    const auto killed_at = [&](const char* point) {
        Environment environment = process_environment();
        environment["VORNAK_FAULT_POINT"] = point;
        return worker(cartridge(), helper, environment);
    };

    // Killed right after extraction: its staging directory stays behind
    // until the next installation.
    const ProcessResult extracted = killed_at("guided-extracted");
    EXPECT_NE(extracted.exit_status, 0);
    EXPECT_EQ(staging_directories().size(), 1u);
    EXPECT_EQ(killed_at("guided-verified").exit_status, extracted.exit_status);

    // Killed inside the activation transaction: the journal stays pending.
    EXPECT_EQ(killed_at("journal-written").exit_status, extracted.exit_status);
    EXPECT_TRUE(fs::exists(package.root() / ".vornak-activation" / "journal.json"));
    // Play mode refuses to launch and falls back to the window, which cannot
    // open without a display; the game never started.
    testing::ProcessOptions headless;
    headless.environment = process_environment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        headless.environment->erase(name);
    }
    const ProcessResult refused = package.run({"--play"}, headless);
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.out.rfind("Velmora Vornak GUI is unavailable: ", 0), 0u) << refused.out;
    EXPECT_FALSE(fs::exists(data() / "runtime-state.json"));

    const ProcessResult recovered = worker(cartridge());
    ASSERT_EQ(recovered.exit_status, 0) << recovered.out;
    EXPECT_FALSE(fs::exists(package.root() / ".vornak-activation" / "journal.json"));
    // Neither the killed runs' directories nor their lock files remain.
    for (const auto& entry : fs::directory_iterator(data())) {
        EXPECT_NE(entry.path().filename().string().rfind(".rom-import-", 0), 0u) << entry.path();
    }
    EXPECT_EQ(package.run({"--play"}).exit_status, 0);
}

TEST_F(GuidedInstall, PackageRefreshRepublishesANewerPluginWithoutImportingAgain) {
    ASSERT_EQ(worker(cartridge()).exit_status, 0);
    const fs::path title = load_json_object(data() / "active-title.json")["directory"].get<std::string>();
    const fs::path state_path = data() / title / "vornak-state.json";
    const std::string state = read_file(state_path);
    const std::string profile = read_file(package.root() / "Velmora.launch.json");

    // An unchanged package: nothing is written.
    ASSERT_EQ(package.run({"--play"}).exit_status, 0);
    EXPECT_EQ(read_file(state_path), state);
    EXPECT_EQ(read_file(package.root() / "Velmora.launch.json"), profile);

    // A newer plugin: re-published, the inputs not imported again.
    const auto sources_time = fs::last_write_time(data() / "sources");
    std::string newer = read_file(package.root() / PLUGIN_PATH);
    newer += std::string("\0newer build", 12);
    write_file(package.root() / PLUGIN_PATH, newer);
    write_catalog();
    const ProcessResult play = package.run({"--play"});
    ASSERT_EQ(play.exit_status, 0) << play.out << play.err;
    const json runtime = load_json_object(state_path)["runtime"];
    EXPECT_EQ(runtime["plugin_sha256"], sha256_bytes(newer));
    EXPECT_TRUE(fs::is_regular_file(package.root() / "private-plugins" / sha256_bytes(newer) / "velmora_title_aot.so"));
    EXPECT_EQ(fs::last_write_time(data() / "sources"), sources_time);
    EXPECT_EQ(staging_directories(), std::vector<std::string>{});

    // A newer runtime: the title is bound to it.
    std::string runtime_bytes = read_file(package.root() / "Velmora");
    runtime_bytes += "newer runtime";
    write_file(package.root() / "Velmora", runtime_bytes);
    fs::permissions(package.root() / "Velmora", fs::perms::owner_all);
    write_catalog();
    ASSERT_EQ(package.run({"--play"}).exit_status, 0);
    EXPECT_EQ(load_json_object(state_path)["runtime"]["runtime_sha256"], sha256_bytes(runtime_bytes));

    // No launch check is relaxed for a refresh: a changed launch profile stops it.
    json changed = load_json_object(package.root() / "Velmora.launch.json");
    changed["arguments"].push_back("--cheat");
    atomic_write_json(package.root() / "Velmora.launch.json", changed);
    write_file(package.root() / PLUGIN_PATH, newer + "again");
    write_catalog();
    const ProcessResult refused = package.run({"--play"});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.out, "{\n  \"status\": \"error\",\n  \"error\": \"Cannot launch the installed title: The "
                           "launch profile changed after activation; run Vornak again\"\n}\n");
    EXPECT_EQ(load_json_object(state_path)["runtime"]["plugin_sha256"], sha256_bytes(newer));
}

}  // namespace
}  // namespace vornak
