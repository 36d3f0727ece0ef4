// verify-toolchain from a copy of the staged package, with no options: the
// package's own clang++, llvm-ar, support library and JSON headers build the
// synthetic program's plugin, the ABI probe establishes every check on it,
// and a second run reuses the plugin and rebuilds the probe.
#include <gtest/gtest.h>

#include <set>

#include "foundation/digest.h"
#include "foundation/json.h"
#include "support/package_copy.h"
#include "support/temporary_directory.h"

namespace vornak {
namespace {

namespace fs = std::filesystem;
using testing::PackageCopy;
using testing::ProcessResult;

// ordered_json keeps keys in document order, so comparing this list checks the order of the
// receipt's fields as well as their names.
std::vector<std::string> keys_of(const ordered_json& value) {
    std::vector<std::string> keys;
    for (const auto& [key, _] : value.items()) {
        keys.push_back(key);
    }
    return keys;
}

// The steps depend on each other: the first run fills the output directory, the file checks read
// what it left, and the second run can report "reused" only because that plugin is still there.
TEST(VerifyToolchain, ThePackageValidatesItsOwnToolchainAndReusesThePlugin) {
    const PackageCopy package(VORNAK_PACKAGE_DIR);
    const ProcessResult first = package.run({"verify-toolchain"});
    ASSERT_EQ(first.exit_status, 0) << first.out << first.err;
    const ordered_json receipt = parse_bounded_json<ordered_json>(first.out);
    EXPECT_EQ(keys_of(receipt),
              (std::vector<std::string>{"format", "status", "checks", "target", "plugin", "sysroot_identity",
                                        "plugin_sha256", "support_sha256", "compiler_sha256", "probe_sha256",
                                        "build_status", "elapsed_seconds", "scope"}));
    EXPECT_EQ(receipt.at("format"), "velmora_native_abi_probe_v1");
    EXPECT_EQ(receipt.at("status"), "passed");
    // Converted to plain json, whose objects sort their keys, so the order of the checks does not
    // matter here, unlike that of the receipt's own fields.
    EXPECT_EQ(json(receipt.at("checks")), parse_json(R"({"arithmetic": true, "memory": true, "callback": true,
                                                        "tls": true, "observable_exit": true, "abi_rejection": true})"));
    EXPECT_EQ(receipt.at("target"), "x86_64-unknown-linux-gnu");
    // The key is present with a null value when no sysroot applies, which keeps the set of fields
    // the same.
    EXPECT_EQ(receipt.at("sysroot_identity"), nullptr);
    EXPECT_EQ(receipt.at("build_status"), "built");
    EXPECT_EQ(receipt.at("scope"), "synthetic_real_abi_not_full_title");

    const fs::path output = package.root() / "data/translator-cache/native-abi-probe";
    const fs::path plugin = receipt.at("plugin").get<std::string>();
    EXPECT_EQ(plugin.filename(), "velmora_title_aot.so");
    // Going up twice leaves one directory between cache/plugins and the library, whose name the
    // test does not fix.
    EXPECT_EQ(plugin.parent_path().parent_path(), output / "cache/plugins");
    // The digests are computed again from the files on disk, so the receipt must describe what the
    // run really left there and used.
    EXPECT_EQ(receipt.at("plugin_sha256"), sha256_file(plugin));
    EXPECT_EQ(receipt.at("probe_sha256"), sha256_file(output / "abi-probe"));
    EXPECT_EQ(receipt.at("support_sha256"),
              sha256_file(package.root() / "vornak/libvelmora_title_whole_aot_support.a"));
    // canonical follows links first, so the digest is that of the file that clang++ finally
    // resolves to.
    EXPECT_EQ(receipt.at("compiler_sha256"), sha256_file(fs::canonical(package.root() / "vornak/clang++")));
    // The saved receipt must hold the same values as the printed one; the conversion to json drops
    // the field order from this comparison.
    EXPECT_EQ(load_json_object(output / "receipt.json"), json(receipt));
    std::set<std::string> files;
    // The iterator does not descend, so the whole cache counts as one entry. A set is used because
    // directory order is unspecified.
    for (const auto& entry : fs::directory_iterator(output)) {
        files.insert(entry.path().filename().string());
    }
    // Equality works both ways: a missing log fails the test, and so does a stray temporary file.
    EXPECT_EQ(files, (std::set<std::string>{"synthetic.bin", "program.json", "selection.json", "cache",
                                            "compile-command.json", "compile.log", "link-command.json", "link.log",
                                            "execute-command.json", "execute.log", "abi-probe.o", "abi-probe",
                                            "receipt.json"}));
    // The recorded command is the bare argument list, probe first and plugin second, with absolute
    // paths into this package copy.
    EXPECT_EQ(parse_json(testing::read_file(output / "execute-command.json")),
              json::array({(output / "abi-probe").string(), plugin.string()}));

    // A sysroot means nothing to a Linux build and is ignored.
    const ProcessResult second = package.run({"verify-toolchain", "--sysroot", "/nonexistent-sysroot"});
    ASSERT_EQ(second.exit_status, 0) << second.out << second.err;
    const json again = parse_json(second.out);
    // Path and digest must match the first run too, so "reused" cannot hide a plugin that was
    // built again somewhere else or with other bytes.
    EXPECT_EQ(again.at("build_status"), "reused");
    EXPECT_EQ(again.at("plugin"), plugin.string());
    EXPECT_EQ(again.at("plugin_sha256"), receipt.at("plugin_sha256"));

    const ProcessResult missing =
        package.run({"verify-toolchain", "--support", (package.root() / "absent.a").string()});
    EXPECT_EQ(missing.exit_status, 1);
    // The error goes to standard output as JSON, where the receipt would have been, so a caller
    // parses one stream in both cases. The whole text is compared, indentation and final newline
    // included.
    EXPECT_EQ(missing.out, "{\n  \"status\": \"error\",\n  \"error\": \"whole-AOT support library is not a regular "
                           "file: " + (package.root() / "absent.a").string() + "\"\n}\n");
}

}  // namespace
}  // namespace vornak
