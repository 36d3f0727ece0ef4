// The staged executable, run from a throwaway copy of the package.
#include <gtest/gtest.h>

#include "foundation/host.h"
#include "foundation/json.h"
#include "support/package_copy.h"
#include "support/title_files.h"

namespace vornak {
namespace {

namespace fs = std::filesystem;
using testing::PackageCopy;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::run_process;
using testing::TemporaryDirectory;
using testing::write_file;

// Each TEST_F below builds a new fixture object, so each test has its own copy of the package and
// may delete, add or break files in it without affecting the next one. Two failure styles recur: a
// command that fails prints one JSON object on standard output and exits with 1, while a problem
// found before a command can run leaves standard output empty and puts plain text on standard
// error.
class CommandLine : public ::testing::Test {
protected:
    // Runs a shell line with $0 set to the copied executable.
    ProcessResult shell(const std::string& line, const std::vector<std::string>& arguments) const {
        // With sh -c, the first operand after the command string becomes $0 and the rest become $1
        // onwards. A line can therefore run "$0" "$@" and have paths with spaces arrive intact,
        // with no quoting done here.
        std::vector<std::string> argv = {"-c", line, package.executable().string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return run_process("/bin/sh", argv);
    }

    PackageCopy package{VORNAK_PACKAGE_DIR};
};

// The whole standard output of a failure: exactly one error object. The
// message is given as it appears inside the JSON string.
std::string error_text(const std::string& escaped_message) {
    // The message is pasted in unescaped, so callers write it as JSON source: a backslash in the
    // real message has to appear doubled. Since the result is compared as a whole, any extra line
    // or changed indentation fails the test too.
    return "{\n  \"status\": \"error\",\n  \"error\": \"" + escaped_message + "\"\n}\n";
}

// Checks a command that was parsed and then failed; usage errors exit with 2 and are tested
// separately. Standard error is only shown as a hint when the status is wrong, and its content is
// not compared.
void expect_error(const ProcessResult& result, const std::string& escaped_message) {
    EXPECT_EQ(result.exit_status, 1) << result.err;
    EXPECT_EQ(result.out, error_text(escaped_message));
}

TEST_F(CommandLine, FirstArgumentChoosesTheMode) {
    // Without a display the window modes say that the window cannot open.
    testing::ProcessOptions headless;
    // The environment has to be filled in before the loop, because erase() works through the
    // dereferenced option.
    headless.environment = process_environment();
    // QT_QPA_PLATFORM goes as well, since a value such as offscreen would let Qt start without any
    // display and the expected failure would not happen.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        headless.environment->erase(name);
    }
    const std::string unavailable = "Velmora Vornak GUI is unavailable: ";
    const ProcessResult window = package.run({}, headless);
    EXPECT_EQ(window.exit_status, 1);
    // rfind with start position 0 can only match at the very beginning, so a result of 0 means
    // "starts with". The reason after the colon is left open because it can differ between
    // systems.
    EXPECT_EQ(window.out.rfind(unavailable, 0), 0u) << window.out << window.err;
    // Without an installed title, play mode opens the window.
    const ProcessResult play = package.run({"--play"}, headless);
    EXPECT_EQ(play.exit_status, 1);
    EXPECT_EQ(play.out.rfind(unavailable, 0), 0u) << play.out << play.err;
    // After --play, the word doctor is not taken as a subcommand: the line is refused with the
    // usage text and status 2 rather than printing an inventory.
    const ProcessResult play_usage = package.run({"--play", "doctor", "--inventory"}, headless);
    EXPECT_EQ(play_usage.exit_status, 2);
    EXPECT_EQ(play_usage.err, "Usage: velmora [--vornak]\n");
    // Given without any further arguments, this mode must end with a usage status and keep
    // standard output empty.
    const ProcessResult worker = package.run({"--install-worker"});
    EXPECT_EQ(worker.exit_status, 2);
    EXPECT_EQ(worker.out, "");
    // The self-test needs its report file.
    const ProcessResult smoke = package.run({"--gui-smoke"}, headless);
    EXPECT_EQ(smoke.exit_status, 2);
    EXPECT_NE(smoke.err.find("--output"), std::string::npos) << smoke.err;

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
        // Each search starts at the previous match, so the loop checks the order of the list as
        // well as its content. The newline and indentation before the name and the space after it
        // keep "verify" from matching inside "verify-toolchain", and "build-aot" from matching
        // "build-aot-fallback".
        std::size_t previous = 0;
        for (const char* command : {"verify-toolchain", "migrate-paths", "verify", "prepare", "package-module",
                                    "activate", "prepare-aot-ir", "build-aot-fallback", "build-aot", "build-title",
                                    "doctor"}) {
            const std::size_t at = help.out.find(std::string("\n  ") + command + " ", previous);
            EXPECT_NE(at, std::string::npos) << command;
            // After a miss the last good offset is kept. Continuing from npos would make every
            // later search fail too and hide which name is really absent.
            previous = at == std::string::npos ? previous : at;
        }
    }
    const ProcessResult doctor_help = package.run({"doctor", "--help"});
    EXPECT_EQ(doctor_help.exit_status, 0);
    EXPECT_NE(doctor_help.out.find("List bundled components without claiming a working toolchain"),
              std::string::npos);
    // Defaults are computed from the copied installation, whose recipes/kelvo.json
    // comes before the distribution's recipe document.
    EXPECT_NE(doctor_help.out.find((package.root() / "recipes/kelvo.json").string()),
              std::string::npos)
        << doctor_help.out;
}

TEST_F(CommandLine, MalformedLinesExitWithTwoAndNameTheProblem) {
    // Each row pairs an argument list with a fragment that standard error must contain. For
    // missing options the fragment is just the option's name: the bare verify row expects
    // --recipe, and the row that gives everything else expects --romfs. The number rows show that
    // hexadecimal, fractions and an explicit plus sign are all refused.
    const std::vector<std::pair<std::vector<std::string>, std::string>> lines = {
        {{"bogus"}, "unknown subcommand 'bogus'"},
        {{"verifyy", "--recipe", "r"}, "unknown subcommand 'verifyy'"},
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"verify"}, "--recipe"},
        {{"verify", "--recipe", "r", "--code", "c", "--exheader", "e"}, "--romfs"},
        {{"build-aot", "--prepared-directory", "p", "--jobs", "many"}, "not a decimal integer: 'many'"},
        {{"build-aot", "--prepared-directory", "p", "--jobs", "0x10"}, "not a decimal integer: '0x10'"},
        {{"build-title", "--prepared-directory", "p", "--shards", "1.5"}, "not a decimal integer: '1.5'"},
        {{"build-title", "--prepared-directory", "p", "--shards", "+8"}, "not a decimal integer: '+8'"},
        {{"doctor", "--inventory", "extra"}, "extra"},
        {{"doctor", "--inventory=yes"}, "--inventory is a flag and takes no value"},
        {{"doctor", "--inventory=false"}, "--inventory is a flag and takes no value"},
        {{"doctor", "--inventory=true"}, "--inventory is a flag and takes no value"},
        {{"doctor", "--inventory="}, "--inventory is a flag and takes no value"},
        {{"verify", "--recipe", "r", "--code", "c", "--exheader", "e", "--romfs", "f", "--rehash=true"},
         "--rehash is a flag and takes no value"},
    };
    // These lines fail before any command runs, so there is no JSON error object: standard output
    // stays empty and the status is 2, which is why expect_error cannot be used here.
    for (const auto& [line, complaint] : lines) {
        const ProcessResult result = package.run(line);
        EXPECT_EQ(result.exit_status, 2) << line.front() << ": " << result.out;
        EXPECT_EQ(result.out, "") << line.front();
        EXPECT_NE(result.err.find(complaint), std::string::npos) << complaint << " not in: " << result.err;
    }

    // Leading zeros are decimal, and a value that looks like a flag with a
    // value is the value of the option before it.
    expect_error(package.run({"build-aot", "--prepared-directory", "/nonexistent/p", "--jobs", "010", "--shards", "08"}),
                 "prepared directory is invalid: /nonexistent/p");
    // Here --code takes "--rehash=x" as its value, so parsing succeeds and the failure comes from
    // looking up recipe r. Status 1 instead of 2 is the proof, as in the call above, where 08
    // would be rejected if a leading zero meant octal.
    expect_error(package.run({"verify", "--recipe", "r", "--code", "--rehash=x", "--exheader", "e", "--romfs", "f"}),
                 "unknown or duplicate revision recipe: r");
}

