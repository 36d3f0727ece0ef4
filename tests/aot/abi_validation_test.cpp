// The synthetic whole-ABI validation with played tools: the command lines
// of both hosts, the receipt, and the refusals of probes that fail or do not
// establish every check. The real road runs in tests/e2e (verify-toolchain).
#include <gtest/gtest.h>

#include <set>

#include "aot/abi_validation.h"
#include "aot/fake_build_tools.h"
#include "aot/fake_sysroot.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/json.h"
#include "support/refusal.h"
#include "support/temporary_directory.h"

namespace vornak::aot {
namespace {

namespace fs = std::filesystem;
using testing::FakeTools;
using testing::refusal;
using testing::TemporaryDirectory;

// What the played probe prints unless a test changes it: all six checks present and each a JSON
// true.
constexpr const char* ALL_CHECKS =
    R"({"arithmetic": true, "memory": true, "callback": true, "tls": true, "observable_exit": true, "abi_rejection": true})";

// Two separate recorders stand behind each request: tools serves the plugin build, steps serves
// the probe's own compile, link and run. The commands counted in the tests are therefore those of
// the probe alone.
class AbiValidation : public ::testing::Test {
protected:
    void SetUp() override {
        testing::write_fake_toolchain(directory.path(), VORNAK_DISTRIBUTION_DIR);
        probe_output = ALL_CHECKS;
        // The lambda reads probe_output when it is called, not when it is set, so a test can
        // change the probe's answer after SetUp. Only a command whose program is the probe is
        // answered here; for compile and link, nullopt leaves the command to FakeTools itself.
        steps.respond = [this](const std::vector<std::string>& command) -> std::optional<CommandResult> {
            if (command[0].ends_with("abi-probe.exe") || command[0].ends_with("abi-probe")) {
                return CommandResult{0, probe_output, ""};
            }
            return std::nullopt;
        };
    }

    // Tool names follow the given host and not the machine that runs the test, so both command
    // lines can be checked anywhere. Repeated calls name the same paths, which lets a second
    // validation find the plugin of the first.
    AbiValidationRequest request(const ReleasePlatform& host) {
        const bool windows = is_windows(host);
        AbiValidationRequest built;
        built.compiler = directory / (windows ? "llvm/clang-cl.exe" : "llvm/clang++");
        built.archiver = directory / (windows ? "llvm/llvm-lib.exe" : "llvm/llvm-ar");
        built.support_library = directory / "support.a";
        built.nlohmann_include = directory / "json";
        built.sysroot = testing::FakeSysroot(directory / "sysroot").write();
        built.output = directory / "out";
        built.distribution_root = directory / "dist";
        built.host = host;
        built.build_runner = tools.runner();
        built.step_runner = steps.runner();
        return built;
    }

