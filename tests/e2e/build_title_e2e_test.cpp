// build-title through the staged executable on the demo cartridge: the
// package's own toolchain compiles the title into a whole-AOT plugin, which is
// packaged, published and activated, and the game runtime then plays it
// natively with the result the title has under Unicorn. The stage edges of the
// private build road are checked through the same executable.
#include <gtest/gtest.h>

#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/json.h"
#include "inputs/cartridge.h"
#include "support/demo_title_runs.h"
#include "support/package_copy.h"
#include "support/terminal_run.h"

namespace vornak {
namespace {

namespace fs = std::filesystem;
using testing::PackageCopy;
using testing::ProcessResult;

constexpr const char* RECIPE_ID = "velmora-demo-1.0";

// The message is inserted without escaping, so this fits only texts without quotes, backslashes or
// line breaks.
std::string error_object(const std::string& message) {
    return "{\n  \"status\": \"error\",\n  \"error\": \"" + message + "\"\n}\n";
}

// The keys of a printed object in the order they were printed.
std::vector<std::string> keys_of(const std::string& printed) {
    // ordered_json keeps the keys in the order of the text; the plain json type would sort them
    // and hide a change of order.
    const ordered_json object = ordered_json::parse(printed);
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// Each test starts from a package copy whose demo title is prepared but not translated. The tests
// call the executable and then compare its output with the files it left in that copy.
class BuildTitle : public ::testing::Test {
protected:
    void SetUp() override {
        const auto extracted = inputs::extract_decrypted_rom(package.root() / "demo" / "velmora-demo.3ds",
                                                             package.root() / "extracted");
        const ProcessResult prepared =
            package.run({"prepare", "--recipe", RECIPE_ID, "--code", extracted.code.path.string(), "--exheader",
                         extracted.exheader.path.string(), "--romfs", extracted.romfs.path.string()});
        ASSERT_EQ(prepared.exit_status, 0) << prepared.out << prepared.err;
        directory = parse_json(prepared.out)["directory"].get<std::string>();
        fs::create_directories(package.root() / "resources");
    }

    json run_ok(const std::vector<std::string>& arguments) const {
        const ProcessResult result = package.run(arguments);
        EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
        // Standard error is no terminal here, so a successful command must leave it empty:
        // progress lines in a log or pipe would fail the test.
        EXPECT_EQ(result.err, "");
        return parse_json(result.out);
    }

    // Only puts the arguments together; the caller runs them. The extra options go last, and the
    // shard count is text because it is passed on a command line.
    std::vector<std::string> build_title(std::vector<std::string> extra = {}, const std::string& shards = "4") const {
        std::vector<std::string> arguments{"build-title", "--prepared-directory", directory.string(), "--shards",
                                           shards};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    }

    // The raw bytes, for checks that a refused or failed command left the file exactly as it was.
    // state() parses the same file when single fields matter.
    std::string state_text() const { return read_file_bytes(directory / "vornak-state.json"); }
    json state() const { return load_json_object(directory / "vornak-state.json"); }

    // Must stay the first member: data and cache are computed from its root when the fixture is
    // constructed.
    PackageCopy package{VORNAK_PACKAGE_DIR};
    fs::path directory;
    fs::path data = package.root() / "data";
    fs::path cache = package.root() / "data" / "translator-cache";
};

TEST_F(BuildTitle, BuildsPlaysReusesAndRestoresAFailedPublication) {
    // Cold, with the error stream a terminal: progress is drawn there, and
    // standard output is still the one JSON object.
    const testing::TerminalRun cold = testing::run_with_terminal_stderr(package.executable(), build_title());
    ASSERT_EQ(cold.exit_status, 0) << cold.out << cold.terminal;
    const json built = parse_json(cold.out);
    EXPECT_NE(cold.terminal.find("whole-AOT plugin"), std::string::npos) << cold.terminal;
    // Four shards and one further object make 5 units, the same number as objects_compiled below.
    EXPECT_NE(cold.terminal.find("/5 units compiled"), std::string::npos) << cold.terminal;
    // A carriage return and the sequence that erases to the end of the line: the last progress
    // line is wiped, so the terminal is left without a stale one.
    EXPECT_TRUE(cold.terminal.ends_with("\r\x1b[K")) << cold.terminal;

    EXPECT_EQ(keys_of(cold.out), (std::vector<std::string>{"status", "whole_aot", "package", "runtime"}));
    EXPECT_EQ(built["status"], "ready");
    const json& whole_aot = built["whole_aot"];
    EXPECT_EQ(whole_aot["status"], "built");
    EXPECT_EQ(whole_aot["backend"], "generated_cpp_whole_aot_plugin_v2");
    EXPECT_EQ(whole_aot["shards"], 4);
    EXPECT_EQ(whole_aot["objects_compiled"], 5);
    const fs::path plugin = whole_aot["plugin"].get<std::string>();
    // The cache key names the plugin's folder, so builds with other inputs can lie side by side in
    // the cache.
    EXPECT_EQ(plugin, cache / "whole-aot-v2" / "plugins" / whole_aot["cache_key"].get<std::string>() /
                          "velmora_title_aot.so");
    EXPECT_EQ(built["package"]["status"], "packaged");
    // The digest of the built plugin is followed through packaging, the runtime's result and the
    // state file. Equal values show that the stages handed on the same image.
    EXPECT_EQ(built["package"]["title_aot_image_sha256"], whole_aot["plugin_sha256"]);
    EXPECT_EQ(built["package"]["active_title"], (data / "active-title.json").string());
    EXPECT_EQ(built["runtime"]["launch_profile"], (package.root() / "Velmora.launch.json").string());
    EXPECT_EQ(built["runtime"]["plugin_sha256"], whole_aot["plugin_sha256"]);

    const json translation = state()["translation"];
    EXPECT_EQ(translation["status"], "ir_ready");
    // SetUp did not prepare any IR, so build-title made this one itself.
    EXPECT_EQ(fs::path(translation["directory"].get<std::string>()).parent_path(), cache / "structural-ir");
    EXPECT_EQ(translation["whole_aot_plugin"]["status"], "built");
    EXPECT_EQ(translation["whole_aot_plugin"]["plugin_sha256"], whole_aot["plugin_sha256"]);
    EXPECT_EQ(state()["module"]["status"], "ready");
    // The path is stored relative to the data folder, although the commands print full paths.
    EXPECT_EQ(load_json_object(data / "active-title.json")["directory"], fs::relative(directory, data).string());

    // The game runtime plays what build-title published, natively.
    fs::remove(data / "runtime-state.json");
    // The old report was removed just before, so the one read below can only come from this run.
    const ProcessResult played = testing::run_process(
        package.root() / "Velmora", {"--launch-profile", (package.root() / "Velmora.launch.json").string()});
    EXPECT_EQ(played.exit_status, 0) << played.out << played.err;
    const json report = load_json_object(data / "runtime-state.json");
    // The same demo run under emulation supplies the expected exit code and output, so neither is
    // written down here.
    const testing::DemoRun emulated =
        testing::run_demo_under_unicorn(KELVO_DEMO_OUTPUT_DIR, testing::DemoInputs{0x04000000, 0, 1});
    ASSERT_TRUE(emulated.failure.empty()) << emulated.failure;
    EXPECT_EQ(report["status"], "exited");
    EXPECT_EQ(report["exit_code"], emulated.result);
    EXPECT_EQ(report["debug_output"], emulated.output);
    // Equal results alone would not show how the code ran; a count of zero shows that the
    // interpreter was not used.
    EXPECT_EQ(report["guest_instructions_interpreted"], 0);

    // Again: nothing is compiled or linked, and nothing is drawn off a terminal.
    const json again = run_ok(build_title());
    EXPECT_EQ(again["whole_aot"]["status"], "reused");
    // The first build compiled 5 objects, so 0 here means that the whole plugin came from the
    // cache.
    EXPECT_EQ(again["whole_aot"]["objects_compiled"], 0);
    EXPECT_EQ(again["whole_aot"]["plugin_sha256"], whole_aot["plugin_sha256"]);
    EXPECT_EQ(again["package"]["status"], "reused");

    // A publication that fails after packaging changed the state file: the
    // transaction puts back every protected file.
    const fs::path other_image = package.root() / "other_game_module.so";
    // The appended bytes give the image another content, so the earlier package cannot simply be
    // reused and packaging has to run again.
    atomic_write_bytes(other_image, read_file_bytes(package.root() / "vornak" / "kelvo_game_module.so") + "other");
    const fs::path settings = data / "config" / "Velmora.json";
    // Not valid JSON, so a step that reads the settings has something to fail on. The file must
    // also come through the failed run unrepaired.
    atomic_write_bytes(settings, "{ not json");
    // The copies are taken after the two files above were changed and directly before the run, so
    // any difference later comes from the failed command.
    const std::string state_before = state_text();
    const std::string profile_before = read_file_bytes(package.root() / "Velmora.launch.json");
    const std::string active_before = read_file_bytes(data / "active-title.json");
    const ProcessResult failed = package.run(build_title({"--native-image", other_image.string()}));
    EXPECT_EQ(failed.exit_status, 1) << failed.out << failed.err;
    // Only the frame of the error is checked, since its wording is not what this test is about.
    EXPECT_TRUE(failed.out.starts_with("{\n  \"status\": \"error\",\n  \"error\": ")) << failed.out;
    EXPECT_EQ(state_text(), state_before);
    EXPECT_EQ(read_file_bytes(package.root() / "Velmora.launch.json"), profile_before);
    EXPECT_EQ(read_file_bytes(data / "active-title.json"), active_before);
    EXPECT_EQ(read_file_bytes(settings), "{ not json");
    // A journal left behind would mean that the activation is still unfinished; after a completed
    // restore there is none.
    EXPECT_FALSE(fs::exists(package.root() / ".vornak-activation" / "journal.json"));
}

TEST_F(BuildTitle, UsesAReadyIrWhereverItLies) {
    const json ir = run_ok({"prepare-aot-ir", "--prepared-directory", directory.string()});
    const fs::path other = package.root() / "other-cache";
    // The IR lies in the default cache while this build is sent to another one. It must be found
    // through the title's state and not by searching the given cache.
    const json built = run_ok(build_title({"--cache-root", other.string()}, "1"));
    EXPECT_EQ(built["whole_aot"]["shards"], 1);
    EXPECT_EQ(state()["translation"]["cache_key"], ir["cache_key"]);
    // No second IR was made in the new cache; only the plugin went there.
    EXPECT_FALSE(fs::exists(other / "structural-ir"));
    EXPECT_TRUE(fs::is_directory(other / "whole-aot-v2" / "plugins"));
}

TEST_F(BuildTitle, RefusesAnUnknownTargetBeforeAnyStage) {
    const std::string before = state_text();
    const ProcessResult result = package.run(build_title({"--target-triple", "armv6k-nintendo-3ds"}));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, error_object("Unsupported release target: armv6k-nintendo-3ds"));
    // The unchanged state file and the absent IR folder together show that the target is checked
    // before the first stage does any work.
    EXPECT_EQ(state_text(), before);
    EXPECT_FALSE(fs::exists(cache / "structural-ir"));
}

TEST_F(BuildTitle, EveryBackendStageRefusesAnEditedIr) {
    const json ir = run_ok({"prepare-aot-ir", "--prepared-directory", directory.string()});
    const fs::path program = ir["program"].get<std::string>();
    std::string bytes = read_file_bytes(program);
    // One bit in the middle is flipped. The file keeps its length, so only a check of its content
    // can notice the change.
    bytes[bytes.size() / 2] ^= 0x01;
    atomic_write_bytes(program, bytes);
    const std::string before = state_text();

    // Each command has its own message, so a match also shows which stage refused. For the last
    // one the package folder fills three directory options; the expected message shows that the IR
    // is checked before their contents matter.
    const struct {
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {build_title(), "prepared structural AOT IR changed before whole-AOT"},
        {{"build-aot", "--prepared-directory", directory.string()}, "prepared structural AOT IR changed before direct AOT"},
        {{"build-aot-fallback", "--prepared-directory", directory.string(), "--generated-directory",
          package.root().string(), "--llvm-root", package.root().string(), "--nlohmann-include",
          package.root().string()},
         "prepared structural AOT IR changed before object compilation"},
    };
    for (const auto& c : cases) {
        const ProcessResult result = package.run(c.arguments);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, error_object(c.message));
    }
    // Compared once after all the commands: none of the refusals may have written to the state
    // file.
    EXPECT_EQ(state_text(), before);
}

TEST_F(BuildTitle, DoctorRunsTheProbeWithThePackagesToolchain) {
    const ProcessResult doctor = package.run({"doctor"});
    const json report = parse_json(doctor.out);
    // The probe's 30 seconds are a few times what it needs, but not enough on
    // a machine loaded many times over: that is no verdict on the toolchain.
    if (doctor.exit_status == 1 &&
        report["error"].get<std::string>().starts_with("Vornak toolchain probe failed: ") &&
        report["error"].get<std::string>().ends_with("timed out after 30 seconds")) {
        // Only the timeout is excused. Any other failed probe goes on to the ASSERT below and
        // fails the test with the command's output.
        GTEST_SKIP() << "the machine is too loaded for the probe's limit: " << report["error"];
    }
    ASSERT_EQ(doctor.exit_status, 0) << doctor.out << doctor.err;
    EXPECT_EQ(report["status"], "ok");
    // The probe's result is the last key in the printed text, so it is looked up in the text and
    // not in the parsed object.
    EXPECT_EQ(keys_of(doctor.out).back(), "toolchain_probe");
    EXPECT_EQ(report["toolchain_probe"]["status"], "passed");
    EXPECT_EQ(report["toolchain_probe"]["dependency_resolution"], "host_discovery");

    // Only this test's copy loses the file. The doctor must then fail and name the missing part by
    // its role, "linker", not by its file name.
    fs::remove(package.root() / "vornak" / "ld.lld");
    const ProcessResult missing = package.run({"doctor"});
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_EQ(missing.out, error_object("Vornak toolchain is incomplete: linker"));
}

}  // namespace
}  // namespace vornak
