// The guided installation through the install worker of the staged
// executable, and the launch of what it installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "foundation/digest.h"
#include "foundation/process.h"
#include "foundation/files.h"
#include "foundation/host.h"
#include "foundation/json.h"
#include "inputs/cartridge.h"
#include "support/ctr_image_builder.h"
#include "support/demo_package.h"
#include "support/package_copy.h"
#include "support/temporary_directory.h"

namespace vornak {
namespace {

namespace fs = std::filesystem;
using testing::PackageCopy;
using testing::ProcessResult;
using testing::read_file;
using testing::write_file;

constexpr const char* RECIPE_ID = testing::DEMO_RECIPE_ID;
constexpr const char* PLUGIN_PATH = testing::DEMO_PLUGIN;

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

std::vector<std::string> stages_with(std::vector<std::string> stages, std::size_t at,
                                     const std::vector<std::string>& lines) {
    stages.insert(stages.begin() + static_cast<std::ptrdiff_t>(at), lines.begin(), lines.end());
    return stages;
}

// While the title is installed, the texture pack is imported from the
// package's rerozavaz211.zip and the package's shader pack is prepared, each
// once per data folder; a later installation reuses them. The renderer's pass
// shaders and the device pipelines are prepared on every installation, into
// the data folder's renderer cache.
const std::vector<std::string> RENDERER_ASSETS = {
    stage_line("shaders", "Preparing renderer pass shaders (no game boot)..."),
    stage_line("shaders", "Renderer shader preparation: complete"),
    stage_line("pipelines", "Preparing Vulkan pipelines on this GPU (no game boot)..."),
    stage_line("pipelines", "GPU pipeline preparation: complete"),
};
const std::vector<std::string> FIRST_ASSETS = stages_with(
    {
        stage_line("rerozavaz", "Importing native RerOzavaz UI textures..."),
        stage_line("shaders", "Preparing portable shaders (no game recompilation)..."),
        stage_line("shaders", "Prepared 3 portable shader modules."),
    },
    3, RENDERER_ASSETS);
const std::vector<std::string> REUSED_ASSETS =
    stages_with({stage_line("shaders", "Reusing prepared portable shaders...")}, 1, RENDERER_ASSETS);

// The helper's progress lines that the installation read while the helper
// ran; how many it saw depends on how fast the helper was.
const std::vector<std::string> PIPELINE_PROGRESS = {
    stage_line("pipelines", "Preparing GPU pipelines: 1/3"),
    stage_line("pipelines", "Preparing GPU pipelines: 2/3"),
    stage_line("pipelines", "Preparing GPU pipelines: 3/3"),
};

// The stage lines before the terminal event, without the pipeline progress
// lines, which must each be one of the helper's, in order.
std::vector<std::string> stage_lines_of(const std::string& out) {
    std::vector<std::string> lines = lines_of(out);
    if (!lines.empty()) lines.pop_back();
    std::vector<std::string> stages;
    auto progress = PIPELINE_PROGRESS.begin();
    for (const std::string& line : lines) {
        if (line.find("Preparing GPU pipelines: ") == std::string::npos) {
            stages.push_back(line);
            continue;
        }
        progress = std::find(progress, PIPELINE_PROGRESS.end(), line);
        EXPECT_NE(progress, PIPELINE_PROGRESS.end()) << line;
        if (progress != PIPELINE_PROGRESS.end()) ++progress;
    }
    return stages;
}

// The staged package as a release ships it: its own catalog, recipes,
// cartridges, RerOzavaz archive and shader pack.
class GuidedInstall : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path root = package.root();
        for (const char* shipped : {"recipes/precompiled-titles.json", "recipes/kelvo.json", "rerozavaz211.zip",
                                    "shaders/velmora-demo-1.0.kvps", testing::DEMO_USA_CODE_COPIES, PLUGIN_PATH,
                                    "vornak/kelvo_game_module.so"}) {
            ASSERT_TRUE(fs::is_regular_file(root / shipped)) << shipped;
        }
        ASSERT_TRUE(fs::is_directory(root / "resources"));
    }

    json recipes() const { return load_json_object(package.root() / "recipes" / "kelvo.json"); }

    fs::path cartridge(const char* name = testing::DEMO_CARTRIDGE) const { return package.root() / name; }
    fs::path data() const { return package.root() / "data"; }

