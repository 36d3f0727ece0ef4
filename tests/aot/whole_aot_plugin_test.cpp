// The whole-AOT plugin backend: keys, the request cache, command lines and
// refusals through a runner that plays the tools (the generator runs for
// real on the synthetic program), and one real Linux build with clang++.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "aot/fake_build_tools.h"
#include "aot/fake_sysroot.h"
#include "aot/whole_aot_plugin.h"
#include "foundation/cache_lock.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/json.h"
#include "support/refusal.h"
#include "support/synthetic_program.h"
#include "support/temporary_directory.h"

namespace vornak::aot {
namespace {

namespace fs = std::filesystem;
using testing::refusal;
using testing::TemporaryDirectory;
using testing::write_file;
using testing::FakeTools;

// The fixture copies this tree to "dist" below its temporary directory and the tests edit or
// delete files in the copy. The real Linux build at the end uses the tree itself as its
// distribution root, so that test must not write into it.
const fs::path SOURCE_DISTRIBUTION = VORNAK_DISTRIBUTION_DIR;
// Target and profile go in pairs: the "profile" case below joins the Linux target with the Windows
// profile and expects a refusal that names the profile.
constexpr const char* WINDOWS_TARGET = "x86_64-pc-windows-msvc";
constexpr const char* WINDOWS_PROFILE = "x86_64-windows-thinlto-release-v1";
constexpr const char* LINUX_TARGET = "x86_64-unknown-linux-gnu";
constexpr const char* LINUX_PROFILE = "x86_64-linux-thinlto-release-v1";

// A distribution copy, fake tools for both dialects, a JSON include root
// and the synthetic program.
class WholeAotPlugin : public ::testing::Test {
protected:
    // RefusesBadRequests also calls this by hand between its cases, so it must work on a directory
    // that is already filled: it drops the cache and writes the toolchain and program again, which
    // brings back files a case has deleted.
    void SetUp() override {
        fs::remove_all(directory / "cache");
        testing::write_fake_toolchain(directory.path(), SOURCE_DISTRIBUTION);
        testing::write_synthetic_program(directory / "input");
    }

    // The two dialects differ here in tool names, target triple and profile; no sysroot is set.
    // One shard and one job keep the recorded commands in a fixed order, on which the tests rely
    // when they index them, such as commands[2] for the wrapper compile and commands[3] for the
    // link.
    WholeAotPluginRequest request(bool windows) {
        WholeAotPluginRequest built;
        built.program_path = directory / "input/program.json";
        built.selection_path = directory / "input/selection.json";
        built.code_path = directory / "input/synthetic.bin";
        built.cache_root = directory / "cache";
        built.toolchain.compiler = directory / (windows ? "llvm/clang-cl.exe" : "llvm/clang++");
        built.toolchain.archiver = directory / (windows ? "llvm/llvm-lib.exe" : "llvm/llvm-ar");
        built.toolchain.support_library = directory / "support.a";
        built.toolchain.nlohmann_include = directory / "json";
        built.toolchain.target_triple = windows ? WINDOWS_TARGET : LINUX_TARGET;
        built.toolchain.profile = windows ? WINDOWS_PROFILE : LINUX_PROFILE;
        built.shard_count = 1;
        built.jobs = 1;
        built.distribution_root = directory / "dist";
        built.runner = tools.runner();
        return built;
    }

    // The sysroot is what brings the request cache into play: with it a build reports a request
    // key and writes a record, while the Linux request without one gets a null request key.
    WholeAotPluginRequest windows_request() {
        WholeAotPluginRequest built = request(true);
        built.toolchain.sysroot = testing::FakeSysroot(directory / "sysroot").write();
        return built;
    }

