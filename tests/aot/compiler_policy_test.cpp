// The compiler policy: driver arguments per target, the sysroot's arguments
// and environment, and the byte-for-byte verification of small sysroots that
// each test builds.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "aot/compiler_policy.h"
#include "aot/fake_sysroot.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/json.h"
#include "support/refusal.h"
#include "support/temporary_directory.h"

namespace vornak::aot {
namespace {

namespace fs = std::filesystem;
using testing::refusal;
using testing::TemporaryDirectory;
using testing::write_file;
using testing::FakeSysroot;

constexpr const char* SDK = testing::FAKE_SYSROOT_SDK;

// Turns a hex digest into upper case without regard to the locale. Digits stay as they are, so
// ab12 becomes AB12 and still stands for the same value.
std::string ascii_upper_for_test(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

TEST(CompilerPolicy, DriverArgumentsFollowTheTarget) {
    // The Windows target needs just its name, while the Linux target also gets the g++ driver
    // mode. An architecture outside the supported targets is refused by name, even with a known
    // system.
    EXPECT_EQ(cxx_driver_arguments("x86_64-pc-windows-msvc"),
              (std::vector<std::string>{"--target=x86_64-pc-windows-msvc"}));
    EXPECT_EQ(cxx_driver_arguments("x86_64-unknown-linux-gnu"),
              (std::vector<std::string>{"--driver-mode=g++", "--target=x86_64-unknown-linux-gnu"}));
    EXPECT_EQ(refusal([] { cxx_driver_arguments("aarch64-pc-windows-msvc"); }),
              "Unsupported release target: aarch64-pc-windows-msvc");
}

TEST(CompilerPolicy, SysrootArgumentsPointTheCompilerAtTheSysroot) {
    // The arguments are built from the fields alone, so this root need not exist. The identity of
    // 64 letters does not appear among them.
    const WindowsSysroot sysroot{"/opt/sysroot", "10.0.1.0", std::string(64, 'a'), "19.38"};
    EXPECT_EQ(sysroot.arguments(),
              (std::vector<std::string>{"/vctoolsdir", "/opt/sysroot/msvc", "/winsdkdir", "/opt/sysroot/sdk",
                                        "/winsdkversion", "10.0.1.0", "-resource-dir=/opt/sysroot/clang",
                                        "-fms-compatibility-version=19.38"}));
}

TEST(CompilerPolicy, SysrootBuildsRunWithoutTheCompilersOwnVariables) {
    // The names to drop are matched whatever their case, as include, Lib and WindowsSdkDir show.
    // They are also matched whole: LIBRARY_PATH and CLANG resemble dropped names and stay.
    const Environment inherited{{"PATH", "/usr/bin"},          {"include", "/x"},      {"Lib", "/y"},
                                {"CPLUS_INCLUDE_PATH", "/z"},  {"_CL_", "/O1"},        {"CCC_OVERRIDE_OPTIONS", "+-x"},
                                {"WindowsSdkDir", "C:/sdk"},   {"LIBRARY_PATH", "/l"}, {"CLANG", "kept"}};
    const Environment expected{{"PATH", "/usr/bin"}, {"LIBRARY_PATH", "/l"}, {"CLANG", "kept"}};
    EXPECT_EQ(build_environment(inherited), expected);
    // The sysroot argument in the command is what calls for the reduced environment. The same
    // compiler without /vctoolsdir, on the next line, keeps the inherited variables, since it may
    // need them to find the host's headers and libraries.
    EXPECT_EQ(tool_environment({"clang-cl", "/vctoolsdir", "/s/msvc", "/c"}, inherited), expected);
    EXPECT_EQ(tool_environment({"clang-cl", "/c", "x.cpp"}, inherited), inherited);
}

TEST(CompilerPolicy, AVerifiedSysrootHasItsIdentityAndVersions) {
    TemporaryDirectory directory;
    FakeSysroot fake(directory / "sysroot");
    fake.manifest["note"] = "caf\xC3\xA9";  // unread keys enter the identity too
    const WindowsSysroot sysroot = load_sysroot(fake.write());
    EXPECT_EQ(sysroot.root, fs::canonical(directory / "sysroot"));
    EXPECT_EQ(sysroot.sdk_version, SDK);
    // The compatibility version comes from the toolset version 14.38.33130: the major number 14
    // becomes 19, the minor number 38 is kept and the build number is dropped.
    EXPECT_EQ(sysroot.msvc_compatibility_version, "19.38");

    // Builds the expected text by hand instead of through the JSON writer, so a change in how the
    // manifest is serialised shows up as a different identity.
    std::string files;
    for (const auto& [path, record] : fake.manifest["files"].items()) {
        // The first entry gets no leading comma. Within a record bytes comes before sha256, in the
        // sorted key order that the whole text follows.
        files += (files.empty() ? "\"" : ",\"") + path + "\":{\"bytes\":" + std::to_string(record["bytes"].get<int>()) +
                 ",\"sha256\":\"" + record["sha256"].get<std::string>() + "\"}";
    }
    const std::string canonical = "{\"files\":{" + files +
                                  "},\"format\":\"velmora_windows_sysroot_v1\",\"msvc_version\":\"14.38.33130\","
                                  "\"note\":\"caf\\u00e9\",\"sdk_version\":\"10.0.22621.0\"}";
    EXPECT_EQ(sysroot.identity, sha256_bytes(canonical));

    // Nothing the loader uses has changed, so it still accepts the sysroot, but a new identity
    // keeps results made with the old manifest apart.
    fake.manifest["note"] = "changed";
    EXPECT_NE(load_sysroot(fake.write()).identity, sysroot.identity);
}

struct SysrootCase {
    const char* name;
    // A std::function and not a plain function pointer, because some of the edits capture the path
    // of the required header.
    std::function<void(FakeSysroot&)> edit;
    std::string message;
};

TEST(CompilerPolicy, SysrootVerificationRefusesEveryDifference) {
    const std::string stdio = std::string("sdk/Include/") + SDK + "/ucrt/stdio.h";
    // Each edit starts from a sysroot that would verify. Where the point is one particular check,
    // the edit keeps the tree and the manifest in step otherwise, so that an earlier check does
    // not refuse it first.
    const SysrootCase cases[] = {
        {"format", [](FakeSysroot& s) { s.manifest["format"] = "velmora_windows_sysroot_v2"; },
         "Unsupported Vornak Windows sysroot manifest"},
        {"empty SDK component", [](FakeSysroot& s) { s.manifest["sdk_version"] = "10..1"; }, "Invalid Windows SDK version"},
        {"SDK letters", [](FakeSysroot& s) { s.manifest["sdk_version"] = "10.0a"; }, "Invalid Windows SDK version"},
        {"two MSVC components", [](FakeSysroot& s) { s.manifest["msvc_version"] = "14.38"; },
         "Unsupported MSVC toolset version"},
        {"MSVC not 14", [](FakeSysroot& s) { s.manifest["msvc_version"] = "15.38.1"; },
         "Unsupported MSVC toolset version"},
        {"MSVC missing", [](FakeSysroot& s) { s.manifest.erase("msvc_version"); }, "Unsupported MSVC toolset version"},
        {"empty inventory", [](FakeSysroot& s) { s.manifest["files"] = json::object(); },
         "Empty Vornak Windows sysroot inventory"},
        {"unsafe key", [](FakeSysroot& s) { s.manifest["files"]["../outside"] = {{"bytes", 1}, {"sha256", ""}}; },
         "unsafe relative path: '../outside'"},
        {"size differs", [](FakeSysroot& s) { s.manifest["files"]["msvc/include/vector"]["bytes"] = 1; },
         "Vornak sysroot file is missing or changed: msvc/include/vector"},
        {"size as float", [&](FakeSysroot& s) { s.manifest["files"]["msvc/include/vector"]["bytes"] = 27.0; },
         "Vornak sysroot file is missing or changed: msvc/include/vector"},
        {"bytes changed", [](FakeSysroot& s) { write_file(s.root / "msvc/include/vector", "contents of msvc/include/vectoR"); },
         "Vornak sysroot file is missing or changed: msvc/include/vector"},
        {"upper-case digest",
         [](FakeSysroot& s) {
             // The reference is needed: a copy of the digest would be put in upper case and the
             // manifest would stay as it was.
             auto& digest = s.manifest["files"]["msvc/include/vector"]["sha256"];
             digest = ascii_upper_for_test(digest.get<std::string>());
         },
         "Vornak sysroot file is missing or changed: msvc/include/vector"},
        {"listed file is a link",
         [](FakeSysroot& s) {
             fs::remove(s.root / "msvc/include/cstdint");
             fs::create_symlink(s.root / "msvc/include/vector", s.root / "msvc/include/cstdint");
             // The record is copied from the link's target, so size and digest are right for what
             // the link leads to. Being a link is then the one reason left to refuse it.
             s.manifest["files"]["msvc/include/cstdint"] = s.manifest["files"]["msvc/include/vector"];
         },
         "Vornak sysroot file is missing or changed: msvc/include/cstdint"},
        {"listed file missing", [](FakeSysroot& s) { fs::remove(s.root / "clang/include/stddef.h"); },
         "Vornak sysroot file is missing or changed: clang/include/stddef.h"},
        {"stray file", [](FakeSysroot& s) { write_file(s.root / "sdk/stray.txt", "x"); },
         "Vornak sysroot contains unindexed files"},
        {"stray link",
         [](FakeSysroot& s) { fs::create_symlink(s.root / "msvc/include/vector", s.root / "msvc/include/alias"); },
         "Vornak sysroot contains unindexed files"},
        {"backslash key",
         [](FakeSysroot& s) {
             // The key moves to a spelling with backslashes while the file stays in place. Keys
             // are not converted to the forward-slash form, so the file counts as unindexed.
             s.manifest["files"]["msvc\\include\\cstdint"] = s.manifest["files"]["msvc/include/cstdint"];
             s.manifest["files"].erase("msvc/include/cstdint");
         },
         "Vornak sysroot contains unindexed files"},
        {"keys differing in case",
         [](FakeSysroot& s) {
             // These are two files on the test's file system but a single name on Windows. The
             // test needs a file system that tells case apart, or the second file would overwrite
             // the first.
             s.add("msvc/include/Extra.h", "a");
             s.add("msvc/include/extra.h", "b");
         },
         "Ambiguous Windows sysroot filenames"},
        {"required file missing",
         [&](FakeSysroot& s) {
             // The header goes from the disk and from the inventory, so the two still agree. What
             // refuses this sysroot is the separate list of files it must have.
             fs::remove(s.root / stdio);
             s.manifest["files"].erase(stdio);
         },
         "Incomplete Vornak sysroot: " + stdio},
        {"required file in another case",
         [](FakeSysroot& s) {
             // The file is renamed on disk and in the inventory alike, and the sysroot is
             // accepted: required files are looked up without regard to case. The expected text is
             // what refusal returns when nothing is thrown.
             fs::rename(s.root / "msvc/lib/x64/libcmt.lib", s.root / "msvc/lib/x64/LIBCMT.LIB");
             s.manifest["files"]["msvc/lib/x64/LIBCMT.LIB"] = s.manifest["files"]["msvc/lib/x64/libcmt.lib"];
             s.manifest["files"].erase("msvc/lib/x64/libcmt.lib");
         },
         "(no failure)"},
    };
    for (const SysrootCase& c : cases) {
        TemporaryDirectory directory;
        FakeSysroot fake(directory / "sysroot");
        c.edit(fake);
        // The manifest is written after the edit, so changes to it reach the disk. Files that an
        // edit removed or replaced must stay that way, which means this step cannot rebuild the
        // tree.
        fake.write();
        EXPECT_EQ(refusal([&] { load_sysroot(fake.root); }), c.message) << c.name;
    }
}

TEST(CompilerPolicy, TheSysrootBesideTheCompilerOrTheExplicitOneIsUsed) {
    TemporaryDirectory directory;
    write_file(directory / "bin/clang-cl", "compiler");
    fs::create_directories(directory / "links");
    fs::create_symlink(directory / "bin/clang-cl", directory / "links/clang-cl");
    // The compiler is named through a link in another directory, so a sysroot in bin is found only
    // if the link is resolved first.
    const fs::path compiler = directory / "links/clang-cl";

    // Nothing beside the resolved compiler: host discovery.
    EXPECT_EQ(compiler_sysroot(compiler), std::nullopt);
    // A sysroot asked for by path has to exist. The error is passed on, with no return to the
    // host's own tools.
    EXPECT_THROW(compiler_sysroot(compiler, directory / "missing"), fs::filesystem_error);

    // A sysroot beside the resolved compiler must verify.
    FakeSysroot beside(directory / "bin/sysroot");
    // A single component is a valid version, so the format check passes, but the headers lie under
    // the full version number and the required path under 10 is missing. A faulty sysroot beside
    // the compiler is thus an error, not a reason to ignore it.
    beside.manifest["sdk_version"] = "10";
    EXPECT_EQ(refusal([&] { beside.write(); compiler_sysroot(compiler); }), "Incomplete Vornak sysroot: sdk/Include/10/ucrt/stdio.h");
    beside.manifest["sdk_version"] = SDK;
    beside.write();
    const std::optional<WindowsSysroot> found = compiler_sysroot(compiler);
    // Stops the test here when nothing was found, since the next line reads through the optional.
    ASSERT_TRUE(found);
    EXPECT_EQ(found->root, fs::canonical(directory / "bin/sysroot"));

    FakeSysroot other(directory / "other");
    other.write();
    // Two valid sysroots are now available, the one beside the compiler and this one, and the
    // explicit path decides.
    EXPECT_EQ(compiler_sysroot(compiler, directory / "other")->root, fs::canonical(directory / "other"));

    // A contract is taken as it is, for its own root only.
    const WindowsSysroot contract{fs::canonical(directory / "other"), SDK, std::string(64, 'c'), "19.1"};
    // The identity of repeated letters could not come from the files, so getting it back shows
    // that the contract was used and the manifest's identity was not computed in its place.
    EXPECT_EQ(compiler_sysroot(compiler, directory / "other", contract)->identity, std::string(64, 'c'));
    // Without an explicit path the sysroot beside the compiler is the one requested. Its root is
    // not the contract's root, so the contract is refused instead of being applied to the wrong
    // directory.
    EXPECT_EQ(refusal([&] { compiler_sysroot(compiler, std::nullopt, contract); }),
              "Verified sysroot does not match the requested toolchain");
}

}  // namespace
}  // namespace vornak::aot