    // Play mode refuses to launch: it says why on stderr and falls back to the
    // window, which cannot open without a display.
    void expect_play_refused(const std::string& reason) {
        testing::ProcessOptions headless;
        headless.environment = process_environment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
            headless.environment->erase(name);
        }
        const ProcessResult refused = package.run({"--play"}, headless);
        EXPECT_EQ(refused.exit_status, 1);
        EXPECT_EQ(refused.out.rfind("Velmora Vornak GUI is unavailable: ", 0), 0u) << refused.out;
        EXPECT_EQ(refused.err.rfind(reason + "\n", 0), 0u) << refused.err;
    }

    // The worker finds no renderer cache of the user's to adopt: the
    // installation's renderer cache holds only what it prepares itself.
    ProcessResult worker(const fs::path& rom, const fs::path& program = {},
                         const std::optional<Environment>& environment = std::nullopt) const {
        testing::ProcessOptions options;
        options.environment = environment ? *environment : process_environment();
        (*options.environment)["VELMORA_RENDERER_CACHE_DIR"] = (package.root() / "no-user-renderer-cache").string();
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

    // The installation result's renderer receipts: the pass shaders in the
    // data folder's renderer cache (`hits` of them found there already: all
    // or none) and the demo title's three pipelines built into its pipeline
    // cache (found there already after the first time); each receipt is also
    // the latest one under shader-seeds/.
    void expect_renderer_receipts(const ordered_json& build, int hits) const {
        const fs::path cache = fs::canonical(data() / "cache" / "renderer");
        const fs::path seeds = data() / "shader-seeds";
        json shaders(build["renderer_shader_preparation"]);
        EXPECT_EQ(shaders, load_json_object(seeds / "renderer-preparation" / "latest.json"));
        ASSERT_TRUE(shaders["shaders"].is_array());
        std::size_t modules = 0;
        for (const json& shader : shaders["shaders"]) {
            EXPECT_EQ(shader["state"], hits == 0 ? "compiled" : "hit") << shader;
            EXPECT_TRUE(fs::is_regular_file(cache / shader["file"].get<std::string>())) << shader;
            EXPECT_EQ(fs::path(shader["file"].get<std::string>()).parent_path(), "spirv-v2");
            ++modules;
        }
        EXPECT_EQ(modules, 4u);
        shaders.erase("shaders");
        const std::string compiler = sha256_file(package.root() / "renderer" / "velmora-renderer-shaders");
        EXPECT_EQ(shaders, json::parse(R"({"format": "velmora_renderer_shader_preparation_v1",
            "renderer_shader_preparation": "complete", "game_booted": false, "modules": 4, "hits": )" +
                                       std::to_string(hits) + R"(, "compiled": )" + std::to_string(4 - hits) +
                                       R"(, "writes": )" + std::to_string(4 - hits) +
                                       R"(, "compile_failed": 0, "write_failed": 0, "cache_directory": ")" +
                                       cache.string() + R"(", "compiler_sha256": ")" + compiler +
                                       R"(", "dependency_sha256": []})"));

        const fs::path pipeline_cache = cache / "nri_pipeline_cache.bin";
        ASSERT_TRUE(fs::is_regular_file(pipeline_cache));
        const json pipelines(build["device_pipeline_preparation"]);
        EXPECT_EQ(pipelines, load_json_object(seeds / "device-preparation" / "latest.json"));
        const std::string manifest = sha256_file(package.root() / "shaders" / "velmora-demo-1.0.pipelines.json");
        EXPECT_EQ(pipelines, json::parse(R"({"format": "velmora_device_pipeline_preparation_v1",
            "device_pipeline_prewarm": "complete", "total": 3, "prepared": 3, "failed": 0, "game_booted": false,
            "reused": )" + std::to_string(hits == 0 ? 0 : 3) + R"(, "adapter": 0, "game_coverage_proven": false,
            "cache_path": ")" +
                                         pipeline_cache.string() + R"(", "cache_sha256": ")" +
                                         sha256_file(pipeline_cache) + R"(", "pack_sha256": ")" +
                                         sha256_file(package.root() / "shaders" / "velmora-demo-1.0.kvps") +
                                         R"(", "manifest_sha256": ")" + manifest + R"(", "manifest_sha256s": [")" +
                                         manifest + R"("], "helper_sha256": ")" +
                                         sha256_file(package.root() / "renderer" / "velmora-device-pipelines") +
                                         R"(", "dependency_sha256": []})"));
    }

    PackageCopy package{VORNAK_PACKAGE_DIR};
};

