/*
 * Checks that a toolchain is proved usable by compiling a small C++ program, linking it and
 * running it on the current machine. Most tests work on a temporary support directory in which
 * links to the real LLVM tools stand beside a support library and the JSON headers, and vary one
 * thing: a missing part, another probe source or a shorter time limit. Failures are read as the
 * text of a refusal, whose opening words tell an incomplete toolchain, a failed probe and an
 * expired limit apart. The last test starts no tools and compares the command lines built for
 * Linux and Windows.
 */
#include "aot/toolchain_probes.h"

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "support/refusal.h"
#include "support/temporary_directory.h"

namespace vornak::aot {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryDirectory;
using testing::write_file;

// A support directory of the Linux release: the real LLVM tools linked under
// their release names, an empty support library, the JSON headers, and a
// distribution whose probe source a test may replace.
class ToolchainProbe : public ::testing::Test {
protected:
    // The tools and headers are symbolic links, so a test can take a part away by removing its
    // link. The file must exist at VORNAK_SOURCE_DIR for the copy, which gives each test its own
    // probe source to overwrite.
    void SetUp() override {
        fs::create_directories(root / "vornak" / "include");
        fs::create_symlink(VORNAK_CLANGXX, root / "vornak" / "clang++");
        fs::create_symlink(VORNAK_LLVM_AR, root / "vornak" / "llvm-ar");
        fs::create_symlink(VORNAK_LD_LLD, root / "vornak" / "ld.lld");
        fs::create_symlink(fs::path(VORNAK_JSON_INCLUDE) / "nlohmann", root / "vornak" / "include" / "nlohmann");
        // These 8 bytes are the magic that opens an ar archive. With no members after them they
        // make a valid empty library.
        write_file(root / "vornak" / "libvelmora_title_whole_aot_support.a", "!<arch>\n");
        fs::create_directories(root / "distribution" / "tools" / "velmora_release");
        fs::copy_file(fs::path(VORNAK_SOURCE_DIR) / "distribution" / TOOLCHAIN_PROBE_SOURCE, probe_source());
    }

    // The same relative path the probe uses below distribution_root, so a file written here is the
    // one that gets compiled.
    fs::path probe_source() const { return root / "distribution" / TOOLCHAIN_PROBE_SOURCE; }

    // Names no linker, yet removing vornak/ld.lld is reported as a missing linker, so the probe
    // finds it from the other paths. The link must therefore keep its name and place.
    ToolchainProbeRequest request() const {
        ToolchainProbeRequest request;
        request.compiler = root / "vornak" / "clang++";
        request.archiver = root / "vornak" / "llvm-ar";
        request.support_library = root / "vornak" / "libvelmora_title_whole_aot_support.a";
        request.nlohmann_include = root / "vornak" / "include";
        request.distribution_root = root / "distribution";
        // A loaded machine compiles slowly; the limit itself is tested below.
        request.timeout_seconds = 600;
        return request;
    }

    TemporaryDirectory root;
};

// The sysroot named here does not exist. The probe still passes and reports a null sysroot
// identity, which shows that a Linux host does not look at it.
TEST_F(ToolchainProbe, PassesOnTheHostAndIgnoresASysrootOnLinux) {
    ToolchainProbeRequest given = request();
    given.sysroot = root / "no-such-sysroot";
    const ordered_json result = probe_toolchain(given);
    EXPECT_EQ(result["status"], "passed");
    EXPECT_EQ(result["scope"], "current_machine");
    EXPECT_EQ(result["hermetic_environment_verified"], false);
    EXPECT_EQ(result["sysroot_identity"], nullptr);
    EXPECT_EQ(result["dependency_resolution"], "host_discovery");
    EXPECT_GT(result["elapsed_seconds"].get<double>(), 0.0);
    // ordered_json keeps the order of insertion, so this list checks the order of the result's
    // fields as well as their names.
    std::vector<std::string> keys;
    for (const auto& item : result.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "elapsed_seconds", "scope", "hermetic_environment_verified",
                                              "sysroot_identity", "dependency_resolution"}));
}