TEST_F(CommandLine, DoctorInventoryOfASmallInstallation) {
    // The executable with an empty distribution and support directory.
    TemporaryDirectory directory;
    const fs::path root = directory / "i";
    // The executable refuses to start without a distribution folder beside it; an empty one is
    // enough for the inventory.
    fs::create_directories(root / "distribution");
    fs::copy_file(package.executable(), root / "VelmoraVornak");
    write_file(root / "recipes" / "kelvo.json", R"({"recipes": [{"id": "r\u00e9v"}, 3, {"title": "x"}]})");

    const ProcessResult result = run_process(root / "VelmoraVornak", {"doctor", "--inventory"});
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    // This directory is never created, so the report names where each tool would be while every
    // "available" flag in direct_aot_tools is false.
    const std::string support = (root / "vornak").string();
    // Comparing the complete text fixes the key order, the indentation and the ASCII escaping of
    // the recipe id, none of which a comparison of parsed JSON would notice.
    EXPECT_EQ(result.out, "{\n"
                          "  \"status\": \"inventory\",\n"
                          "  \"tool_version\": \"0.5.0\",\n"
                          "  \"recipes\": [\n"
                          "    \"r\\u00e9v\",\n"
                          "    null\n"
                          "  ],\n"
                          "  \"content_index\": \"available\",\n"
                          "  \"vlm_container\": \"available\",\n"
                          "  \"private_module_packaging\": \"available\",\n"
                          "  \"structural_aot_ir\": \"available\",\n"
                          "  \"incremental_cpp_object_fallback\": \"available_for_development\",\n"
                          "  \"direct_game_module_backend\": \"generated_cpp_whole_aot_plugin_v2\",\n"
                          "  \"direct_aot_tools\": {\n"
                          "    \"whole_aot_builder_available\": false,\n"
                          "    \"llc\": \"" + support + "/llc.exe\",\n"
                          "    \"llc_available\": false,\n"
                          "    \"linker\": \"" + support + "/lld-link.exe\",\n"
                          "    \"linker_available\": false,\n"
                          "    \"game_module\": \"" + support + "/kelvo_game_module.dll\",\n"
                          "    \"game_module_available\": false,\n"
                          "    \"compiler\": \"" + support + "/clang-cl.exe\",\n"
                          "    \"compiler_available\": false,\n"
                          "    \"archiver\": \"" + support + "/llvm-lib.exe\",\n"
                          "    \"archiver_available\": false,\n"
                          "    \"whole_aot_support_available\": false,\n"
                          "    \"compiler_headers\": \"" + support + "/include\",\n"
                          "    \"compiler_headers_available\": false\n"
                          "  },\n"
                          "  \"runtime_module_loader\": \"integrated\",\n"
                          "  \"runtime_host_services\": [\n"
                          "    \"pica_v1\",\n"
                          "    \"audio_v1\",\n"
                          "    \"filesystem_v1\",\n"
                          "    \"input_v1\"\n"
                          "  ]\n"
                          "}\n");
    EXPECT_EQ(result.err, "");

    // The same installation passes with --inventory and fails without it: plain doctor demands a
    // complete toolchain and names the absent parts in one message.
    expect_error(run_process(root / "VelmoraVornak", {"doctor"}),
                 "Vornak toolchain is incomplete: compiler, archiver, linker, support, json_header");
}

