// verify, prepare and activate through the staged executable.
#include <gtest/gtest.h>

#include "foundation/json.h"
#include "support/package_copy.h"
#include "support/title_files.h"

namespace vornak {
namespace {

namespace fs = std::filesystem;
using testing::PackageCopy;
using testing::ProcessResult;
using testing::read_file;

// ordered_json keeps keys in document order, so comparing this list checks the order in which the
// executable printed them as well as their names.
std::vector<std::string> keys_of(const ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) {
        keys.push_back(item.key());
    }
    return keys;
}

// Each test starts with matching inputs and a recipe for them inside its own package copy. The
// output root does not exist yet, so whatever appears below it was made by the commands under
// test.
class ContentCommands : public ::testing::Test {
protected:
    void SetUp() override {
        files = testing::write_title_files(package.root() / "inputs");
        // The recipe is derived from the files just written, so verification succeeds until a test
        // changes one of them.
        recipes = testing::write_recipe_document(package.root() / "recipes.json",
                                                 json::array({testing::recipe_for("demo-1.0", files)}));
    }

    std::vector<std::string> input_line(const char* subcommand) const {
        return {subcommand,         "--recipe",   "demo-1.0",          "--recipes",          recipes.string(),
                "--code",           files.code.string(), "--exheader", files.exheader.string(), "--romfs",
                files.romfs.string(), "--output-root", output_root.string()};
    }

    // Takes the list by value, so the extra flags are appended to a copy and the caller's line can
    // be used again unchanged.
    ProcessResult run(std::vector<std::string> arguments, std::initializer_list<std::string> more = {}) const {
        arguments.insert(arguments.end(), more.begin(), more.end());
        return package.run(arguments);
    }

    // The package has to stay first: members are initialised in declaration order, output_root is
    // computed from package, and cache from output_root.
    PackageCopy package{VORNAK_PACKAGE_DIR};
    testing::TitleFiles files;
    fs::path recipes;
    fs::path output_root = package.root() / "out" / "titles";
    fs::path cache = output_root / ".hash-cache.json";
};

TEST_F(ContentCommands, VerifyPrintsTheInputsAndKeepsTheCache) {
    const ProcessResult verified = run(input_line("verify"));
    ASSERT_EQ(verified.exit_status, 0) << verified.out << verified.err;
    const ordered_json result = ordered_json::parse(verified.out);
    EXPECT_EQ(keys_of(result), (std::vector<std::string>{"status", "recipe", "inputs"}));
    EXPECT_EQ(result["status"], "verified");
    EXPECT_EQ(result["recipe"], "demo-1.0");
    std::vector<std::string> kinds;
    for (const auto& [kind, input] : result["inputs"].items()) {
        kinds.push_back(kind);
        EXPECT_EQ(keys_of(input), (std::vector<std::string>{"path", "bytes", "sha256"}));
        // The inputs are stored as code.bin, exheader.bin and romfs.bin, so the kind leads to the
        // file. The report gives resolved paths, hence canonical(): a symbolic link in the
        // temporary directory's path would otherwise break the comparison.
        EXPECT_EQ(input["path"], fs::canonical(package.root() / "inputs" / (kind + ".bin")).string());
        // The hash is computed again in the test process from the reported path, so it does not
        // rely on the executable's own figure.
        EXPECT_EQ(input["sha256"], testing::input_contract(input["path"].get<std::string>())["sha256"]);
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"code", "exheader", "romfs"}));
    ASSERT_TRUE(fs::is_regular_file(cache));

    // --rehash neither reads nor writes the cache.
    const std::string cached = read_file(cache);
    // The time is compared besides the content, since rewriting the cache with identical bytes
    // would leave the content check satisfied.
    const auto written = fs::last_write_time(cache);
    EXPECT_EQ(run(input_line("verify"), {"--rehash"}).exit_status, 0);
    EXPECT_EQ(read_file(cache), cached);
    EXPECT_EQ(fs::last_write_time(cache), written);
}