// The order in the message is fixed: compiler, archiver, linker, support, json_header. The first
// case removes the header before the linker and still expects the linker first.
TEST_F(ToolchainProbe, NamesEveryMissingPartInOrder) {
    const struct {
        std::vector<fs::path> removed;
        std::string message;
    } cases[] = {
        {{"vornak/include/nlohmann", "vornak/ld.lld"}, "Vornak toolchain is incomplete: linker, json_header"},
        {{"vornak/clang++", "vornak/llvm-ar", "vornak/ld.lld", "vornak/libvelmora_title_whole_aot_support.a",
          "vornak/include/nlohmann"},
         "Vornak toolchain is incomplete: compiler, archiver, linker, support, json_header"},
        {{"vornak/libvelmora_title_whole_aot_support.a"}, "Vornak toolchain is incomplete: support"},
    };
    for (const auto& test : cases) {
        TemporaryDirectory copy;
        // Copying links as links keeps the real tools out of the copy. It also lets fs::remove
        // take away the nlohmann entry, which as a copied directory with content could not be
        // removed that way.
        fs::copy(root.path(), copy.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        for (const fs::path& removed : test.removed) {
            fs::remove(copy / removed);
        }
        // The distribution root still points at the original tree, since the cases remove nothing
        // from it.
        ToolchainProbeRequest given = request();
        given.compiler = copy / "vornak" / "clang++";
        given.archiver = copy / "vornak" / "llvm-ar";
        given.support_library = copy / "vornak" / "libvelmora_title_whole_aot_support.a";
        given.nlohmann_include = copy / "vornak" / "include";
        EXPECT_EQ(testing::refusal([&] { probe_toolchain(given); }), test.message);
    }
}

// Both stages share one message. The number in brackets and the output after it tell them apart: 3
// is what the probe program returned, 1 is the compiler's own exit status.
TEST_F(ToolchainProbe, ReportsAFailingProbeWithItsStatusAndOutput) {
    const struct {
        const char* source;
        std::string expected_start;
        std::string expected_text;
    } cases[] = {
        // Runs and fails: its status and what it printed.
        {"#include <cstdio>\nint main() { std::fputs(\"probe says no\", stderr); return 3; }\n",
         "Vornak C++ compile/link/execute probe failed (3): ", "probe says no"},
        // Does not compile: the compiler's status and diagnostics.
        {"int main() { return undeclared_name; }\n", "Vornak C++ compile/link/execute probe failed (1): ",
         "undeclared_name"},
    };
    for (const auto& test : cases) {
        write_file(probe_source(), test.source);
        const std::string message = testing::refusal([&] { probe_toolchain(request()); });
        EXPECT_TRUE(message.starts_with(test.expected_start)) << message;
        EXPECT_NE(message.find(test.expected_text), std::string::npos) << message;
    }
}

// An expired limit gives a message without an exit status, unlike a probe that ends by itself with
// an error.
TEST_F(ToolchainProbe, StopsAProbeThatOutlivesItsLimit) {
    write_file(probe_source(), "#include <unistd.h>\nint main() { for (;;) pause(); }\n");
    // The program never ends; a compile slower than the limit on a loaded
    // machine is stopped the same way.
    ToolchainProbeRequest given = request();
    // The probe loops on pause() and does not end on its own, so the test lasts about as long as
    // this limit; raising it slows the suite by as much.
    given.timeout_seconds = 20;
    const std::string message = testing::refusal([&] { probe_toolchain(given); });
    EXPECT_TRUE(message.starts_with("Vornak toolchain probe failed: ")) << message;
}

// The paths need not exist, because the command is only put together here. The comparison covers
// the order of the arguments too.
TEST(ToolchainProbeCommand, LinuxAndWindowsCommandLines) {
    const fs::path directory = "/tmp/velmora-probe-x";
    // --driver-mode=g++ makes a binary called plain clang behave as clang++, which matters for
    // linking the C++ standard library.
    EXPECT_EQ(toolchain_probe_command(LINUX, "/llvm/clang", "/json", directory, "/d/probe.cpp", std::nullopt),
              (std::vector<std::string>{"/llvm/clang", "--driver-mode=g++", "--target=x86_64-unknown-linux-gnu",
                                        "-std=c++20", "-O2", "-ffp-model=strict", "-fuse-ld=lld", "-I/json", "-o",
                                        "/tmp/velmora-probe-x/probe", "/d/probe.cpp"}));
    // Without a sysroot the command names no toolset or SDK directory, so clang-cl is left to find
    // them on the host. The /Fo and /Fe paths are joined to their options without a space.
    EXPECT_EQ(toolchain_probe_command(WINDOWS, "/llvm/clang-cl.exe", "/json", directory, "/d/probe.cpp",
                                      std::nullopt),
              (std::vector<std::string>{"/llvm/clang-cl.exe", "--target=x86_64-pc-windows-msvc", "/nologo",
                                        "/std:c++20", "/EHsc", "/MT", "/O2", "/fp:strict", "-fuse-ld=lld", "/I/json",
                                        "/Fo/tmp/velmora-probe-x/probe.obj", "/Fe/tmp/velmora-probe-x/probe.exe",
                                        "/d/probe.cpp"}));
    // The second and fourth values reappear in the command as the SDK version and the
    // compatibility version. The 64-character value does not appear in it.
    const WindowsSysroot sysroot{"/sysroot", "10.0.22621.0", std::string(64, 'a'), "19.40"};
    // The sysroot's options go between the linker choice and the JSON include path; the rest
    // equals the command without a sysroot.
    EXPECT_EQ(toolchain_probe_command(WINDOWS, "/llvm/clang-cl.exe", "/json", directory, "/d/probe.cpp", sysroot),
              (std::vector<std::string>{"/llvm/clang-cl.exe", "--target=x86_64-pc-windows-msvc", "/nologo",
                                        "/std:c++20", "/EHsc", "/MT", "/O2", "/fp:strict", "-fuse-ld=lld",
                                        "/vctoolsdir", "/sysroot/msvc", "/winsdkdir", "/sysroot/sdk",
                                        "/winsdkversion", "10.0.22621.0", "-resource-dir=/sysroot/clang",
                                        "-fms-compatibility-version=19.40", "/I/json",
                                        "/Fo/tmp/velmora-probe-x/probe.obj", "/Fe/tmp/velmora-probe-x/probe.exe",
                                        "/d/probe.cpp"}));
}

}  // namespace
}  // namespace vornak::aot
