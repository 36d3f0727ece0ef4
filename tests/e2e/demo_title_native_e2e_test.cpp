// The demo title installed the way Vornak publishes a title and played by the
// game runtime: the plugin built from its code by the whole-AOT generator runs
// natively and ends with the same result and debug text as the title under
// Unicorn and as the same C built for the host.
#include <gtest/gtest.h>

#include "content/module_packaging.h"
#include "desktop/game_language.h"
#include "foundation/files.h"
#include "foundation/json.h"
#include "inputs/cartridge.h"
#include "install/game_runtime.h"
#include "install/runtime_contract.h"
#include "support/demo_title_runs.h"
#include "support/package_copy.h"

namespace vornak {
namespace {

namespace fs = std::filesystem;
using testing::DemoInputs;
using testing::DemoRun;
using testing::PackageCopy;

const fs::path DEMO_TITLE_DIR = KELVO_DEMO_OUTPUT_DIR;

class DemoTitleNative : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path root = package.root();
        const auto extracted = inputs::extract_decrypted_rom(root / "demo" / "velmora-demo.3ds", root / "extracted");
        const testing::ProcessResult prepare =
            package.run({"prepare", "--recipe", "velmora-demo-1.0", "--code", extracted.code.path.string(), "--exheader",
                         extracted.exheader.path.string(), "--romfs", extracted.romfs.path.string(), "--output-root",
                         (data / "titles").string()});
        ASSERT_EQ(prepare.exit_status, 0) << prepare.out << prepare.err;
        directory = parse_json(prepare.out)["directory"].get<std::string>();

        fs::create_directories(root / "resources");
        content::publish_private_runtime({directory, root / "plugins" / "velmora-demo-1.0" / "velmora_title_aot.so",
                                          root / "velmora_title_aot.so", root / "Velmora.launch.json", data,
                                          std::nullopt, root});
        desktop::install(data, desktop::discover(root / "Velmora", extracted.romfs.path));
        desktop::select(data, "fr");
        profile = install::validate_installed_runtime(root / "Velmora", directory, data,
                                                      load_json_object(directory / "vornak-state.json")["runtime"]);
    }

    // Plays the installed title as play mode does and gives its report.
    json play(int expected_status = 0) const {
        fs::remove(data / "runtime-state.json");
        EXPECT_EQ(install::launch_runtime(package.root() / "Velmora", profile, package.root()), expected_status);
        return load_json_object(data / "runtime-state.json");
    }

    // The inputs a console of another memory mode and model gives the title:
    // its configuration memory and shared page, as the process manifest sets them.
    void set_inputs(const DemoInputs& inputs) const {
        json manifest = load_json_object(directory / "process-manifest.json");
        for (json& region : manifest["process"]["system_regions"]) {
            for (json& value : region["initial_values"]) {
                const auto offset = value["offset"].get<std::uint32_t>();
                if (region["name"] == "ctr_config_memory" && offset == 0x40) value["value"] = inputs.app_memory;
                if (region["name"] == "ctr_config_memory" && offset == 0x30) value["value"] = inputs.memory_mode;
                if (region["name"] == "ctr_shared_page" && offset == 0x04) value["value"] = inputs.running_hw;
            }
        }
        atomic_write_json(directory / "process-manifest.json", manifest);
    }

    PackageCopy package{VORNAK_PACKAGE_DIR};
    fs::path data = package.root() / "data";
    fs::path directory;
    fs::path profile;
};

TEST_F(DemoTitleNative, RunsToTheResultOfUnicornAndOfTheHostBuild) {
    // The first case is what the prepared manifest itself gives (memory mode 0, an old model).
    const DemoInputs cases[] = {{0x04000000, 0, 1}, {0x07C00000, 6, 2}, {0x02000000, 5, 1}};
    for (const DemoInputs& inputs : cases) {
        SCOPED_TRACE(inputs.memory_mode);
        if (&inputs != &cases[0]) set_inputs(inputs);
        const json report = play();
        const DemoRun emulated = testing::run_demo_under_unicorn(DEMO_TITLE_DIR, inputs);
        const DemoRun host = testing::run_demo_on_host(KELVO_DEMO_HOST, inputs);
        ASSERT_TRUE(emulated.failure.empty()) << emulated.failure;
        ASSERT_TRUE(host.failure.empty()) << host.failure;

        EXPECT_EQ(report["status"], "exited");
        EXPECT_EQ(report["exit_code"], emulated.result);
        EXPECT_EQ(report["exit_code"], host.result);
        EXPECT_EQ(report["debug_output"], emulated.output);
        EXPECT_EQ(report["debug_output"], host.output);
        EXPECT_EQ(report["guest_instructions_interpreted"], 0);
        EXPECT_EQ(report["language"], "fr");
    }
}

TEST_F(DemoTitleNative, ReportsAGuestFaultWithItsAddress) {
    // Without the shared page the title's read of its running-hardware byte
    // touches unmapped guest memory: the runtime reports it, it does not crash.
    json manifest = load_json_object(directory / "process-manifest.json");
    json& regions = manifest["process"]["system_regions"];
    for (std::size_t i = 0; i < regions.size(); ++i)
        if (regions[i]["name"] == "ctr_shared_page") regions.erase(i);
    atomic_write_json(directory / "process-manifest.json", manifest);

    const json report = play(1);
    EXPECT_EQ(report["status"], "guest_fault");
    EXPECT_EQ(report["exit_address"], 0x1FF81004);
    EXPECT_EQ(report["fault_write"], false);
    EXPECT_EQ(report["debug_output"], "");
}

TEST_F(DemoTitleNative, RefusesProfilesAndManifestsItCannotTrust) {
    const json good = load_json_object(profile);
    const std::string manifest = read_file_bytes(directory / "process-manifest.json");
    const struct {
        const char* option;  // replaced or added
        const char* value;
        const char* manifest;  // process manifest text, or null to keep it
        const char* message;
    } cases[] = {
        {"--renderer", "vulkan", nullptr, "invalid launch profile: --renderer must be nri, not vulkan"},
        {"--fullscreen", "1", nullptr, "invalid launch profile: unknown option --fullscreen"},
        {nullptr, nullptr, "{\"format\": \"kelvo_native_process_manifest_v1\"", "process manifest is malformed"},
        {nullptr, nullptr, "{\"format\": \"kelvo_native_process_manifest_v2\"}", "process manifest is malformed"},
    };
    for (const auto& c : cases) {
        json edited = good;
        if (c.option != nullptr) {
            auto& arguments = edited["arguments"];
            auto at = std::find(arguments.begin(), arguments.end(), c.option);
            if (at == arguments.end()) {
                arguments.push_back(c.option);
                arguments.push_back(c.value);
            } else {
                *(at + 1) = c.value;
            }
        }
        const fs::path edited_profile = package.root() / "edited.launch.json";
        atomic_write_json(edited_profile, edited);
        atomic_write_bytes(directory / "process-manifest.json", c.manifest != nullptr ? c.manifest : manifest);
        const testing::ProcessResult result =
            testing::run_process(package.root() / "Velmora", {"--launch-profile", edited_profile.string()});
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
}

}  // namespace
}  // namespace vornak