    TemporaryDirectory directory;
    FakeTools tools;
};

// ordered_json keeps insertion order, so comparing these lists checks the order of the result's
// fields as well as their names.
std::vector<std::string> keys_of(const ordered_json& value) {
    std::vector<std::string> keys;
    for (const auto& [key, _] : value.items()) {
        keys.push_back(key);
    }
    return keys;
}

// The fields that open a result, in their order. What follows depends on the outcome: three more
// after a fresh build, four after a normal reuse, five after an early hit. A field added to the
// manifest has to be added here at the same position.
const std::vector<std::string> MANIFEST_KEYS = {
    "format",         "status",        "backend",          "profile",    "target",
    "cache_key",      "toolchain_identity_sha256",         "translator_identity_sha256",
    "program_sha256", "code_sha256",   "plugin_sha256",    "plugin_bytes", "functions",
    "shards",         "objects_compiled", "objects_reused", "archive_cache_key", "request_key"};

// The first list is taken by value, so MANIFEST_KEYS stays unchanged. Calls are nested below to
// put a command line together from left to right: compiler and target, sysroot arguments, then the
// rest.
std::vector<std::string> with(std::vector<std::string> keys, const std::vector<std::string>& more) {
    keys.insert(keys.end(), more.begin(), more.end());
    return keys;
}

// The phases build on one another's state: a fresh build, an early hit, a record that points
// nowhere, malformed records, then a changed dependency. The request and the cache directory stay
// the same throughout, so moving a phase changes what the later ones test.
TEST_F(WholeAotPlugin, WindowsRequestCacheSkipsGenerationAndCompilation) {
    const WholeAotPluginRequest windows = windows_request();
    const ordered_json built = build_whole_aot_plugin(windows);
    EXPECT_EQ(keys_of(built), with(MANIFEST_KEYS, {"plugin", "generated_directory", "elapsed_seconds"}));
    EXPECT_EQ(built.at("status"), "built");
    EXPECT_EQ(built.at("backend"), "generated_cpp_whole_aot_plugin_v2");
    EXPECT_EQ(built.at("functions"), 1);
    EXPECT_EQ(built.at("objects_compiled"), 1);
    const std::string cache_key = built.at("cache_key");
    const std::string request_key = built.at("request_key");
    const fs::path entry = directory / "cache/plugins" / cache_key;
    EXPECT_EQ(built.at("plugin"), (entry / "velmora_title_aot.dll").string());
    EXPECT_EQ(built.at("plugin_sha256"), sha256_file(entry / "velmora_title_aot.dll"));
    // The whole object is compared, so a further field in the record would fail here. The record
    // leads from the request key to the plugin key and holds no path or digest of the plugin.
    EXPECT_EQ(load_json_object(directory / "cache/requests" / (request_key + ".json")),
              (json{{"request_key", request_key}, {"plugin_cache_key", cache_key}}));

    // Object compile, archive, wrapper compile, link; the last two exactly.
    const std::vector<std::vector<std::string>> commands = tools.take();
    ASSERT_EQ(commands.size(), 4u);
    // The name of the link directory is not known beforehand, so it is read back from the wrapper
    // compile. The argument after "/c" is "/Fo" plus the object path; substr(3) drops the "/Fo",
    // and the parent of ".../wrapper.obj" is the link directory.
    const fs::path link = fs::path(commands[2][std::find(commands[2].begin(), commands[2].end(), "/c") -
                                               commands[2].begin() + 1]
                                       .substr(3))
                              .parent_path();
    EXPECT_TRUE(link.filename().string().starts_with(".link-"));
    EXPECT_EQ(link.parent_path(), entry);
    const fs::path sysroot = directory / "sysroot";
    // The same arguments stand directly after the target in both the wrapper compile and the link,
    // so the two steps see one set of headers and libraries.
    const std::vector<std::string> sysroot_arguments = {
        "/vctoolsdir",    (sysroot / "msvc").string(), "/winsdkdir", (sysroot / "sdk").string(), "/winsdkversion",
        "10.0.22621.0", "-resource-dir=" + (sysroot / "clang").string(), "-fms-compatibility-version=19.38"};
    const std::string generated = built.at("generated_directory");
    const fs::path runtime = directory / "dist/tools/kelvo/native_game_runtime";
    const fs::path a32 = directory / "dist/tools/kelvo/native_a32_runtime";
    // The comparison is exact, order included. For the "/I" entries the order has a meaning: the
    // compiler searches them from first to last, so a header in the generated directory wins over
    // one of the same name in the runtime directories.
    EXPECT_EQ(commands[2],
              with(with({(directory / "llvm/clang-cl.exe").string(), "--target=x86_64-pc-windows-msvc"},
                        sysroot_arguments),
                   {"/nologo", "/TP", "/EHsc", "/O2", "/Ob2", "/DNDEBUG", "/std:c++20", "/MT", "/bigobj", "/fp:strict",
                    "/w", "/Zc:preprocessor", "/Brepro", "/DNOMINMAX", "/DKELVO_NATIVE_GENERATED_WHOLE_AOT=1",
                    "/I" + generated, "/I" + runtime.string(), "/I" + a32.string(), "/I" + (a32 / "upstream").string(),
                    "/c", "/Fo" + (link / "wrapper.obj").string(),
                    (runtime / "velmora_title_whole_aot_plugin.cpp").string()}));
    // The archive is found by the archive key from the result, which ties the linked objects to
    // the key that was reported. What stands after "/link" is passed on to the linker, so the
    // compiler driver's own options must come before it.
    EXPECT_EQ(commands[3],
              with(with({(directory / "llvm/clang-cl.exe").string(), "--target=x86_64-pc-windows-msvc"},
                        sysroot_arguments),
                   {"/nologo", "/LD", "/MT", "/Fe" + (link / "velmora_title_aot.dll").string(),
                    (link / "wrapper.obj").string(),
                    (directory / "cache/native-objects/archives" / (built.at("archive_cache_key").get<std::string>() + ".lib"))
                        .string(),
                    (directory / "support.a").string(), "-fuse-ld=lld", "/link", "/NOIMPLIB", "/OPT:REF", "/OPT:ICF",
                    "/INCREMENTAL:NO", "/Brepro"}));
    EXPECT_FALSE(fs::exists(link));

    // A repeated request runs nothing, even without its generated directory.
    fs::remove_all(generated);
    const ordered_json early = build_whole_aot_plugin(windows);
    EXPECT_EQ(keys_of(early), with(MANIFEST_KEYS, {"early_cache_hit", "cached_build_objects_compiled", "plugin",
                                                   "generated_directory", "elapsed_seconds"}));
    EXPECT_EQ(early.at("status"), "reused");
    EXPECT_EQ(early.at("early_cache_hit"), true);
    // This count comes from the build that made the plugin, while objects_compiled and
    // objects_reused describe the present call. Both of those are 0 because an early hit does not
    // get as far as the object cache; a normal reuse reports one reused object instead.
    EXPECT_EQ(early.at("cached_build_objects_compiled"), 1);
    EXPECT_EQ(early.at("objects_compiled"), 0);
    EXPECT_EQ(early.at("objects_reused"), 0);
    EXPECT_EQ(early.at("plugin"), built.at("plugin"));
    // The path is reported although the directory no longer exists, so a caller cannot take the
    // field as proof that the generated sources are there.
    EXPECT_EQ(early.at("generated_directory"), generated);
    EXPECT_EQ(tools.take().size(), 0u);
    EXPECT_FALSE(fs::exists(generated));

    // A record naming an absent entry leads to a normal build (the plugin
    // entry itself is found again), which puts the record right.
    const fs::path record = directory / "cache/requests" / (request_key + ".json");
    // 64 times "e" has the form of a key but names no entry. That is why this record is passed
    // over and replaced, while the malformed ones further down stop the build.
    atomic_write_json(record, {{"request_key", request_key}, {"plugin_cache_key", std::string(64, 'e')}});
    const ordered_json again = build_whole_aot_plugin(windows);
    EXPECT_EQ(again.at("status"), "reused");
    EXPECT_FALSE(again.contains("early_cache_hit"));
    EXPECT_EQ(again.at("objects_compiled"), 0);
    EXPECT_EQ(load_json_object(record).at("plugin_cache_key"), cache_key);

    // Each record breaks one rule: an upper-case digit, 63 characters instead of 64, and a request
    // key that differs from the one in the file name. Such a record is refused and not treated as
    // a miss, so it is not silently overwritten.
    for (const json& bad : {json{{"request_key", request_key}, {"plugin_cache_key", std::string(64, 'E')}},
                            json{{"request_key", request_key}, {"plugin_cache_key", std::string(63, 'e')}},
                            json{{"request_key", std::string(64, '0')}, {"plugin_cache_key", cache_key}}}) {
        atomic_write_json(record, bad);
        EXPECT_EQ(refusal([&] { build_whole_aot_plugin(windows); }), "Invalid whole-AOT request cache identity");
    }
    // A refusal leaves the malformed record in place. With the good one back, a request key that
    // wrongly stayed the same would show below as an early hit and not as a refusal over the
    // record.
    atomic_write_json(record, {{"request_key", request_key}, {"plugin_cache_key", cache_key}});

    // Any header under the runtime directory is part of the request.
    write_file(runtime / "extra.inl", "// new\n");
    const ordered_json changed = build_whole_aot_plugin(windows);
    EXPECT_NE(changed.at("request_key"), request_key);
    EXPECT_FALSE(changed.contains("early_cache_hit"));
    // The link points to a regular file in the same directory whose content is already part of the
    // request; it is the link itself that is refused.
    fs::create_symlink(runtime / "extra.inl", runtime / "linked.h");
    EXPECT_EQ(refusal([&] { build_whole_aot_plugin(windows); }), "Dependency identity cannot contain symlinks");
}

TEST_F(WholeAotPlugin, LinuxBuildsWithoutRequestCacheAndKeysFollowTheDependencyHeaders) {
    const WholeAotPluginRequest linux = request(false);
    const ordered_json built = build_whole_aot_plugin(linux);
    // The field is present with a null value, not left out, so the key list is the same for both
    // targets.
    EXPECT_EQ(built.at("request_key"), nullptr);
    EXPECT_EQ(built.at("target"), LINUX_TARGET);
    EXPECT_TRUE(built.at("plugin").get<std::string>().ends_with("/velmora_title_aot.so"));
    const std::vector<std::vector<std::string>> commands = tools.take();
    ASSERT_EQ(commands.size(), 4u);
    // Here the directory is read from the link command, not the wrapper compile. "-o" is an
    // argument of its own, so the path after it needs no prefix removed.
    const fs::path link = fs::path(commands[3][std::find(commands[3].begin(), commands[3].end(), "-o") -
                                               commands[3].begin() + 1])
                              .parent_path();
    const std::string generated = built.at("generated_directory");
    const fs::path runtime = directory / "dist/tools/kelvo/native_game_runtime";
    const fs::path a32 = directory / "dist/tools/kelvo/native_a32_runtime";
    EXPECT_EQ(commands[2],
              (std::vector<std::string>{(directory / "llvm/clang++").string(), "--driver-mode=g++",
                                        "--target=x86_64-unknown-linux-gnu", "-x", "c++", "-std=c++20", "-O2",
                                        "-DNDEBUG", "-fPIC", "-fvisibility=hidden", "-ffp-model=strict", "-w",
                                        "-DNOMINMAX", "-DKELVO_NATIVE_GENERATED_WHOLE_AOT=1", "-I" + generated,
                                        "-I" + runtime.string(), "-I" + a32.string(), "-I" + (a32 / "upstream").string(),
                                        "-c", "-o", (link / "wrapper.o").string(),
                                        (runtime / "velmora_title_whole_aot_plugin.cpp").string()}));
    // Two of these flags carry guarantees the real build below depends on: --exclude-libs,ALL
    // keeps symbols from the static archives out of the plugin's exports, and --no-undefined makes
    // a missing symbol fail the link instead of the later load.
    EXPECT_EQ(commands[3],
              (std::vector<std::string>{
                  (directory / "llvm/clang++").string(), "--driver-mode=g++", "--target=x86_64-unknown-linux-gnu",
                  "-shared", "-fuse-ld=lld", "-flto=thin", "-static-libstdc++", "-static-libgcc", "-Wl,--gc-sections",
                  "-Wl,--icf=all", "-Wl,-Bsymbolic", "-Wl,--exclude-libs,ALL", "-Wl,--no-undefined",
                  "-Wl,--build-id=sha1", "-o", (link / "velmora_title_aot.so").string(), (link / "wrapper.o").string(),
                  (directory / "cache/native-objects/archives" / (built.at("archive_cache_key").get<std::string>() + ".a"))
                      .string(),
                  (directory / "support.a").string()}));

    // Without a sysroot generation runs again and the archive is reused.
    const ordered_json reused = build_whole_aot_plugin(linux);
    EXPECT_EQ(keys_of(reused), with(MANIFEST_KEYS, {"cached_build_objects_compiled", "plugin", "generated_directory",
                                                    "elapsed_seconds"}));
    EXPECT_EQ(reused.at("status"), "reused");
    EXPECT_EQ(reused.at("cached_build_objects_compiled"), 1);
    EXPECT_EQ(reused.at("objects_compiled"), 0);
    EXPECT_EQ(reused.at("objects_reused"), 1);
    EXPECT_EQ(reused.at("cache_key"), built.at("cache_key"));
    EXPECT_EQ(tools.take().size(), 0u);

    // A plugin ABI header enters the plugin key but not the archive's.
    write_file(runtime / "velmora_title_aot_abi.h", testing::read_file(runtime / "velmora_title_aot_abi.h") + "\n");
    const ordered_json abi_changed = build_whole_aot_plugin(linux);
    EXPECT_EQ(abi_changed.at("status"), "built");
    EXPECT_EQ(abi_changed.at("archive_cache_key"), built.at("archive_cache_key"));
    EXPECT_NE(abi_changed.at("cache_key"), built.at("cache_key"));
    EXPECT_EQ(abi_changed.at("translator_identity_sha256"), built.at("translator_identity_sha256"));

    // The builder identity enters the toolchain identity.
    write_file(directory / "dist/tools/velmora_release/whole_aot_plugin_backend", "another backend\n");
    const ordered_json rebuilt = build_whole_aot_plugin(linux);
    // Both values are compared with the first build. The header change above left the translator
    // identity as it was, so its difference here comes from the builder file alone.
    EXPECT_NE(rebuilt.at("toolchain_identity_sha256"), built.at("toolchain_identity_sha256"));
    EXPECT_NE(rebuilt.at("translator_identity_sha256"), built.at("translator_identity_sha256"));

    // One shard asks the generator for one unit.
    EXPECT_EQ(load_json_object(fs::path(generated) / "whole_aot_cpp_manifest.json").at("shard_count"), 1);
}

TEST_F(WholeAotPlugin, RefusesBadRequests) {
    // An edit may change the request or, ignoring its argument, remove a file from the fake
    // toolchain. The message is compared in full, so it also shows which check stopped the build.
    struct Case {
        const char* name;
        std::function<void(WholeAotPluginRequest&)> edit;
        std::string message;
    };
    const fs::path d = directory.path();
    // The numeric cases lie just outside the limits: 0 and 513 for 1 to 512 shards, 0 and 17 for 1
    // to 16 jobs. The path cases include a directory where a file is wanted and a file where a
    // directory is wanted. The "generation" case names an existing regular file, so it passes the
    // path checks and is refused by the generator.
    const std::vector<Case> cases = {
        {"shards low", [](auto& r) { r.shard_count = 0; }, "whole-AOT shard count must be between 1 and 512"},
        {"shards high", [](auto& r) { r.shard_count = 513; }, "whole-AOT shard count must be between 1 and 512"},
        {"jobs low", [](auto& r) { r.jobs = 0; }, "whole-AOT jobs must be between 1 and 16"},
        {"jobs high", [](auto& r) { r.jobs = 17; }, "whole-AOT jobs must be between 1 and 16"},
        {"profile", [](auto& r) { r.toolchain.profile = WINDOWS_PROFILE; },
         "unsupported whole-AOT plugin profile: x86_64-windows-thinlto-release-v1"},
        {"target", [](auto& r) { r.toolchain.target_triple = "aarch64-unknown-linux-gnu"; },
         "Unsupported release target: aarch64-unknown-linux-gnu"},
        {"program", [&](auto& r) { r.program_path = d / "absent.json"; },
         "structural AOT program is not a regular file: " + (d / "absent.json").string()},
        {"selection", [&](auto& r) { r.selection_path = d / "input"; },
         "whole-AOT selection is not a regular file: " + (d / "input").string()},
        {"code", [&](auto& r) { r.code_path = d / "absent.bin"; },
         "title code image is not a regular file: " + (d / "absent.bin").string()},
        {"compiler", [&](auto& r) { r.toolchain.compiler = d / "llvm/cc"; },
         "native C++ compiler is not a regular file: " + (d / "llvm/cc").string()},
        {"archiver", [&](auto& r) { r.toolchain.archiver = d / "llvm/ar"; },
         "native object archiver is not a regular file: " + (d / "llvm/ar").string()},
        {"linker", [&](auto&) { fs::remove(d / "llvm/ld.lld"); },
         "native linker is not a regular file: " + (d / "llvm/ld.lld").string()},
        {"builder", [&](auto&) { fs::remove(d / "dist/tools/velmora_release/whole_aot_plugin_backend"); },
         "whole-AOT builder identity is not a regular file: " +
             (d / "dist/tools/velmora_release/whole_aot_plugin_backend").string()},
        {"support", [&](auto& r) { r.toolchain.support_library = d / "absent.a"; },
         "whole-AOT support library is not a regular file: " + (d / "absent.a").string()},
        {"json", [&](auto& r) { r.toolchain.nlohmann_include = d / "support.a"; },
         "nlohmann include root is not a directory: " + (d / "support.a").string()},
        {"sysroot on linux", [&](auto& r) { r.toolchain.sysroot = d / "sysroot"; },
         "Verified sysroots are only defined for Windows targets"},
        {"wrapper", [&](auto&) { fs::remove(d / "dist/tools/kelvo/native_game_runtime/velmora_title_whole_aot_plugin.cpp"); },
         "whole-AOT plugin wrapper is not a regular file: " +
             (d / "dist/tools/kelvo/native_game_runtime/velmora_title_whole_aot_plugin.cpp").string()},
        {"optimizer", [&](auto&) { fs::remove(d / "dist/tools/kelvo/native_a32_runtime/whole_aot_optimization_ir.cpp"); },
         "whole-AOT optimization model is not a regular file: " +
             (d / "dist/tools/kelvo/native_a32_runtime/whole_aot_optimization_ir.cpp").string()},
        {"generation", [&](auto& r) { r.code_path = d / "support.a"; },
         "whole-AOT code generation failed: the structural program was made from another code image than " +
             (d / "support.a").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WholeAotPluginRequest edited = request(false);
        c.edit(edited);
        EXPECT_EQ(refusal([&] { build_whole_aot_plugin(edited); }), c.message);
        // The linker, builder, wrapper and optimizer cases delete files that the next request
        // needs. Without this a later case could stop at the file missing from an earlier one and
        // report the wrong message.
        SetUp();
    }
}

TEST_F(WholeAotPlugin, ToolFailuresReportTheirDiagnosticsWithTheSysrootHintForWindowsOnly) {
    // Compares whole arguments, so "-c" does not match "-std=c++20" or a path that contains it.
    const auto has = [](const std::vector<std::string>& command, const char* flag) {
        return std::find(command.begin(), command.end(), flag) != command.end();
    };
    // Both flags are needed: the Windows link has "/Brepro" too, but no "/c".
    const auto wrapper_compile = [&](const auto& command) { return has(command, "/Brepro") && has(command, "/c"); };
    const auto windows_link = [&](const auto& command) { return has(command, "/LD"); };
    const auto linux_link = [&](const auto& command) { return has(command, "-shared"); };
    // Neither flag is enough alone: the Linux link also has "-flto=thin", and the wrapper compile
    // also has "-c".
    const auto unit_compile = [&](const auto& command) { return has(command, "-flto=thin") && has(command, "-c"); };
    // The answer holds the exit status and two output texts. The cases put their diagnostics now
    // in one text and now in the other, and the message must carry them either way.
    struct Case {
        bool windows;
        std::function<bool(const std::vector<std::string>&)> failing;
        CommandResult answer;
        std::string message;
    };
    const std::string hint =
        "\nThe developer compiler requires a verified Windows sysroot or a compatible Visual C++ Build Tools "
        "installation. End-user Vornak installations do not require a compiler.";
    // The hint depends on the target and on the text: a failed linker command, here in capitals,
    // or an include file that cannot be opened gets it on Windows, "undefined symbol" does not,
    // and the same linker failure on Linux does not either. Output of blanks alone counts as no
    // diagnostics. The last case answers status 0 without playing the linker, so success is
    // reported but no plugin file exists.
    const std::vector<Case> cases = {
        {true, windows_link, {1, "", "lld: error\nclang-cl: LINKER COMMAND FAILED\n"},
         "linking the private whole-AOT plugin failed with status 1: lld: error\nclang-cl: LINKER COMMAND FAILED" + hint},
        {true, wrapper_compile, {2, "fatal: Cannot open include file: 'vector'", ""},
         "compiling the whole-AOT plugin wrapper failed with status 2: fatal: Cannot open include file: 'vector'" +
             hint},
        {true, windows_link, {1, "", "undefined symbol"},
         "linking the private whole-AOT plugin failed with status 1: undefined symbol"},
        {false, linux_link, {1, "", "linker command failed"},
         "linking the private whole-AOT plugin failed with status 1: linker command failed"},
        {false, linux_link, {1, "", " \n"}, "linking the private whole-AOT plugin failed with status 1: no diagnostics"},
        {false, unit_compile, {3, "", ""},
         "whole-AOT code generation failed: compiling kelvo_whole_aot_shard_000.cpp failed with status 3: no compiler "
         "diagnostics"},
        {false, linux_link, {0, "", ""}, "whole-AOT linker produced no title plugin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // An empty optional lets the fake tools play the command as usual, so the steps before the
        // chosen one succeed and the build reaches the failing step.
        tools.respond = [&](const std::vector<std::string>& command) -> std::optional<CommandResult> {
            return c.failing(command) ? std::optional<CommandResult>(c.answer) : std::nullopt;
        };
        const WholeAotPluginRequest failing = c.windows ? windows_request() : request(false);
        EXPECT_EQ(refusal([&] { build_whole_aot_plugin(failing); }), c.message);
        // The function refers to the loop's current case and must not be called once that case has
        // passed.
        tools.respond = nullptr;
        // Objects compiled for an earlier case would otherwise be reused, and the case that fails
        // the unit compile would find no such command to fail.
        fs::remove_all(directory / "cache");
    }
}

TEST_F(WholeAotPlugin, DamagedEntriesAreRefusedAndUnfinishedOnesRebuilt) {
    const WholeAotPluginRequest linux = request(false);
    const ordered_json built = build_whole_aot_plugin(linux);
    const fs::path plugin = built.at("plugin").get<std::string>();
    const fs::path manifest = plugin.parent_path() / "whole-aot-plugin.json";
    const std::string bytes = testing::read_file(plugin);

    // First a plugin of another size, then one of the same size with other bytes: the second can
    // be noticed by its content alone, not by its length. In both cases the build stops and leaves
    // the changed file for the caller to deal with.
    write_file(plugin, bytes + "x");
    EXPECT_EQ(refusal([&] { build_whole_aot_plugin(linux); }), "whole-AOT plugin cache changed: " + plugin.string());
    write_file(plugin, std::string(bytes.size(), 'x'));
    EXPECT_EQ(refusal([&] { build_whole_aot_plugin(linux); }), "whole-AOT plugin cache changed: " + plugin.string());
    write_file(plugin, bytes);
    const std::string manifest_text = testing::read_file(manifest);
    // A plugin without its manifest is refused, while a manifest without its plugin is completed
    // further down. The plugin is what marks an entry as published, so it must be put in place
    // last.
    fs::remove(manifest);
    EXPECT_EQ(refusal([&] { build_whole_aot_plugin(linux); }), "whole-AOT plugin cache is incomplete: " + plugin.string());
    fs::remove(plugin);
    // The manifest is written back, so the symlink is the one thing wrong with the entry. It
    // counts as an incomplete entry, although it leads to an existing file.
    fs::create_symlink(directory / "support.a", plugin);
    write_file(manifest, manifest_text);
    EXPECT_EQ(refusal([&] { build_whole_aot_plugin(linux); }), "whole-AOT plugin cache is incomplete: " + plugin.string());

    // A manifest without its plugin was never published: the build completes
    // it, and a link directory a killed build left behind is swept.
    fs::remove(plugin);
    write_file(plugin.parent_path() / ".link-0123456789abcdef/wrapper.o", "left by a killed build");
    const ordered_json rebuilt = build_whole_aot_plugin(linux);
    EXPECT_EQ(rebuilt.at("status"), "built");
    // The digest is taken from the bytes read before the damage, so the rebuilt plugin must equal
    // the first one and not merely be accepted.
    EXPECT_EQ(rebuilt.at("plugin_sha256"), sha256_bytes(bytes));
    EXPECT_FALSE(fs::exists(plugin.parent_path() / ".link-0123456789abcdef"));
    // The sweep also happens when the entry is complete and nothing is linked.
    fs::create_directory(plugin.parent_path() / ".link-fedcba9876543210");
    EXPECT_EQ(build_whole_aot_plugin(linux).at("status"), "reused");
    EXPECT_FALSE(fs::exists(plugin.parent_path() / ".link-fedcba9876543210"));
}

TEST_F(WholeAotPlugin, BuildsOfOneEntryOrGenerationDoNotWaitForEachOther) {
    const WholeAotPluginRequest linux = request(false);
    const ordered_json built = build_whole_aot_plugin(linux);
    const fs::path generated = built.at("generated_directory").get<std::string>();
    {
        // The lock is held by the test's own process, so it must also exclude a second holder
        // within one process. The inner scope releases it; otherwise the build further down would
        // stop here again and not reach the entry's lock.
        CacheLock held = acquire_cache_lock(generated / ".generation.lock");
        EXPECT_EQ(refusal([&] { build_whole_aot_plugin(linux); }),
                  "whole-AOT generation is already active: " + generated.string());
    }
    const fs::path entry = fs::path(built.at("plugin").get<std::string>()).parent_path();
    // Without its plugin the entry is unfinished but not damaged, so the build has to link again
    // and needs the lock taken on the next line.
    fs::remove(entry / "velmora_title_aot.so");
    CacheLock held = acquire_cache_lock(entry / ".build.lock");
    EXPECT_EQ(refusal([&] { build_whole_aot_plugin(linux); }),
              "whole-AOT plugin build is already active: " + (entry / ".build.lock").string());
}

// The real toolchain: clang++ compiles the synthetic program's unit and the
// wrapper, and ld.lld links them with the support library into a plugin the
// dynamic loader accepts; a second request compiles and links nothing.
TEST(WholeAotPluginBuild, LinksARealLinuxPluginAndReusesIt) {
    TemporaryDirectory directory;
    testing::write_synthetic_program(directory / "input");
    WholeAotPluginRequest request;
    request.program_path = directory / "input/program.json";
    request.selection_path = directory / "input/selection.json";
    request.code_path = directory / "input/synthetic.bin";
    request.cache_root = directory / "cache";
    // The values are given by position: compiler, archiver, support library, JSON include root,
    // target, profile and sysroot. A change to the order of the toolchain's members must be
    // followed here. With no sysroot the second request takes the normal reuse path, not the
    // request cache.
    request.toolchain = {"/usr/bin/clang++-19", "/usr/bin/llvm-ar-19", VORNAK_WHOLE_AOT_SUPPORT_LIBRARY,
                         VORNAK_JSON_INCLUDE_DIR, LINUX_TARGET, LINUX_PROFILE, std::nullopt};
    request.shard_count = 1;
    request.jobs = 2;
    request.distribution_root = SOURCE_DISTRIBUTION;
    const ordered_json built = build_whole_aot_plugin(request);
    EXPECT_EQ(built.at("status"), "built");
    EXPECT_EQ(built.at("objects_compiled"), 1);
    const fs::path plugin = built.at("plugin").get<std::string>();
    EXPECT_EQ(built.at("plugin_sha256"), sha256_file(plugin));
    EXPECT_EQ(load_json_object(plugin.parent_path() / "whole-aot-plugin.json").at("plugin_bytes"), fs::file_size(plugin));

    // Kept loaded: the plugin carries its own C++ runtime, whose exception
    // pool the leak checker would report once the library was unloaded.
    void* handle = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(handle, nullptr) << dlerror();
    // The wrapper is compiled with hidden visibility, so this entry point can be found just
    // because it is exported explicitly.
    EXPECT_NE(dlsym(handle, "velmora_title_whole_aot_query"), nullptr);
    EXPECT_EQ(dlsym(handle, "kelvo_whole_aot_run"), nullptr);  // generated symbols stay inside
    dlclose(handle);

    const ordered_json reused = build_whole_aot_plugin(request);
    EXPECT_EQ(reused.at("status"), "reused");
    EXPECT_EQ(reused.at("objects_compiled"), 0);
    EXPECT_EQ(reused.at("plugin_sha256"), built.at("plugin_sha256"));
    // Paths are collected instead of counted so that a failure prints which link directories were
    // left. The search comes after both requests and covers the whole cache.
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(directory / "cache")) {
        if (entry.path().filename().string().starts_with(".link-")) {
            left.push_back(entry.path().string());
        }
    }
    EXPECT_EQ(left, std::vector<std::string>{});
}

}  // namespace
}  // namespace vornak::aot