    TemporaryDirectory directory;
    FakeTools tools;
    FakeTools steps;
    std::string probe_output;
};

// Takes head by value, so the caller's list stays as it was. Nested calls put the sysroot
// arguments between the fixed flags and the file arguments, and the order matters because the
// vectors are compared element by element.
std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST_F(AbiValidation, WindowsBuildsThePluginWithTheSysrootAndRunsTheProbeOnIt) {
    const ordered_json receipt = validate(request(WINDOWS));
    const fs::path out = directory / "out";
    const fs::path plugin = receipt.at("plugin").get<std::string>();
    EXPECT_EQ(plugin.filename(), "velmora_title_aot.dll");
    EXPECT_EQ(receipt.at("target"), "x86_64-pc-windows-msvc");
    EXPECT_EQ(receipt.at("sysroot_identity"), load_sysroot(directory / "sysroot").identity);
    EXPECT_EQ(receipt.at("build_status"), "built");
    EXPECT_EQ(receipt.at("probe_sha256"), sha256_file(out / "abi-probe.exe"));
    // The fake tool's content is a known text, so this shows that the receipt holds the digest of
    // the file's bytes and not of its path.
    EXPECT_EQ(receipt.at("compiler_sha256"), sha256_bytes("tool clang-cl.exe"));
    EXPECT_EQ(receipt.at("support_sha256"), sha256_bytes("support library"));
    // Converting to json drops the key order of ordered_json, so the checks are compared by name
    // and value only.
    EXPECT_EQ(json(receipt.at("checks")), parse_json(ALL_CHECKS));
    EXPECT_EQ(load_json_object(out / "receipt.json"), json(receipt));

    const fs::path sysroot = directory / "sysroot";
    // The same eight arguments must appear in both the compile and the link command; the paths all
    // lie inside the fake sysroot.
    const std::vector<std::string> sysroot_arguments = {
        "/vctoolsdir",    (sysroot / "msvc").string(), "/winsdkdir", (sysroot / "sdk").string(), "/winsdkversion",
        "10.0.22621.0", "-resource-dir=" + (sysroot / "clang").string(), "-fms-compatibility-version=19.38"};
    const fs::path dist = directory / "dist/tools";
    const std::string compiler = (directory / "llvm/clang-cl.exe").string();
    // take() also empties the record, so the later count covers the second validation alone.
    const std::vector<std::vector<std::string>> commands = steps.take();
    // An ASSERT, since the indexing below would run past the end if a step were missing.
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0],
              with(with({compiler, "/nologo", "/EHsc", "/MT", "/std:c++20", "/O2", "/fp:strict", "/DNOMINMAX",
                         "-fuse-ld=lld"},
                        sysroot_arguments),
                   {"/I" + (dist / "kelvo/native_game_runtime").string(), "/I" + (dist / "kelvo/native_a32_runtime").string(),
                    "/I" + (dist / "kelvo/native_a32_runtime/upstream").string(), "/I" + (directory / "json").string(),
                    (dist / "velmora_release/whole_aot_abi_probe.cpp").string(), "/c",
                    "/Fo" + (out / "abi-probe.obj").string()}));
    EXPECT_EQ(commands[1], with(with({compiler, "/nologo", "/MT", "-fuse-ld=lld"}, sysroot_arguments),
                                {(out / "abi-probe.obj").string(), (directory / "support.a").string(),
                                 "/Fe" + (out / "abi-probe.exe").string()}));
    // The probe gets the plugin path from the receipt as its one argument, which ties the executed
    // check to the plugin that is reported.
    EXPECT_EQ(commands[2], (std::vector<std::string>{(out / "abi-probe.exe").string(), plugin.string()}));
    EXPECT_EQ(parse_json(testing::read_file(out / "link-command.json")), json(commands[1]));

    // The plugin of the first validation is reused, the probe rebuilt.
    const ordered_json again = validate(request(WINDOWS));
    EXPECT_EQ(again.at("build_status"), "reused");
    EXPECT_EQ(again.at("plugin"), plugin.string());
    // Three and not six, as the first validation's commands were already taken: compile, link and
    // run all happened again although the plugin was reused.
    EXPECT_EQ(steps.take().size(), 3u);

    AbiValidationRequest without = request(WINDOWS);
    without.sysroot.reset();
    EXPECT_EQ(refusal([&] { validate(without); }), "A verified Windows sysroot is required for the Windows ABI probe");
}