TEST_F(CommandLine, DoctorInventoryFindsTheDirectToolsOfTheStagedPackage) {
    // Starts the executable anew on each call, so the second call sees the files removed in
    // between. The checks are EXPECT rather than ASSERT because a fatal assertion returns without
    // a value, which a lambda returning JSON cannot do. The returned object is a copy, so it
    // outlives the parsed document.
    const auto inventory = [&] {
        const ProcessResult result = package.run({"doctor", "--inventory"});
        EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
        return ordered_json::parse(result.out)["direct_aot_tools"];
    };
    const ordered_json tools = inventory();
    EXPECT_EQ(tools["llc"], (package.root() / "vornak" / "llc.exe").string());
    EXPECT_EQ(tools["llc_available"], true);
    EXPECT_EQ(tools["linker"], (package.root() / "vornak" / "lld-link.exe").string());
    EXPECT_EQ(tools["linker_available"], true);

    // Without them the inventory still succeeds and says so.
    fs::remove(package.root() / "vornak" / "llc.exe");
    fs::remove(package.root() / "vornak" / "lld-link.exe");
    const ordered_json bare = inventory();
    EXPECT_EQ(bare["llc_available"], false);
    EXPECT_EQ(bare["linker_available"], false);
}

TEST_F(CommandLine, FailuresPrintTheirOwnTextWithoutLibraryPrefixes) {
    // The operation, the system's reason and the path; non-ASCII escaped.
    expect_error(package.run({"doctor", "--inventory", "--recipes", "/nonexistent/r\xC3\xA9.json"}),
                 "cannot open file: No such file or directory: /nonexistent/r\\u00e9.json");
    // The package directory doubles as a path that exists and can be opened but not read as a
    // file, which separates "cannot read" from the "cannot open" of the case above.
    const std::string root = package.root().string();
    expect_error(package.run({"doctor", "--inventory", "--recipes", root}),
                 "cannot read file: Is a directory: " + root);
    // Valid JSON with an array at the top level: it parses, so the complaint is about the
    // document's shape and not its syntax.
    write_file(package.root() / "list.json", "[1]");
    expect_error(package.run({"doctor", "--inventory", "--recipes", root + "/list.json"}),
                 root + "/list.json does not contain a JSON object");
    // The closing brace is the 14th character: the opening brace is 1, "recipes" with its quotes
    // fills 2 to 10, then come the colon, a space and the bracket at 13. The message has to begin
    // directly with "parse error", with no exception name in front.
    write_file(package.root() / "broken.json", "{\"recipes\": [}");
    expect_error(package.run({"doctor", "--inventory", "--recipes", root + "/broken.json"}),
                 "parse error at line 1, column 14: syntax error while parsing value - unexpected '}'; expected "
                 "'[', '{', or a literal");
    // None of the input files exist either, yet the recipe is what gets reported, so the recipe is
    // looked up before the inputs are opened.
    expect_error(package.run({"verify", "--recipe", "r", "--code", "c", "--exheader", "e", "--romfs", "f"}),
                 "unknown or duplicate revision recipe: r");
}

