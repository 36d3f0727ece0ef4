// The demo title installed the way Vornak publishes a title and played by the
// game runtime: the plugin built from its code by the whole-AOT generator runs
// natively and ends with the same result and debug text as the title under
// Unicorn and as the same C built for the host.
#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/game_language.h"
#include "foundation/files.h"
#include "foundation/json.h"
#include "support/demo_installation.h"
#include "support/demo_title_runs.h"
#include "support/process_runner.h"

namespace vornak {
namespace {

namespace fs = std::filesystem;
using testing::DemoInputs;
using testing::DemoRun;

const fs::path DEMO_TITLE_DIR = KELVO_DEMO_OUTPUT_DIR;

class DemoTitleNative : public ::testing::Test {
protected:
    void SetUp() override {
        desktop::install(demo.data(), desktop::discover(demo.root() / "Velmora", demo.romfs()));
        desktop::select(demo.data(), "fr");
    }

    json play(int expected_status = 0) const {
        EXPECT_EQ(demo.play(), expected_status);
        return demo.report();
    }

    testing::DemoInstallation demo{VORNAK_PACKAGE_DIR};
    fs::path directory = demo.prepared_directory();
    fs::path profile = demo.launch_profile();
};

TEST_F(DemoTitleNative, RunsToTheResultOfUnicornAndOfTheHostBuild) {
    // The first case is what the prepared manifest itself gives (memory mode
    // 0, an old model); the last adds work rounds through the thread argument.
    const DemoInputs cases[] = {{0x04000000, 0, 1}, {0x07C00000, 6, 2}, {0x02000000, 5, 1}, {0x04000000, 0, 1, 7}};
    std::vector<json> results;
    for (const DemoInputs& inputs : cases) {
        SCOPED_TRACE(inputs.memory_mode);
        if (&inputs != &cases[0]) demo.set_inputs(inputs);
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
        results.push_back(report["exit_code"]);
    }
    EXPECT_NE(results[0], results[3]) << "the work rounds must change the result";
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
        const fs::path edited_profile = demo.root() / "edited.launch.json";
        atomic_write_json(edited_profile, edited);
        atomic_write_bytes(directory / "process-manifest.json", c.manifest != nullptr ? c.manifest : manifest);
        const testing::ProcessResult result =
            testing::run_process(demo.root() / "Velmora", {"--launch-profile", edited_profile.string()});
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
}

}  // namespace
}  // namespace vornak