TEST_F(AbiValidation, LinuxIgnoresTheSysrootAndUsesTheGnuDriver) {
    AbiValidationRequest linux = request(LINUX);
    // Nothing exists at this path, so a Linux validation that tried to load the sysroot would have
    // nothing to read; success together with the null identity below shows it is ignored.
    linux.sysroot = directory / "absent-sysroot";
    const ordered_json receipt = validate(linux);
    EXPECT_EQ(receipt.at("target"), "x86_64-unknown-linux-gnu");
    // at() throws on a missing key, so the receipt must carry the field with an explicit JSON
    // null.
    EXPECT_EQ(receipt.at("sysroot_identity"), nullptr);
    const fs::path out = directory / "out";
    const fs::path dist = directory / "dist/tools";
    const std::string compiler = (directory / "llvm/clang++").string();
    const std::vector<std::vector<std::string>> commands = steps.take();
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0],
              (std::vector<std::string>{compiler, "--driver-mode=g++", "--target=x86_64-unknown-linux-gnu",
                                        "-std=c++20", "-O2", "-ffp-model=strict", "-DNOMINMAX",
                                        "-I" + (dist / "kelvo/native_game_runtime").string(),
                                        "-I" + (dist / "kelvo/native_a32_runtime").string(),
                                        "-I" + (dist / "kelvo/native_a32_runtime/upstream").string(),
                                        "-I" + (directory / "json").string(), "-c",
                                        (dist / "velmora_release/whole_aot_abi_probe.cpp").string(), "-o",
                                        (out / "abi-probe.o").string()}));
    EXPECT_EQ(commands[1],
              (std::vector<std::string>{compiler, "--driver-mode=g++", "--target=x86_64-unknown-linux-gnu",
                                        "-fuse-ld=lld", (out / "abi-probe.o").string(),
                                        (directory / "support.a").string(), "-ldl", "-o", (out / "abi-probe").string()}));
    // A set, because directory iteration has no fixed order. The exact comparison fails on a stray
    // file as well as on a missing one, and the listing does not descend into cache.
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(out)) {
        files.insert(entry.path().filename().string());
    }
    EXPECT_EQ(files, (std::set<std::string>{"synthetic.bin", "program.json", "selection.json", "cache",
                                            "compile-command.json", "compile.log", "link-command.json", "link.log",
                                            "execute-command.json", "execute.log", "abi-probe.o", "abi-probe",
                                            "receipt.json"}));
}

TEST_F(AbiValidation, ProbesThatFailOrDoNotEstablishEveryCheckAreRefused) {
    // In turn: a false check, an absent check, a number 1 where true is required, JSON that is not
    // an object, and text that is not JSON. The first three parse as objects and are refused for
    // their checks, the last two for their form.
    const std::vector<std::pair<std::string, std::string>> outputs = {
        {R"({"arithmetic": true, "memory": true, "callback": true, "tls": false, "observable_exit": true,
             "abi_rejection": true})",
         "Native ABI probe did not establish all checks"},
        {R"({"arithmetic": true, "memory": true, "callback": true, "tls": true, "observable_exit": true})",
         "Native ABI probe did not establish all checks"},
        {R"({"arithmetic": 1, "memory": true, "callback": true, "tls": true, "observable_exit": true,
             "abi_rejection": true})",
         "Native ABI probe did not establish all checks"},
        {"[true]", "Native ABI probe output is not a JSON object"},
        {"checks passed", "Native ABI probe output is not a JSON object"},
    };
    for (const auto& [output, message] : outputs) {
        SCOPED_TRACE(output);
        probe_output = output;
        EXPECT_EQ(refusal([&] { validate(request(LINUX)); }), message);
        // All cases share one output directory, so this also shows that no earlier case left a
        // receipt behind.
        EXPECT_FALSE(fs::exists(directory / "out/receipt.json"));
    }

    // A failing step leaves its command and log, and no later step runs.
    fs::remove_all(directory / "out");
    // Drops the commands recorded by the five cases above, so that the final count covers only the
    // failing validation.
    steps.take();
    steps.respond = [](const std::vector<std::string>& command) -> std::optional<CommandResult> {
        // The link command ends with its output path, "abi-probe", while the compile command ends
        // with "abi-probe.o" and does not match. Only the link therefore fails, with status 3,
        // which must appear in the message.
        if (command.back().ends_with("abi-probe")) {
            return CommandResult{3, "ld.lld: started\n", "undefined symbol: velmora_support\n"};
        }
        return std::nullopt;
    };
    const fs::path out = directory / "out";
    EXPECT_EQ(refusal([&] { validate(request(LINUX)); }),
              "Native ABI link failed (3); see " + (out / "link.log").string());
    // The log holds standard output followed by standard error, with nothing added between them.
    EXPECT_EQ(testing::read_file(out / "link.log"), "ld.lld: started\nundefined symbol: velmora_support\n");
    EXPECT_TRUE(fs::exists(out / "compile.log"));
    EXPECT_FALSE(fs::exists(out / "execute-command.json"));
    // The compile and the failed link; the probe itself was never started.
    EXPECT_EQ(steps.take().size(), 2u);
}

}  // namespace
}  // namespace vornak::aot