TEST_F(CommandLine, DeeplyNestedDocumentsAreRefusedNotFatal) {
    const fs::path deep = package.root() / "deep.json";
    // The 50000 arrays sit inside an object, an array and another object, 50003 levels in all. The
    // brackets balance, so depth is the only reason to refuse the file, and the refusal must be an
    // ordinary error object rather than a crash from an exhausted stack.
    write_file(deep, "{\"recipes\": [{\"id\": " + std::string(50000, '[') + std::string(50000, ']') + "}]}");
    expect_error(package.run({"doctor", "--inventory", "--recipes", deep.string()}),
                 "JSON document is nested deeper than 512 levels");
}

TEST_F(CommandLine, PathsThatAreNotUtf8AreRefusedBeforeAnythingIsWritten) {
    // A lone 0xE9 byte is an accented e in Latin-1, but in UTF-8 it opens a three-byte sequence
    // that never follows. File names on Linux are plain bytes, so such a directory can really
    // exist.
    const fs::path latin1 = package.root() / "caf\xE9";
    const testing::TitleFiles files = testing::write_title_files(latin1);
    // The recipe document itself stays under a readable name and describes the files just written,
    // leaving the input paths as the only thing wrong.
    const fs::path recipes = testing::write_recipe_document(package.root() / "recipes.json",
                                                            json::array({testing::recipe_for("demo-1.0", files)}));
    const fs::path output_root = package.root() / "out";
    // Two levels of escaping: four backslashes in this source are two in the JSON text, which
    // stand for one in the message, so a reader of the decoded error sees \xe9.
    const std::string shown = package.root().string() + "/caf\\\\xe9";
    // Builds a complete argument list in a fixed order. The exheader and romfs values come from
    // the badly named directory and land at indexes 8 and 10, which the output test below relies
    // on.
    const auto line = [&](const char* subcommand, const fs::path& code, const fs::path& output) {
        return std::vector<std::string>{subcommand,          "--recipe",      "demo-1.0",
                                        "--recipes",         recipes.string(), "--code",
                                        code.string(),       "--exheader",    files.exheader.string(),
                                        "--romfs",           files.romfs.string(), "--output-root",
                                        output.string()};
    };
    for (const char* subcommand : {"verify", "prepare"}) {
        // The inputs verify: only their names are the problem, and nothing
        // (hash cache, prepared title) may be written before it is found.
        expect_error(package.run(line(subcommand, files.code, output_root)),
                     "Path is not valid UTF-8: '" + shown + "/code.bin'");
        EXPECT_FALSE(fs::exists(output_root)) << subcommand;
    }
    const testing::TitleFiles valid = testing::write_title_files(package.root() / "valid");
    std::vector<std::string> named_output = line("prepare", valid.code, latin1 / "out");
    // Index 8 holds the exheader path and index 10 the romfs path. Both have to be replaced, or an
    // input would be reported before the output root is looked at; adding an option to the lambda
    // ahead of them would shift these numbers.
    named_output[8] = valid.exheader.string();
    named_output[10] = valid.romfs.string();
    expect_error(package.run(named_output), "Path is not valid UTF-8: '" + shown + "/out'");
    EXPECT_FALSE(fs::exists(latin1 / "out"));

    // The roots count too: an installation in such a directory cannot run
    // the command line.
    const fs::path installation = package.root().parent_path() / "inst\xFF";
    fs::create_directories(installation / "distribution");
    fs::copy_file(package.executable(), installation / "VelmoraVornak");
    const ProcessResult rooted =
        run_process(installation / "VelmoraVornak", {"doctor", "--inventory"});
    EXPECT_EQ(rooted.exit_status, 1);
    EXPECT_EQ(rooted.out, "");
    // This failure is plain text on standard error instead of a JSON object, so the backslash
    // appears once here, where the earlier messages needed it doubled.
    EXPECT_EQ(rooted.err, "VelmoraVornak: Path is not valid UTF-8: '" + package.root().parent_path().string() +
                              "/inst\\xff/distribution'\n");
}

