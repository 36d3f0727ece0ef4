// Crash safety of the IR and direct AOT stages: a real child process runs a
// stage over the prepared demo title and is killed (SIGKILL) at one point;
// the next run must succeed and leave a usable, complete product, reusing
// whatever the killed run had finished.
#include <gtest/gtest.h>

#include "foundation/files.h"
#include "foundation/host.h"
#include "foundation/json.h"
#include "support/demo_title_preparation.h"
#include "support/process_runner.h"
#include "support/temporary_directory.h"

namespace vornak::aot {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::read_file;
using testing::TemporaryDirectory;

constexpr int KILLED = 128 + 9;
constexpr int SHARDS = 4;  // five objects with the registry

struct Kill {
    const char* point;
    int hit;
};

class AotCrash : public ::testing::Test {
protected:
    void SetUp() override { directory = testing::prepare_demo_title(data); }

    ProcessResult run(const std::vector<std::string>& arguments, std::optional<Kill> kill) const {
        std::map<std::string, std::string> environment;
        for (const auto& [name, value] : process_environment()) {
            environment[name] = value;
        }
        if (kill) {
            environment["VORNAK_FAULT_POINT"] = kill->point;
            environment["VORNAK_FAULT_HIT"] = std::to_string(kill->hit);
        }
        return testing::run_process(AOT_CRASH_HELPER, arguments, {environment, std::nullopt});
    }

    ProcessResult prepare_ir(std::optional<Kill> kill = std::nullopt) const {
        return run({"prepare-ir", directory.string(), ir_cache.string(), testing::demo_distribution().string()}, kill);
    }

    ProcessResult build(std::optional<Kill> kill = std::nullopt) const {
        const fs::path support = fs::path(VORNAK_PACKAGE_DIR) / "vornak";
        return run({"build", directory.string(), (support / "llc.exe").string(), (support / "lld-link.exe").string(),
                    direct_cache.string(), std::to_string(SHARDS), "1", testing::demo_distribution().string()},
                   kill);
    }

    static json result(const ProcessResult& run) {
        EXPECT_EQ(run.exit_status, 0) << run.err;
        return json::parse(run.out);
    }

    std::vector<std::string> names(const fs::path& folder) const {
        std::vector<std::string> found;
        for (const fs::directory_entry& item : fs::directory_iterator(folder)) {
            found.push_back(item.path().filename().string());
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    TemporaryDirectory root;
    fs::path data = root / "data";
    fs::path ir_cache = data / "translator-cache" / "structural-ir";
    fs::path direct_cache = data / "translator-cache" / "direct-aot";
    fs::path directory;
};

TEST_F(AotCrash, AKilledPreparationNeverBlocksTheNext) {
    struct Case {
        Kill kill;
        const char* next_status;
        bool lock_left;  // a reused entry is returned before any lock is taken
    };
    const Case cases[] = {{{"ir-lock-taken", 1}, "prepared", false},
                          {{"ir-program-written", 1}, "prepared", false},
                          {{"ir-staged", 1}, "prepared", false},
                          {{"ir-published", 1}, "reused", true}};
    for (const Case& item : cases) {
        SCOPED_TRACE(item.kill.point);
        fs::remove_all(ir_cache);
        const ProcessResult killed = prepare_ir(item.kill);
        ASSERT_EQ(killed.exit_status, KILLED) << killed.err;
        if (std::string(item.kill.point) == "ir-lock-taken") {
            // The killed holder's file stays, naming it; its lock is gone.
            std::vector<std::string> left = names(ir_cache);
            ASSERT_EQ(left.size(), 1u);
            ASSERT_TRUE(left[0].ends_with(".lock"));
            EXPECT_TRUE(read_file(ir_cache / left[0]).starts_with("pid=")) << read_file(ir_cache / left[0]);
        }
        const json next = result(prepare_ir());
        EXPECT_EQ(next["status"], item.next_status);
        const std::string key = next["cache_key"].get<std::string>();
        std::vector<std::string> expected{key};
        if (item.lock_left) {
            expected.insert(expected.begin(), "." + key + ".lock");
        }
        EXPECT_EQ(names(ir_cache), expected) << "no staging directory stays behind";
        EXPECT_EQ(load_json_object(directory / "vornak-state.json")["translation"]["cache_key"], next["cache_key"]);
    }
}

TEST_F(AotCrash, AKilledBuildLeavesNothingThatBreaksTheNext) {
    ASSERT_EQ(prepare_ir().exit_status, 0);
    struct Case {
        Kill kill;
        int next_compiled;  // objects the next build compiles
    };
    const Case cases[] = {
        {{"llc-started", 2}, SHARDS},          // during the second llc: the first object stays valid
        {{"object-published", 1}, SHARDS + 1},  // an object without its stamp is compiled again
        {{"link-started", 1}, 0},              // every object stays; the link runs again
        {{"plugin-published", 1}, 0},          // a plugin without its manifest is linked again
    };
    std::optional<std::string> plugin_sha256;
    for (const Case& item : cases) {
        SCOPED_TRACE(item.kill.point);
        fs::remove_all(direct_cache);
        const ProcessResult killed = build(item.kill);
        ASSERT_EQ(killed.exit_status, KILLED) << killed.err;
        const json next = result(build());
        EXPECT_EQ(next["status"], "built");
        EXPECT_EQ(next["objects_compiled"], item.next_compiled);
        EXPECT_EQ(next["objects_reused"], SHARDS + 1 - item.next_compiled);
        // Every recovery yields the same plugin bytes.
        if (!plugin_sha256) {
            plugin_sha256 = next["plugin_sha256"].get<std::string>();
        }
        EXPECT_EQ(next["plugin_sha256"], *plugin_sha256);
        EXPECT_EQ(result(build())["status"], "reused");
        EXPECT_EQ(load_json_object(directory / "vornak-state.json")["translation"]["direct_aot"]["plugin_sha256"],
                  *plugin_sha256);
    }
}

}  // namespace
}  // namespace vornak::aot
