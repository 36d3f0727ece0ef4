/*
 * Builds a real installation in a temporary directory, turns its metadata back into the older
 * absolute form and runs the migration on it. One test follows the successful path through to
 * moving the whole tree, one provokes refusals and compares the metadata bytes around them, and a
 * derived fixture repeats the migration with inputs stored elsewhere. The tests share the
 * installed title that SetUp leaves behind, and each test gets a fresh one.
 */
#include "install/path_migration.h"

#include <gtest/gtest.h>

#include "content/prepared_content.h"
#include "foundation/errors.h"
#include "foundation/files.h"
#include "install/runtime_contract.h"
#include "support/installed_title.h"
#include "support/refusal.h"
#include "support/temporary_directory.h"

namespace vornak::install {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::refusal;
using testing::TemporaryDirectory;
using testing::write_file;

// An installation written with absolute paths, as older versions left it.
class PathMigration : public ::testing::Test {
protected:
    // The order matters: the runtime must be in place before the title is installed beside it, and
    // only an installed title can be turned into the older form. The save is written last, as
    // something the migration must not touch.
    void SetUp() override {
        fs::create_directories(root / "install");
        fs::copy_file(fs::path(VORNAK_PACKAGE_DIR) / "Velmora", root / "install" / "Velmora");
        installed = testing::install_test_title(root / "install", inputs_directory(), VORNAK_TEST_TITLE_PLUGIN);
        testing::make_legacy(installed);
        write_file(installed.data / "savedata" / "slot0.sav", "the player's save");
    }

    // Virtual so that a derived fixture can place the inputs elsewhere. SetUp runs after the whole
    // object is constructed, so its call reaches the override and any member the override uses. A
    // call from the constructor would not.
    virtual fs::path inputs_directory() const { return root / "install" / "data" / "sources" / "demo"; }

    ordered_json migrate() const { return migrate_installation(installed.installation, installed.title, installed.data); }

    // The five metadata files' bytes, to show that a refusal changed nothing.
    std::vector<std::string> metadata() const {
        // Whole files are compared as bytes, so even a rewrite that only changes the formatting
        // would show.
        std::vector<std::string> bytes;
        for (const fs::path& file : {installed.installation / "Velmora.launch.json",
                                     installed.title / "process-manifest.json", installed.title / "vornak-state.json",
                                     installed.title / "content.vlp", installed.data / "active-title.json"}) {
            bytes.push_back(read_file(file));
        }
        return bytes;
    }

    TemporaryDirectory root;
    testing::InstalledTitle installed;
};

TEST_F(PathMigration, MakesTheInstallationMovableAndLeavesSavesAlone) {
    const fs::path save = installed.data / "savedata" / "slot0.sav";
    // Taken before the migration, because a save rewritten with the same contents would pass the
    // content check and show only in its time.
    const auto save_time = fs::last_write_time(save);
    const std::string title = "data/titles/demo-1.0/" + installed.title.filename().string();

    // The result is compared as text, which fixes the order of its keys and of the changed files
    // as well as their values.
    const ordered_json result = migrate();
    EXPECT_EQ(result.dump(), R"({"status":"migrated","changed_files":[")" + title + R"(/process-manifest.json",")" +
                                 title + R"(/content.vlp","Velmora.launch.json",")" + title +
                                 R"(/vornak-state.json","data/active-title.json"],"external_inputs":[],)"
                                 R"("saves_modified":false,"title_recompiled":false})");
    EXPECT_EQ(read_file(save), "the player's save");
    EXPECT_EQ(fs::last_write_time(save), save_time);

    const json index = load_json_object(installed.title / "content.vlp");
    EXPECT_EQ(index["path_mode"], "manifest_relative_v1");
    EXPECT_EQ(index["process_manifest"]["path"], "process-manifest.json");
    // Relative to the title's own directory. Three steps up from data/titles/demo-1.0/<title> lead
    // to data, and from there down to sources/demo.
    EXPECT_EQ(index["inputs"]["romfs"]["path"], "../../../sources/demo/romfs.bin");
    EXPECT_EQ(index["inputs"]["romfs"]["path_scope"], "relative");
    const json manifest = load_json_object(installed.title / "process-manifest.json");
    EXPECT_EQ(manifest["source"]["code_bin_path"], "../../../sources/demo/code.bin");
    EXPECT_EQ(manifest["source_path_scopes"],
              (json{{"code_bin_path", "relative"}, {"exheader_path", "relative"}, {"romfs_image_path", "relative"}}));
    const json record = load_json_object(installed.data / "active-title.json");
    // This path starts at the data directory, where the record itself lies, so it has no leading
    // data/ as the paths in the result do.
    EXPECT_EQ(record["directory"], "titles/demo-1.0/" + installed.title.filename().string());
    EXPECT_EQ(record["directory_scope"], "relative");
    const json profile = load_json_object(installed.installation / "Velmora.launch.json");
    // Here the path hangs on a placeholder for the profile's directory and not on the working
    // directory, which would change with the caller.
    EXPECT_EQ(profile["arguments"][3], "${profile_dir}/data/titles/demo-1.0/" + installed.title.filename().string() +
                                           "/process-manifest.json");
    EXPECT_EQ(profile["path_scopes"]["--save-data"], "relative");
    const json runtime = load_json_object(installed.title / "vornak-state.json")["runtime"];
    // One step more than for the inputs: the fourth leaves data and reaches the installation,
    // where the profile lies.
    EXPECT_EQ(runtime["launch_profile"], "../../../../Velmora.launch.json");
    EXPECT_EQ(runtime["plugin_scope"], "relative");

    // A second run finds nothing to do.
    EXPECT_EQ(migrate().dump(), R"({"status":"unchanged","changed_files":[],"external_inputs":[],)"
                                R"("saves_modified":false,"title_recompiled":false})");

    // The whole installation moves and is still valid where it lands.
    const fs::path moved = root / "moved";
    // A rename and not a copy, so nothing is left at the old place and an absolute path that
    // survived the migration would lead nowhere. The inputs lie under data and move along.
    fs::rename(installed.installation, moved);
    const fs::path moved_title = moved / "data" / "titles" / "demo-1.0" / installed.title.filename();
    // Loads the title with all three inputs from the new place. The runtime section of the loaded
    // state is then checked against the moved files, and the profile path that comes back must be
    // the moved one.
    const content::PreparedVornakContent loaded =
        content::load_prepared_content(moved_title, {"code", "exheader", "romfs"});
    EXPECT_EQ(validate_installed_runtime(moved / "Velmora", moved_title, moved / "data", loaded.state["runtime"]),
              moved / "Velmora.launch.json");
}