// The runtime ran the title's translated code to its own exit.
void expect_title_ran(const json& report) {
    EXPECT_EQ(report["status"], "exited");
    EXPECT_EQ(report["exit_kind"], "requested");
    EXPECT_EQ(report["guest_instructions_interpreted"], 0);
    char result[32];
    std::snprintf(result, sizeof result, "result 0x%08x\n", report["exit_code"].get<std::uint32_t>());
    const std::string output = report["debug_output"];
    EXPECT_TRUE(output.size() > std::strlen(result) && output.ends_with(result)) << output;
}

TEST_F(GuidedInstall, ImageAndExtractedFolderInstallTheSameTitleWhichThenPlays) {
    const ProcessResult image = worker(cartridge());
    ASSERT_EQ(image.exit_status, 0) << image.out << image.err;
    EXPECT_EQ(stage_lines_of(image.out), stages_with(INSTALL_STAGES, 5, FIRST_ASSETS));
    const ordered_json first = terminal(image, "complete");
    EXPECT_EQ(first["status"], "ready");
    EXPECT_EQ(first["recipe"], RECIPE_ID);
    EXPECT_EQ(first["prepared"]["status"], "prepared");
    EXPECT_EQ(first["build"]["objects_compiled"], 0);
    EXPECT_TRUE(first["adaptation"].is_null());
    EXPECT_EQ(first["build"]["active_title"], (data() / "active-title.json").string());
    expect_renderer_receipts(first["build"], 0);
    const std::string pipeline_cache = read_file(data() / "cache" / "renderer" / "nri_pipeline_cache.bin");
    const std::string record = read_file(data() / "active-title.json");
    EXPECT_EQ(load_json_object(data() / "config" / "game_language.json")["selected"], "en");

    testing::TemporaryDirectory folder;
    inputs::extract_decrypted_rom(cartridge(), folder / "extracted");
    const ProcessResult extracted = worker(folder / "extracted");
    ASSERT_EQ(extracted.exit_status, 0) << extracted.out;
    EXPECT_EQ(stage_lines_of(extracted.out), stages_with(INSTALL_STAGES, 5, REUSED_ASSETS));
    const ordered_json second = terminal(extracted, "complete");
    EXPECT_EQ(second["prepared"]["status"], "reused");
    EXPECT_EQ(second["prepared"]["directory"], first["prepared"]["directory"]);
    EXPECT_EQ(second["build"]["package"]["module_sha256"], first["build"]["package"]["module_sha256"]);
    EXPECT_EQ(second["build"]["runtime"], first["build"]["runtime"]);
    // The pass shaders of the first installation are found in the cache; the
    // same pack and manifest make the same pipeline cache.
    expect_renderer_receipts(second["build"], 4);
    EXPECT_EQ(read_file(data() / "cache" / "renderer" / "nri_pipeline_cache.bin"), pipeline_cache);
    EXPECT_EQ(read_file(data() / "active-title.json"), record);
    EXPECT_EQ(staging_directories(), std::vector<std::string>{});

    const ProcessResult play = package.run({"--play"});
    EXPECT_EQ(play.exit_status, 0) << play.out << play.err;
    expect_title_ran(load_json_object(data() / "runtime-state.json"));
}

TEST_F(GuidedInstall, ARepackagedCopyInstallsThroughItsContentFamily) {
    // Another ExHeader signature and another RomFS layout: no recipe matches
    // exactly, the canonical one matches through its content family.
    const ProcessResult result = worker(cartridge(testing::DEMO_REPACKED_CARTRIDGE));
    ASSERT_EQ(result.exit_status, 0) << result.out;
    const ordered_json installed = terminal(result, "complete");
    EXPECT_EQ(installed["recipe"], RECIPE_ID);
    EXPECT_TRUE(installed["adaptation"].is_null());
    EXPECT_EQ(installed["build"]["runtime"]["plugin_sha256"], sha256_file(package.root() / PLUGIN_PATH));
    ASSERT_EQ(package.run({"--play"}).exit_status, 0);
    expect_title_ran(load_json_object(data() / "runtime-state.json"));
}

