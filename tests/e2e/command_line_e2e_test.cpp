// The staged executable, run from a throwaway copy of the package.
#include <gtest/gtest.h>

#include "foundation/host.h"
#include "foundation/json.h"
#include "support/package_copy.h"

namespace vornak {
namespace {

namespace fs = std::filesystem;
using testing::PackageCopy;
using testing::ProcessResult;
using testing::write_file;

class CommandLine : public ::testing::Test {
protected:
    PackageCopy package{VORNAK_PACKAGE_DIR};
};

std::vector<std::string> keys_of(const ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) {
        keys.push_back(item.key());
    }
    return keys;
}

// A failure printed as exactly one error object.
void expect_error_object(const ProcessResult& result, const std::string& message_part) {
    EXPECT_EQ(result.exit_status, 1) << result.err;
    const ordered_json object = ordered_json::parse(result.out);
    EXPECT_EQ(keys_of(object), (std::vector<std::string>{"status", "error"}));
    EXPECT_EQ(object["status"], "error");
    EXPECT_NE(object["error"].get<std::string>().find(message_part), std::string::npos) << result.out;
    EXPECT_EQ(result.out, object.dump(2, ' ', true) + "\n");
}

TEST_F(CommandLine, FirstArgumentChoosesTheMode) {
    expect_error_object(package.run({}), "the guided window");
    // Without an installed title, play mode has nothing to launch.
    expect_error_object(package.run({"--play"}), "No valid active title in the selected data folder; run Vornak first");
    expect_error_object(package.run({"--play", "doctor", "--inventory"}), "No valid active title");
    const ProcessResult worker = package.run({"--install-worker"});
    EXPECT_EQ(worker.exit_status, 2);
    EXPECT_EQ(worker.out, "");
    expect_error_object(package.run({"--gui-smoke"}), "the window self-test");

    // Only the first argument is examined: this is a subcommand line that
    // does not know --play.
    const ProcessResult doctor_play = package.run({"doctor", "--play"});
    EXPECT_EQ(doctor_play.exit_status, 2);
    EXPECT_EQ(doctor_play.out, "");
    EXPECT_NE(doctor_play.err.find("--play"), std::string::npos) << doctor_play.err;
}

TEST_F(CommandLine, HelpListsEverySubcommand) {
    for (const char* flag : {"--help", "-h"}) {
        const ProcessResult help = package.run({flag});
        EXPECT_EQ(help.exit_status, 0);
        EXPECT_NE(help.out.find("Verify user-owned title inputs and prepare a private Velmora content index."),
                  std::string::npos);
        std::size_t previous = 0;
        for (const char* command : {"verify-toolchain", "migrate-paths", "verify", "prepare", "package-module",
                                    "activate", "prepare-aot-ir", "build-aot-fallback", "build-aot", "build-title",
                                    "doctor"}) {
            const std::size_t at = help.out.find(std::string("\n  ") + command + " ", previous);
            EXPECT_NE(at, std::string::npos) << command;
            previous = at == std::string::npos ? previous : at;
        }
    }
    const ProcessResult doctor_help = package.run({"doctor", "--help"});
    EXPECT_EQ(doctor_help.exit_status, 0);
    EXPECT_NE(doctor_help.out.find("List bundled components without claiming a working toolchain"),
              std::string::npos);
    // Defaults are computed from the copied installation.
    EXPECT_NE(doctor_help.out.find((package.root() / "distribution/tools/velmora_release/supported_revisions.json")
                                       .string()),
              std::string::npos)
        << doctor_help.out;
}

TEST_F(CommandLine, MalformedLinesExitWithTwo) {
    const std::vector<std::vector<std::string>> lines = {
        {"bogus"},
        {"--bogus"},
        {"verify"},
        {"verify", "--recipe", "r", "--code", "c", "--exheader", "e"},
        {"build-aot", "--prepared-directory", "p", "--jobs", "many"},
        {"build-title", "--prepared-directory", "p", "--shards", "1.5"},
        {"doctor", "--inventory", "extra"},
        {"doctor", "--inventory=yes"},
        {"doctor", "--inventory=false"},
    };
    for (const auto& line : lines) {
        const ProcessResult result = package.run(line);
        EXPECT_EQ(result.exit_status, 2) << line.front() << ": " << result.out;
        EXPECT_EQ(result.out, "") << line.front();
        EXPECT_NE(result.err, "") << line.front();
    }
}

TEST_F(CommandLine, DoctorInventoryOfTheStagedPackage) {
    const ProcessResult result = package.run({"doctor", "--inventory"});
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    const ordered_json report = ordered_json::parse(result.out);
    EXPECT_EQ(report["status"], "inventory");
    EXPECT_EQ(report["direct_aot_tools"]["llc"], (package.root() / "vornak" / "llc.exe").string());
    for (const char* key : {"llc_available", "linker_available", "game_module_available", "compiler_available",
                            "archiver_available", "whole_aot_support_available"}) {
        EXPECT_EQ(report["direct_aot_tools"][key], false) << key;
    }
    EXPECT_EQ(result.out, report.dump(2, ' ', true) + "\n");

    // The installation's own recipe document takes over from the distribution's.
    write_file(package.root() / "recipes" / "kelvo.json", R"({"recipes": [{"id": "r\u00e9v"}]})");
    const ProcessResult own = package.run({"doctor", "--inventory"});
    EXPECT_NE(own.out.find("\"r\\u00e9v\""), std::string::npos) << own.out;

    expect_error_object(package.run({"doctor"}), "toolchain probe");
}

TEST_F(CommandLine, FailuresBecomeErrorObjectsWithAsciiEscapes) {
    const ProcessResult missing = package.run({"doctor", "--inventory", "--recipes", "/nonexistent/r\xC3\xA9.json"});
    expect_error_object(missing, "/nonexistent/r\xC3\xA9.json");
    EXPECT_NE(missing.out.find("r\\u00e9.json"), std::string::npos);
    expect_error_object(package.run({"doctor", "--inventory", "--recipes", package.root().string()}), "");
    write_file(package.root() / "list.json", "[1]");
    expect_error_object(package.run({"doctor", "--inventory", "--recipes", (package.root() / "list.json").string()}),
                        "does not contain a JSON object");
    expect_error_object(package.run({"verify", "--recipe", "r", "--code", "c", "--exheader", "e", "--romfs", "f"}),
                        "unknown or duplicate revision recipe: r");
}

TEST_F(CommandLine, UnusableSandboxStopsEverySubcommand) {
    Environment environment = process_environment();
    environment["FLATPAK_ID"] = "io.velmora.Vornak";
    environment["XDG_DATA_HOME"] = "relative/share";
    const ProcessResult result = package.run({"doctor", "--inventory"}, {environment, std::nullopt});
    EXPECT_NE(result.exit_status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("Flatpak did not provide an absolute XDG_DATA_HOME"), std::string::npos) << result.err;
}

TEST_F(CommandLine, SandboxDefaultsLiveUnderTheDataHome) {
    Environment environment = process_environment();
    environment["FLATPAK_ID"] = "io.velmora.Vornak";
    environment["XDG_DATA_HOME"] = (package.root().parent_path() / "share").string();
    const ProcessResult result = package.run({"build-title", "--help"}, {environment, std::nullopt});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_NE(result.out.find((package.root().parent_path() / "share/Velmora/data/active-title.json").string()),
              std::string::npos)
        << result.out;
}

}  // namespace
}  // namespace vornak
