// The five-instruction synthetic program through the whole road a toolchain
// check takes: the generator and clang++ build its title plugin with the
// plugin backend's command lines, the distribution's ABI probe is compiled
// against the runtime headers and linked with the support library, and the
// probe establishes every check on the plugin.
#include <gtest/gtest.h>

#include "foundation/json.h"
#include "support/process_runner.h"
#include "support/synthetic_program.h"
#include "support/temporary_directory.h"

namespace vornak {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::run_process;

const fs::path DISTRIBUTION = fs::path(VORNAK_SOURCE_DIR) / "distribution";
const std::vector<std::string> DRIVER = {"--driver-mode=g++", "--target=x86_64-unknown-linux-gnu"};

fs::path build_synthetic_plugin(const fs::path& directory) {
    testing::write_synthetic_program(directory);
    const ProcessResult build = run_process(
        KELVO_CMAKE_COMMAND,
        {"-DGENERATOR=" KELVO_GENERATOR, "-DPROGRAM=" + (directory / "program.json").string(),
         "-DSELECTION=" + (directory / "selection.json").string(), "-DCODE=" + (directory / "synthetic.bin").string(),
         "-DSHARDS=1", "-DCLANGXX=" KELVO_CLANGXX, "-DLLVM_AR=" KELVO_LLVM_AR, "-DSUPPORT_LIBRARY=" KELVO_SUPPORT_LIBRARY,
         "-DDISTRIBUTION_ROOT=" + DISTRIBUTION.string(), "-DOUTPUT_DIR=" + (directory / "plugin").string(), "-P",
         VORNAK_SOURCE_DIR "/cmake/build_whole_aot_plugin.cmake"});
    if (build.exit_status != 0) throw std::runtime_error(build.out + build.err);
    return directory / "plugin" / "velmora_title_aot.so";
}

// Compiles and links the probe as the synthetic validation does on Linux.
fs::path build_probe(const fs::path& directory) {
    const fs::path runtime = DISTRIBUTION / "tools" / "kelvo" / "native_game_runtime";
    const fs::path a32 = DISTRIBUTION / "tools" / "kelvo" / "native_a32_runtime";
    std::vector<std::string> compile = DRIVER;
    compile.insert(compile.end(), {"-std=c++20", "-O2", "-ffp-model=strict", "-DNOMINMAX", "-I" + runtime.string(),
                                   "-I" + a32.string(), "-I" + (a32 / "upstream").string(), "-c",
                                   (DISTRIBUTION / "tools" / "velmora_release" / "whole_aot_abi_probe.cpp").string(),
                                   "-o", (directory / "abi-probe.o").string()});
    std::vector<std::string> link = DRIVER;
    link.insert(link.end(), {"-fuse-ld=lld", (directory / "abi-probe.o").string(), KELVO_SUPPORT_LIBRARY, "-ldl", "-o",
                             (directory / "abi-probe").string()});
    for (const auto& arguments : {compile, link}) {
        const ProcessResult step = run_process(KELVO_CLANGXX, arguments);
        if (step.exit_status != 0) throw std::runtime_error(step.err);
    }
    return directory / "abi-probe";
}

TEST(WholeAotAbiProbe, EstablishesEveryCheckOnThePluginOfTheSyntheticProgram) {
    testing::TemporaryDirectory directory;
    const fs::path plugin = build_synthetic_plugin(directory.path());
    const fs::path probe = build_probe(directory.path());

    const ProcessResult result = run_process(probe, {plugin.string()});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(parse_json(result.out), parse_json(R"({"arithmetic": true, "memory": true, "callback": true, "tls": true,
                                                    "observable_exit": true, "abi_rejection": true})"));

    // A library that only carries the query names establishes nothing.
    const ProcessResult foreign = run_process(probe, {VORNAK_TEST_NAMES_ONLY_PLUGIN});
    ASSERT_EQ(foreign.exit_status, 0) << foreign.err;
    EXPECT_EQ(parse_json(foreign.out), parse_json(R"({"arithmetic": false, "memory": false, "callback": false,
                                                     "tls": false, "observable_exit": false, "abi_rejection": false})"));
    EXPECT_EQ(run_process(probe, {(directory / "absent.so").string()}).exit_status, 1);
}

}  // namespace
}  // namespace vornak