// The cases share one installation, so the first two file edits are undone before the next case
// starts. The last case needs no undoing.
TEST_F(PathMigration, RefusesWhatItCannotMigrateAndChangesNothing) {
    const std::vector<std::string> before = metadata();

    // A value the runtime would take relative to its working directory.
    json profile = load_json_object(installed.installation / "Velmora.launch.json");
    json ambiguous = profile;
    // A bare name with neither a root nor a placeholder, so its meaning would depend on where the
    // runtime is started.
    ambiguous["arguments"][5] = "resources";
    atomic_write_json(installed.installation / "Velmora.launch.json", ambiguous);
    json state = load_json_object(installed.title / "vornak-state.json");
    json resealed = state;
    // The state holds a digest of the launch profile, which the edit above has made stale. Without
    // it, the argument itself is what the migration has to object to.
    resealed["runtime"].erase("launch_profile_sha256");
    atomic_write_json(installed.title / "vornak-state.json", resealed);
    // Taken after both edits, since the refusal must preserve the files as it found them and not
    // as SetUp made them.
    const std::vector<std::string> ambiguous_files = metadata();
    EXPECT_EQ(refusal([&] { migrate(); }), "Cannot migrate an ambiguous working-directory-relative argument");
    EXPECT_EQ(metadata(), ambiguous_files);
    // No journal means that the refusal came before any change was prepared.
    EXPECT_FALSE(fs::exists(installed.installation / ".vornak-activation" / "journal.json"));
    atomic_write_json(installed.installation / "Velmora.launch.json", profile);
    atomic_write_json(installed.title / "vornak-state.json", state);
    // Confirms that the restored files match byte for byte, so the following cases start from the
    // original metadata.
    EXPECT_EQ(metadata(), before);

    // A title or data root outside the installation is refused before the lock.
    fs::remove(installed.installation / ".vornak-activation.lock");
    TemporaryDirectory elsewhere;
    // Only the data root lies elsewhere. The title is still inside, so one of the two is enough
    // for a refusal.
    EXPECT_EQ(refusal([&] { migrate_installation(installed.installation, installed.title, elsewhere.path()); }),
              "Portable migration requires title and data inside the installation");
    EXPECT_FALSE(fs::exists(installed.installation / ".vornak-activation.lock"));

    // Metadata reached through a link.
    const fs::path record = installed.data / "active-title.json";
    fs::rename(record, installed.data / "record.json");
    // The link's target is in the same directory, well inside the installation. The link alone is
    // reason enough to refuse.
    fs::create_symlink(installed.data / "record.json", record);
    EXPECT_EQ(refusal([&] { migrate(); }),
              "Migration metadata must stay inside the installation without symbolic links");
    fs::remove(record);
    fs::rename(installed.data / "record.json", record);

    // A record naming another title stays as it is.
    json other = load_json_object(record);
    // An absolute path to a title that was never installed. The migration still succeeds for the
    // title it was given, and its list ends with the state file where the first test had the
    // record last.
    other["directory"] = (installed.data / "titles" / "other").string();
    atomic_write_json(record, other);
    const std::string other_bytes = read_file(record);
    const ordered_json result = migrate();
    EXPECT_EQ(result["changed_files"].back(), "data/titles/demo-1.0/" + installed.title.filename().string() +
                                                  "/vornak-state.json");
    EXPECT_EQ(read_file(record), other_bytes);
}

// Inputs kept outside the installation.
class PathMigrationOutside : public PathMigration {
protected:
    // Used by SetUp through the virtual call, so the title is installed from here in the first
    // place.
    fs::path inputs_directory() const override { return outside / "inputs"; }
    TemporaryDirectory outside;
};

// The installation is still migrated, but these three inputs are reported and keep their full
// paths. Such a path stays right when the installation moves, as long as the inputs themselves
// stay where they are.
TEST_F(PathMigrationOutside, KeepsOutsideInputsAbsolute) {
    const ordered_json result = migrate();
    EXPECT_EQ(result["status"], "migrated");
    EXPECT_EQ(result["external_inputs"], ordered_json::array({"code", "exheader", "romfs"}));
    const json index = load_json_object(installed.title / "content.vlp");
    EXPECT_EQ(index["inputs"]["code"]["path"], (outside / "inputs" / "code.bin").string());
    EXPECT_EQ(index["inputs"]["code"]["path_scope"], "external");
    EXPECT_EQ(load_json_object(installed.title / "process-manifest.json")["source_path_scopes"]["romfs_image_path"],
              "external");
}

}  // namespace
}  // namespace vornak::install
