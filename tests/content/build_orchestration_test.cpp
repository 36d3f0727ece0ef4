// The IR and direct AOT stages over the prepared demo title: what they record
// in the state file, the IR check before a backend runs, and the wrapping of
// backend refusals.
#include "content/build_orchestration.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "content/prepared_content.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "support/demo_title_preparation.h"
#include "support/failure_message.h"
#include "support/temporary_directory.h"

namespace vornak::content {
namespace {

namespace fs = std::filesystem;
using testing::message_of;
using testing::read_file;
using testing::TemporaryDirectory;
using testing::write_file;

class BuildOrchestration : public ::testing::Test {
protected:
    void SetUp() override { directory = testing::prepare_demo_title(data); }

    ordered_json prepare_ir() {
        return prepare_private_aot_ir({directory, cache / "structural-ir", std::nullopt,
                                       aot::load_default_frontend(testing::demo_distribution())});
    }

    DirectAotStageRequest direct(int shards = 4) const {
        const fs::path support = fs::path(VORNAK_PACKAGE_DIR) / "vornak";
        return {directory, support / "llc.exe", support / "lld-link.exe", cache / "direct-aot", shards, 4,
                testing::demo_distribution()};
    }

    json state() const { return load_json_object(directory / "vornak-state.json"); }
    std::string state_text() const { return read_file(directory / "vornak-state.json"); }

    TemporaryDirectory root;
    fs::path data = root / "data";
    fs::path cache = data / "translator-cache";
    fs::path directory;
};

TEST_F(BuildOrchestration, RecordsThePreparedIrThenThePluginAndANewIrDropsThePlugin) {
    const ordered_json prepared = prepare_ir();
    std::vector<std::string> keys;
    for (const auto& item : prepared.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "cache_key", "directory", "program", "program_sha256",
                                              "translator_identity_sha256", "audit"}));
    EXPECT_EQ(prepared["status"], "prepared");
    const fs::path program = prepared["program"].get<std::string>();
    EXPECT_EQ(program, cache / "structural-ir" / prepared["cache_key"].get<std::string>() / "aot_program.json");
    EXPECT_EQ(prepared["audit"]["product"], "kelvo_demo_title");
    EXPECT_EQ(state()["translation"],
              (json{{"status", "ir_ready"},
                    {"backend", "whole_aot_structural_ir_v1"},
                    {"cache_key", prepared["cache_key"]},
                    {"directory", prepared["directory"]},
                    {"program", program.string()},
                    {"program_sha256", sha256_file(program)},
                    {"translator_identity_sha256", prepared["translator_identity_sha256"]},
                    {"audit", json::parse(prepared["audit"].dump())}}));
    EXPECT_EQ(state()["module"]["status"], "not_built") << "the rest of the state stays";

    const ordered_json built = build_private_direct_aot(direct());
    EXPECT_EQ(built["status"], "built");
    EXPECT_EQ(built["functions"], 47);
    EXPECT_TRUE(fs::is_regular_file(built["plugin"].get<std::string>()));
    EXPECT_EQ(state()["translation"]["direct_aot"],
              (json{{"status", "ready"},
                    {"backend", "llvm_direct_aot_plugin"},
                    {"profile", "x86_64-windows-llvm-direct-aot-v1"},
                    {"plugin", built["plugin"]},
                    {"plugin_sha256", sha256_file(built["plugin"].get<std::string>())},
                    {"cache_key", built["cache_key"]},
                    {"translator_identity_sha256", built["translator_identity_sha256"]},
                    {"functions", 47},
                    {"dispatch_entries", built["dispatch_entries"]}}));
    EXPECT_EQ(build_private_direct_aot(direct())["status"], "reused");

    EXPECT_EQ(prepare_ir()["status"], "reused");
    EXPECT_FALSE(state()["translation"].contains("direct_aot"));
    EXPECT_EQ(state()["translation"]["status"], "ir_ready");
}

