// The local AOT road of the staged executable on the demo cartridge: the
// package's own llc.exe and lld-link.exe are found without configuration,
// prepare-aot-ir then build-aot give a plugin with the two query exports, and
// a repeated build reuses it.
#include <gtest/gtest.h>

#include <sstream>

#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/json.h"
#include "inputs/cartridge.h"
#include "support/package_copy.h"

namespace vornak {
namespace {

namespace fs = std::filesystem;
using testing::PackageCopy;
using testing::ProcessResult;

constexpr const char* RECIPE_ID = "velmora-demo-1.0";

// Each test works on its own copy of the package with the demo title already prepared, so caches
// and state files start out the same. directory is where the later commands pick the title up.
class AotCommands : public ::testing::Test {
protected:
    void SetUp() override {
        extracted = inputs::extract_decrypted_rom(package.root() / "demo" / "velmora-demo.3ds",
                                                  package.root() / "extracted");
        const ProcessResult prepared =
            package.run({"prepare", "--recipe", RECIPE_ID, "--code", extracted.code.path.string(), "--exheader",
                         extracted.exheader.path.string(), "--romfs", extracted.romfs.path.string()});
        // A failed ASSERT in SetUp makes GoogleTest skip the test body, so no test runs with an
        // empty directory.
        ASSERT_EQ(prepared.exit_status, 0) << prepared.out << prepared.err;
        directory = parse_json(prepared.out)["directory"].get<std::string>();
    }

    json run_ok(const std::vector<std::string>& arguments) const {
        const ProcessResult result = package.run(arguments);
        // EXPECT and not ASSERT, which cannot be used in a function that returns a value. After a
        // failure the output is still parsed.
        EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
        return parse_json(result.out);
    }

    // Declared first and so destroyed last; the extracted files and the prepared folder lie inside
    // this copy.
    PackageCopy package{VORNAK_PACKAGE_DIR};
    inputs::ExtractedTitleInputs extracted;
    fs::path directory;
};

TEST_F(AotCommands, DoctorListsThePackagedDirectTools) {
    const json tools = run_ok({"doctor", "--inventory"})["direct_aot_tools"];
    EXPECT_EQ(tools["llc"], (package.root() / "vornak" / "llc.exe").string());
    EXPECT_EQ(tools["llc_available"], true);
    EXPECT_EQ(tools["linker"], (package.root() / "vornak" / "lld-link.exe").string());
    EXPECT_EQ(tools["linker_available"], true);
}

TEST_F(AotCommands, PrepareAotIrThenBuildAotMakeAndReuseThePlugin) {
    // A prepared title is not enough for build-aot. The refusal exits with 1 and prints its error
    // as JSON on standard output, compared here to the byte.
    const ProcessResult early = package.run({"build-aot", "--prepared-directory", directory.string()});
    EXPECT_EQ(early.exit_status, 1);
    EXPECT_EQ(early.out, "{\n  \"status\": \"error\",\n  \"error\": \"structural AOT IR must be prepared before direct AOT\"\n}\n");

    const json ir = run_ok({"prepare-aot-ir", "--prepared-directory", directory.string()});
    EXPECT_EQ(ir["status"], "prepared");
    const fs::path cache = package.root() / "data" / "translator-cache";
    // The cache key is also the folder's name, so equal inputs lead to the same folder and the
    // second call reports "reused".
    EXPECT_EQ(fs::path(ir["directory"].get<std::string>()), cache / ir["cache_key"].get<std::string>());
    EXPECT_EQ(run_ok({"prepare-aot-ir", "--prepared-directory", directory.string()})["status"], "reused");

    // The default tools (the package's) and cache (direct-aot in the cache).
    const json built = run_ok({"build-aot", "--prepared-directory", directory.string(), "--shards", "8"});
    EXPECT_EQ(built["status"], "built");
    EXPECT_EQ(built["shards"], 8);
    // One object more than there are shards: 8 shards give 9.
    EXPECT_EQ(built["objects_compiled"], 9);
    const fs::path plugin = built["plugin"].get<std::string>();
    EXPECT_EQ(plugin, cache / "direct-aot" / built["cache_key"].get<std::string>() / "velmora_title_aot.dll");
    EXPECT_EQ(built["plugin_sha256"], sha256_file(plugin));
    // The plugin is a Windows library, so its exports are read from the file instead of loading
    // it.
    const ProcessResult exports = testing::run_process(VORNAK_LLVM_READOBJ, {"--coff-exports", plugin.string()});
    EXPECT_NE(exports.out.find("Name: velmora_title_aot_query\n"), std::string::npos) << exports.out;
    EXPECT_NE(exports.out.find("Name: velmora_title_whole_aot_query\n"), std::string::npos) << exports.out;

    const json state = load_json_object(directory / "vornak-state.json");
    // The prepared title's own state file must name the same plugin as the printed result.
    EXPECT_EQ(state["translation"]["direct_aot"]["plugin_sha256"], built["plugin_sha256"]);

    // The number of jobs changes only how the work is spread, so it must not prevent a reuse; the
    // shard count is kept at 8.
    const json again = run_ok({"build-aot", "--prepared-directory", directory.string(), "--shards", "8", "--jobs", "2"});
    EXPECT_EQ(again["status"], "reused");
    EXPECT_EQ(again["plugin_sha256"], built["plugin_sha256"]);

    const ProcessResult malformed = package.run({"build-aot", "--prepared-directory", directory.string(), "--shards", "x"});
    // An option value that cannot be read exits with 2 and prints nothing on standard output,
    // unlike the refusal above with its 1 and JSON.
    EXPECT_EQ(malformed.exit_status, 2);
    EXPECT_EQ(malformed.out, "");
}

}  // namespace
}  // namespace vornak
