// migrate-paths through the staged executable.
#include <gtest/gtest.h>

#include "foundation/json.h"
#include "support/installed_title.h"
#include "support/package_copy.h"
#include "support/temporary_directory.h"

namespace vornak {
namespace {

namespace fs = std::filesystem;
using testing::PackageCopy;
using testing::ProcessResult;

// Installs a demo title into a copy of the package, puts it into its old form and runs
// migrate-paths three times on that one tree. The first run must migrate, the second must find
// nothing left to do, and the third must refuse a data root outside the installation. The order
// matters, because the second run depends on what the first one wrote. A save file planted
// beforehand stands as the witness that player data is left alone.
TEST(MigratePaths, MakesAnOldInstallationPortable) {
    PackageCopy package{VORNAK_PACKAGE_DIR};
    const testing::InstalledTitle installed =
        testing::install_test_title(package.root(), package.root() / "data" / "sources" / "demo",
                                    VORNAK_TEST_TITLE_PLUGIN);
    testing::make_legacy(installed);
    // A save the title wrote: migration rewrites metadata only.
    const fs::path save = installed.data / "savedata" / "slot0.sav";
    // The explicit length of 6 is needed because the text starts with a NUL, where a plain C
    // string would end. NUL and 0xff also show up any handling of the save as text.
    testing::write_file(save, std::string("\0save\xff", 6));
    // Taken before the first run, so that rewriting the save with identical bytes would still be
    // noticed.
    const auto save_time = fs::last_write_time(save);
    const std::string title = "data/titles/demo-1.0/" + installed.title.filename().string();
    const std::vector<std::string> arguments = {"migrate-paths", "--installation", package.root().string(),
                                                "--prepared-directory", installed.title.string(), "--data-root",
                                                installed.data.string()};

    const ProcessResult first = package.run(arguments);
    EXPECT_EQ(first.exit_status, 0) << first.err;
    // Compared as whole text, so key order, indentation and the order of the changed files are all
    // fixed here. Paths are relative to the installation root.
    EXPECT_EQ(first.out, "{\n"
                         "  \"status\": \"migrated\",\n"
                         "  \"changed_files\": [\n"
                         "    \"" + title + "/process-manifest.json\",\n"
                         "    \"" + title + "/content.vlp\",\n"
                         "    \"Velmora.launch.json\",\n"
                         "    \"" + title + "/vornak-state.json\",\n"
                         "    \"data/active-title.json\"\n"
                         "  ],\n"
                         "  \"external_inputs\": [],\n"
                         "  \"saves_modified\": false,\n"
                         "  \"title_recompiled\": false\n"
                         "}\n");
    EXPECT_EQ(load_json_object(installed.title / "content.vlp")["path_mode"], "manifest_relative_v1");
    EXPECT_EQ(testing::read_file(save), std::string("\0save\xff", 6));
    EXPECT_EQ(fs::last_write_time(save), save_time);

    const ProcessResult second = package.run(arguments);
    EXPECT_EQ(second.exit_status, 0);
    // Repeating the same arguments must succeed with an empty list instead of rewriting files that
    // are already portable.
    EXPECT_EQ(second.out, "{\n"
                          "  \"status\": \"unchanged\",\n"
                          "  \"changed_files\": [],\n"
                          "  \"external_inputs\": [],\n"
                          "  \"saves_modified\": false,\n"
                          "  \"title_recompiled\": false\n"
                          "}\n");

    const ProcessResult outside = package.run({"migrate-paths", "--installation", package.root().string(),
                                               "--prepared-directory", installed.title.string(), "--data-root",
                                               fs::temp_directory_path().string()});
    EXPECT_EQ(outside.exit_status, 1);
    // The refusal is reported as JSON on standard output, with exit status 1.
    EXPECT_EQ(outside.out, "{\n  \"status\": \"error\",\n  \"error\": \"Portable migration requires title and data "
                           "inside the installation\"\n}\n");
}

}  // namespace
}  // namespace vornak