TEST_F(BuildOrchestration, ABackendStageNeedsTheRecordedIrUnchanged) {
    const std::string fresh = state_text();
    EXPECT_EQ(message_of<VornakError>([&] { build_private_direct_aot(direct()); }),
              "structural AOT IR must be prepared before direct AOT");
    EXPECT_EQ(state_text(), fresh) << "a failing stage does not write the state";

    const ordered_json prepared = prepare_ir();
    const fs::path program = prepared["program"].get<std::string>();
    std::string text = read_file(program);
    text[text.size() / 2] ^= 0x01;
    write_file(program, text);
    const std::string recorded = state_text();
    EXPECT_EQ(message_of<VornakError>([&] { build_private_direct_aot(direct()); }),
              "prepared structural AOT IR changed before direct AOT");
    EXPECT_EQ(state_text(), recorded);
    EXPECT_EQ(message_of<VornakError>([&] { checked_structural_program(state(), "whole-AOT"); }),
              "prepared structural AOT IR changed before whole-AOT");
    EXPECT_EQ(message_of<VornakError>([&] { checked_structural_program(state(), "object compilation"); }),
              "prepared structural AOT IR changed before object compilation");
}

TEST_F(BuildOrchestration, TheIrCheckRefusesOtherRecords) {
    const ordered_json prepared = prepare_ir();
    const json good = state();
    struct Case {
        std::function<void(json& translation)> change;
        const char* stage;
        const char* expected;
    };
    const Case cases[] = {
        {[](json& t) { t["status"] = "prepared"; }, "direct AOT", "structural AOT IR must be prepared before direct AOT"},
        {[](json& t) { t = json::array(); }, "whole-AOT", "structural AOT IR must be prepared before whole-AOT"},
        {[](json& t) { t["backend"] = "whole_aot_structural_ir_v2"; }, "direct AOT",
         "prepared structural AOT IR backend is unsupported"},
        {[](json& t) { t["program"] = (fs::path(t["directory"].get<std::string>()) / "inventory.csv").string(); },
         "object compilation", "prepared structural AOT IR location is invalid"},
        {[](json& t) { t["directory"] = fs::path(t["directory"].get<std::string>()).parent_path().string(); },
         "object compilation", "prepared structural AOT IR location is invalid"},
        {[](json& t) { t["directory"] = fs::path(t["directory"].get<std::string>()).parent_path().string(); },
         "direct AOT", "prepared structural AOT IR changed before direct AOT"},
        {[](json& t) { t["program_sha256"] = std::string(64, '0'); }, "direct AOT",
         "prepared structural AOT IR changed before direct AOT"},
    };
    for (const Case& item : cases) {
        json changed = good;
        item.change(changed["translation"]);
        EXPECT_EQ(message_of<VornakError>([&] { checked_structural_program(changed, item.stage); }), item.expected);
    }
    // Upper-case digits of the recorded digest still match.
    json upper = good;
    std::string digest = upper["translation"]["program_sha256"];
    std::transform(digest.begin(), digest.end(), digest.begin(), ::toupper);
    upper["translation"]["program_sha256"] = digest;
    EXPECT_EQ(checked_structural_program(upper, "direct AOT"), fs::path(prepared["program"].get<std::string>()));
}

TEST_F(BuildOrchestration, WrapsBackendRefusalsAndRefusesAnEmptyRecipe) {
    prepare_ir();
    const std::string recorded = state_text();
    EXPECT_EQ(message_of<VornakError>([&] { build_private_direct_aot(direct(0)); }),
              "direct AOT compilation failed: direct AOT shard count must be between 1 and 512");
    EXPECT_EQ(state_text(), recorded);

    json index = load_json_object(directory / "content.vlp");
    json state_document = state();
    index["recipe"] = "";
    state_document["recipe"] = "";
    atomic_write_json(directory / "content.vlp", index);
    atomic_write_json(directory / "vornak-state.json", state_document);
    EXPECT_EQ(message_of<VornakError>([&] { prepare_ir(); }), "content.vlp recipe is invalid");
}

}  // namespace
}  // namespace vornak::content