TEST_F(ContentCommands, RehashOrFailureCreatesNoCache) {
    EXPECT_EQ(run(input_line("verify"), {"--rehash"}).exit_status, 0);
    EXPECT_FALSE(fs::exists(cache));

    // The file no longer matches its recipe. This run may use the cache, unlike the one above, so
    // the absent cache file shows that a failed verification stores nothing.
    testing::write_file(files.code, "changed");
    const ProcessResult failed = run(input_line("verify"));
    EXPECT_EQ(failed.exit_status, 1);
    EXPECT_EQ(ordered_json::parse(failed.out)["status"], "error");
    EXPECT_FALSE(fs::exists(cache));
}

TEST_F(ContentCommands, PrepareThenReuseAndActivationNeedsAModule) {
    const ProcessResult first = run(input_line("prepare"));
    ASSERT_EQ(first.exit_status, 0) << first.out << first.err;
    const ordered_json prepared = ordered_json::parse(first.out);
    EXPECT_EQ(keys_of(prepared), (std::vector<std::string>{"status", "directory", "content_index", "process_manifest",
                                                           "module_status"}));
    EXPECT_EQ(prepared["status"], "prepared");
    EXPECT_EQ(prepared["module_status"], "not_built");

    // Same inputs and same output root: the second run must find the finished directory and report
    // it instead of preparing another.
    const ProcessResult second = run(input_line("prepare"));
    EXPECT_EQ(ordered_json::parse(second.out)["status"], "reused");
    EXPECT_EQ(ordered_json::parse(second.out)["directory"], prepared["directory"]);

    const ProcessResult activate =
        run({"activate", "--prepared-directory", prepared["directory"].get<std::string>()});
    EXPECT_EQ(activate.exit_status, 1);
    EXPECT_EQ(ordered_json::parse(activate.out)["error"], "only a title with a verified private module can be active");
    // The refusal must come before the default record is touched, or a title without a module
    // would be left selected.
    EXPECT_FALSE(fs::exists(package.root() / "data" / "active-title.json"));
}

TEST_F(ContentCommands, PackageModuleActivatesThroughTheDefaultRecord) {
    const ProcessResult prepared = run(input_line("prepare"));
    ASSERT_EQ(prepared.exit_status, 0) << prepared.out;
    const std::string directory = ordered_json::parse(prepared.out)["directory"];
    // Plain text stands in for the shared library: packaging succeeds on these bytes, so it does
    // not need a loadable image here.
    testing::write_file(package.root() / "vornak" / "kelvo_game_module.so", "native game module");
    const std::vector<std::string> line = {
        "package-module", "--prepared-directory", directory, "--native-image",
        (package.root() / "vornak" / "kelvo_game_module.so").string(), "--target-triple",
        "x86_64-unknown-linux-gnu", "--translator-identity", std::string(64, 'a')};

    const ProcessResult packaged = run(line);
    ASSERT_EQ(packaged.exit_status, 0) << packaged.out << packaged.err;
    const ordered_json result = ordered_json::parse(packaged.out);
    EXPECT_EQ(result["status"], "packaged");
    EXPECT_TRUE(result["title_aot_image_sha256"].is_null());
    // Without --active-title-state the installation's default record is written.
    EXPECT_EQ(result["active_title"], (fs::canonical(package.root()) / "data" / "active-title.json").string());
    // Reads the record back from disk and ties it to the module just packaged, so a record naming
    // some other module would fail.
    EXPECT_EQ(load_json_object(result["active_title"].get<std::string>())["module_sha256"], result["module_sha256"]);

    // Packaging the same image again is recognised and reported as reused. The explicit activation
    // after it succeeds because the prepared directory now has a module, which the previous test
    // lacked.
    EXPECT_EQ(ordered_json::parse(run(line).out)["status"], "reused");
    const ProcessResult activated = run({"activate", "--prepared-directory", directory});
    EXPECT_EQ(keys_of(ordered_json::parse(activated.out)),
              (std::vector<std::string>{"status", "active_title", "format", "directory", "directory_scope", "recipe",
                                        "content_key", "module_sha256"}));
    // The titles lie outside the record's own directory, so the record names them absolutely.
    EXPECT_EQ(ordered_json::parse(activated.out)["directory_scope"], "external");
    EXPECT_EQ(ordered_json::parse(activated.out)["directory"], directory);
}

}  // namespace
}  // namespace vornak