TEST_F(CommandLine, ALeadingTildeIsTheHomeDirectoryForEveryPath) {
    TemporaryDirectory home;
    write_file(home / "r.json", R"({"recipes": [{"id": "from-home"}]})");
    Environment environment = process_environment();
    // Only this temporary directory holds an r.json with the id "from-home", so finding that id in
    // the output proves that the tilde was resolved through HOME.
    environment["HOME"] = home.path().string();
    const ProcessResult result = package.run({"doctor", "--inventory", "--recipes", "~/r.json"}, {environment, {}});
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("  \"recipes\": [\n    \"from-home\"\n  ],\n"), std::string::npos) << result.out;

    // Never silently relative to the working directory.
    expect_error(package.run({"doctor", "--inventory", "--recipes", "~no-such-user-vornak/r.json"}, {environment, {}}),
                 "Cannot expand '~no-such-user-vornak/r.json': no such user: 'no-such-user-vornak'");
}

TEST_F(CommandLine, ALostResultIsAFailure) {
    // Every write to /dev/full fails as if the disk were full. exec replaces the shell, so the
    // status seen is the executable's own; it must turn the failed write into status 1 even though
    // the inventory itself succeeded.
    const ProcessResult full = shell("exec \"$0\" \"$@\" >/dev/full", {"doctor", "--inventory"});
    EXPECT_EQ(full.exit_status, 1);
    EXPECT_EQ(full.err, "VelmoraVornak: the result could not be written to standard output\n");

    // ">&-" starts the executable with descriptor 1 closed. This needs its own check, because the
    // next file opened could be given that number and receive the output. The message therefore
    // differs from the one for a failed write.
    const ProcessResult closed = shell("exec \"$0\" \"$@\" >&-", {"doctor", "--inventory"});
    EXPECT_EQ(closed.exit_status, 1);
    EXPECT_EQ(closed.err, "VelmoraVornak: standard output is closed; the result would be lost\n");
}