TEST_F(GuidedInstall, TheRegionalVariantInstallsTheSameTitleThroughItsAdapter) {
    const ProcessResult result = worker(cartridge(testing::DEMO_USA_CARTRIDGE));
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_EQ(stage_lines_of(result.out), stages_with(stages_with(INSTALL_STAGES, 5, FIRST_ASSETS), 3,
                                 {stage_line("adapt", "Adapting this ROM for the existing title module (no "
                                                      "compilation)...")}));
    const ordered_json installed = terminal(result, "complete");
    EXPECT_EQ(installed["recipe"], testing::DEMO_USA_RECIPE_ID);
    EXPECT_EQ(installed["build"]["runtime"]["plugin_sha256"], sha256_file(package.root() / PLUGIN_PATH));
    EXPECT_EQ(installed["build"]["objects_compiled"], 0);

    // The receipt: the player's own inputs, the canonical code rebuilt from
    // them, the ExHeader kept and the RomFS adapted by renaming alone.
    const json usa = recipes()["recipes"][1];
    const ordered_json& receipt = installed["adaptation"];
    EXPECT_EQ(receipt["format"], "velmora_input_adaptation_receipt_v1");
    EXPECT_EQ(receipt["recipe"], testing::DEMO_USA_RECIPE_ID);
    EXPECT_EQ(receipt["program_id"], "000400000F7D0000");
    EXPECT_EQ(json(receipt["source_inputs"]), usa["input_adapter"]["source_inputs"]);
    EXPECT_EQ(json(receipt["execution_inputs"]["code"]), usa["inputs"]["code"]);
    EXPECT_EQ(json(receipt["execution_inputs"]["exheader"]), usa["inputs"]["exheader"]);
    EXPECT_NE(json(receipt["execution_inputs"]["romfs"]), usa["inputs"]["romfs"]);
    EXPECT_EQ(json(receipt["adapter"]), usa["input_adapter"]);
    EXPECT_EQ(receipt["objects_compiled"], 0);
    EXPECT_EQ(json(receipt["resources"]), json::parse(R"({"files": 26, "renamed_directories": 2, "renamed_files": 1,
        "qm_records": 3, "language_slots": {"2": 1, "4": 5, "6": 7},
        "output_format": "romfs_level3_service_view", "payloads_replaced": 0})"));
    EXPECT_EQ(staging_directories(), std::vector<std::string>{});

    ASSERT_EQ(package.run({"--play"}).exit_status, 0);
    expect_title_ran(load_json_object(data() / "runtime-state.json"));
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

    json twins = recipes();
    json twin = twins["recipes"][0];
    twin["id"] = "velmora-demo-twin";
    twins["recipes"].push_back(twin);

    const std::vector<std::tuple<std::string, fs::path, std::function<void()>>> cases = {
        {"the decrypted ROM does not match any supported game revision (program ID 0004000000ABC100)",
         package.root() / "unknown.3ds", [] {}},
        {"the decrypted ROM matches multiple revision recipes", cartridge(),
         [&] { atomic_write_json(package.root() / "recipes" / "kelvo.json", twins); }},
        {"Vornak accepts decrypted ROMs with .3ds or .cci extension", package.root() / "Velmora", [] {}},
        // The adapter's COPY program is bound by size and digest: the same
        // program in other bytes is refused after extraction.
        {std::string("Precompiled artifact failed integrity validation: ") + testing::DEMO_USA_CODE_COPIES,
         cartridge(testing::DEMO_USA_CARTRIDGE),
         [&] {
             const fs::path program = package.root() / testing::DEMO_USA_CODE_COPIES;
             write_file(program, load_json_object(program).dump());
         }},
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
    const auto killed_at = [&](const char* point, const char* rom) {
        Environment environment = process_environment();
        environment["VORNAK_FAULT_POINT"] = point;
        return worker(cartridge(rom), helper, environment);
    };
    const fs::path journal = package.root() / ".vornak-activation" / "journal.json";

    ASSERT_EQ(worker(cartridge()).exit_status, 0);

    // Killed after extraction, after adaptation (the regional variant), after
    // verification, while backing up the targets, with the journal written,
    // and with the body done but the journal not yet removed. A staging
    // directory stays behind until the next installation unless its inputs
    // were already published (an adapted cartridge's extracted inputs stay
    // in it).
    struct Kill {
        const char* point;
        const char* rom;
        std::size_t staging_left;
        bool journal_pending;
    };
    const std::vector<Kill> points = {
        {"guided-extracted", testing::DEMO_CARTRIDGE, 1, false},
        {"guided-adapted", testing::DEMO_USA_CARTRIDGE, 1, false},
        {"guided-verified", testing::DEMO_CARTRIDGE, 0, false},
        {"target-backed-up", testing::DEMO_USA_CARTRIDGE, 1, false},
        {"journal-written", testing::DEMO_USA_CARTRIDGE, 1, true},
        {"body-completed", testing::DEMO_CARTRIDGE, 0, true},
    };
    for (const auto& [point, rom, staging_left, pending] : points) {
        SCOPED_TRACE(point);
        const std::string record = read_file(data() / "active-title.json");
        const std::string profile = read_file(package.root() / "Velmora.launch.json");
        const ProcessResult killed = killed_at(point, rom);
        EXPECT_EQ(killed.exit_status, 128 + SIGKILL) << killed.out << killed.err;
        EXPECT_EQ(staging_directories().size(), staging_left);
        EXPECT_EQ(fs::exists(journal), pending);
        if (pending) {
            expect_play_refused("An activation was interrupted; run Vornak again before playing");
            EXPECT_FALSE(fs::exists(data() / "runtime-state.json"));
        } else {
            // Nothing the launch reads was touched.
            EXPECT_EQ(read_file(data() / "active-title.json"), record);
            EXPECT_EQ(read_file(package.root() / "Velmora.launch.json"), profile);
        }
        // The next installation of the same cartridge recovers and removes
        // what the killed one left.
        const ProcessResult recovered = worker(cartridge(rom));
        ASSERT_EQ(recovered.exit_status, 0) << recovered.out;
        EXPECT_EQ(terminal(recovered, "complete")["status"], "ready");
        EXPECT_FALSE(fs::exists(journal));
        EXPECT_EQ(staging_directories(), std::vector<std::string>{});
    }

    // A journal names the title it was activating: another cartridge cannot
    // take over its recovery.
    EXPECT_EQ(killed_at("journal-written", testing::DEMO_USA_CARTRIDGE).exit_status, 128 + SIGKILL);
    const ProcessResult other = worker(cartridge());
    EXPECT_EQ(other.exit_status, 1);
    EXPECT_EQ(terminal(other, "error"), "Pending activation targets differ; retry the original title installation");
    EXPECT_TRUE(fs::exists(journal));
    EXPECT_EQ(staging_directories(), std::vector<std::string>{});
    ASSERT_EQ(worker(cartridge(testing::DEMO_USA_CARTRIDGE)).exit_status, 0);
    EXPECT_FALSE(fs::exists(journal));

    // Neither the killed runs' directories nor their lock files remain.
    for (const auto& entry : fs::directory_iterator(data())) {
        EXPECT_NE(entry.path().filename().string().rfind(".rom-import-", 0), 0u) << entry.path();
    }
    const ProcessResult play = package.run({"--play"});
    EXPECT_EQ(play.exit_status, 0) << play.out << play.err;
    expect_title_ran(load_json_object(data() / "runtime-state.json"));
}

TEST_F(GuidedInstall, AWorkerWhoseOwnerDiesEndsWith125) {
    Process owner = start_process({"/bin/sleep", "60"});
    ProcessOptions options;
    options.output = StreamTarget::pipe();
    Process running = start_process({package.executable().string(), "--install-worker", "--rom",
                                     cartridge().string(), "--data-root", data().string(), "--owner-pid",
                                     std::to_string(owner.pid())},
                                    options);
    // The first stage line shows the worker is inside the installation.
    std::string seen;
    while (seen.find('\n') == std::string::npos) {
        const std::optional<std::string> piece = running.read_output();
        ASSERT_TRUE(piece.has_value()) << seen;
        seen += *piece;
    }
    EXPECT_EQ(seen.substr(0, seen.find('\n')), INSTALL_STAGES.front());
    owner.kill();
    EXPECT_EQ(running.wait_for(std::chrono::seconds(2)), std::optional<std::int64_t>(125));

    // What it left is removed by the next installation, which completes.
    const ProcessResult next = worker(cartridge());
    ASSERT_EQ(next.exit_status, 0) << next.out;
    EXPECT_EQ(staging_directories(), std::vector<std::string>{});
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
    testing::remeasure_demo_catalog(package.root());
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
    testing::remeasure_demo_catalog(package.root());
    ASSERT_EQ(package.run({"--play"}).exit_status, 0);
    EXPECT_EQ(load_json_object(state_path)["runtime"]["runtime_sha256"], sha256_bytes(runtime_bytes));

    // No launch check is relaxed for a refresh: a changed launch profile stops it.
    json changed = load_json_object(package.root() / "Velmora.launch.json");
    changed["arguments"].push_back("--cheat");
    atomic_write_json(package.root() / "Velmora.launch.json", changed);
    write_file(package.root() / PLUGIN_PATH, newer + "again");
    testing::remeasure_demo_catalog(package.root());
    expect_play_refused(
        "Cannot launch the installed title: The launch profile changed after activation; run Vornak again");
    EXPECT_EQ(load_json_object(state_path)["runtime"]["plugin_sha256"], sha256_bytes(newer));
}

}  // namespace
}  // namespace vornak