TEST_F(CommandLine, AnExecutableWithoutItsPackageRefusesToRun) {
    TemporaryDirectory alone;
    // Only the executable is copied, so nothing lies beside it, and the message has to name the
    // exact folder that was expected.
    fs::copy_file(package.executable(), alone / "VelmoraVornak");
    const ProcessResult result =
        run_process(alone / "VelmoraVornak", {"doctor", "--inventory"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "VelmoraVornak: Vornak's data folder is missing: " + (alone / "distribution").string() +
                              " must lie beside the executable; copy the whole package, not the executable alone\n");
}

#if defined(__SANITIZE_ADDRESS__)
#define VORNAK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang answers through __has_feature, GCC through the macro tested first. The nested #if is
// needed because a preprocessor without __has_feature could not parse that call within the #elif
// itself.
#define VORNAK_ADDRESS_SANITIZER 1
#endif
#endif

TEST_F(CommandLine, OutOfMemoryEndsWithADiagnostic) {
#ifdef VORNAK_ADDRESS_SANITIZER
    // The skip returns from the test body, so the code below still compiles in sanitizer builds
    // but does not run.
    GTEST_SKIP() << "the sanitizer reserves more address space than the limit allows";
#endif
    // A 64 MiB recipe id cannot be read within 176 MiB of address space.
    const fs::path big = package.root() / "big.json";
    // 64 << 20 is 67,108,864 characters in one string, so the file's text and the parsed value
    // together already need about 128 MiB before the program's own code and libraries.
    write_file(big, "{\"recipes\": [{\"id\": \"" + std::string(64 << 20, 'a') + "\"}]}");
    // ulimit -v counts in KiB, so 180000 is about 176 MiB. The limit survives exec, and "&&" keeps
    // the executable from running without it should the shell refuse to set it.
    const ProcessResult result = shell("ulimit -v 180000 && exec \"$0\" \"$@\"",
                                       {"doctor", "--inventory", "--recipes", big.string()});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "VelmoraVornak: out of memory\n");
}

TEST_F(CommandLine, UnusableSandboxStopsEverySubcommand) {
    Environment environment = process_environment();
    environment["FLATPAK_ID"] = "io.velmora.Vornak";
    // FLATPAK_ID makes the program treat itself as sandboxed, and it then needs an absolute data
    // home. A relative one would depend on the working directory, so even the inventory, which has
    // no title to store, is refused.
    environment["XDG_DATA_HOME"] = "relative/share";
    const ProcessResult result = package.run({"doctor", "--inventory"}, {environment, std::nullopt});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "VelmoraVornak: Flatpak did not provide an absolute XDG_DATA_HOME\n");
}

TEST_F(CommandLine, SandboxDefaultsLiveUnderTheDataHome) {
    Environment environment = process_environment();
    environment["FLATPAK_ID"] = "io.velmora.Vornak";
    // The directory is not created here, as asking for help only prints the computed default.
    environment["XDG_DATA_HOME"] = (package.root().parent_path() / "share").string();
    const ProcessResult result = package.run({"build-title", "--help"}, {environment, std::nullopt});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    // Inside the sandbox the default active-title record moves from the installation's own data
    // folder to Velmora/data under XDG_DATA_HOME.
    EXPECT_NE(result.out.find((package.root().parent_path() / "share/Velmora/data/active-title.json").string()),
              std::string::npos)
        << result.out;
}

}  // namespace
}  // namespace vornak
