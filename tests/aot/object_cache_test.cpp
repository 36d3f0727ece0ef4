// The generated C++ object cache: keys, reuse, refusals of damaged entries
// and bad inputs (through a runner that plays the compiler), and real
// ThinLTO compiles with clang++ (Linux) and clang-cl (Windows dialect).
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "aot/object_cache.h"
#include "foundation/cache_lock.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/json.h"
#include "support/refusal.h"
#include "support/temporary_directory.h"
#include "aot/generated_fixture.h"
#include "whole_aot_cpp.h"
#include "whole_aot_program.h"

namespace vornak::aot {
namespace {

namespace fs = std::filesystem;
using testing::refusal;
using testing::TemporaryDirectory;
using testing::write_file;

// The three roots come from macros set at build time, so the tests do not depend on the working
// directory.
const fs::path DISTRIBUTION = VORNAK_DISTRIBUTION_DIR;
const fs::path DEMO = KELVO_DEMO_OUTPUT_DIR;
const fs::path JSON_INCLUDE = VORNAK_JSON_INCLUDE_DIR;

// Plays the compiler and the archiver: writes an output whose bytes name the
// unit, records what it compiled, and fails the units it is told to.
class FakeTools {
public:
    // File names of the units whose compile returns status 1 and writes no object. The runner
    // reads the set without the mutex, so change it between builds, not during one.
    std::set<std::string> failing;

    // The returned function keeps a pointer to this object, so the object must outlive every
    // request that carries the runner.
    CommandRunner runner() {
        return [this](const std::vector<std::string>& command, const fs::path& directory) -> CommandResult {
            // The second word tells an archive command from a compile. This branch returns before
            // the recording below, so take_compiled lists compiles alone.
            const bool archiving = command[1] == "rcs" || command[1] == "/nologo" && command[2].starts_with("/out:");
            if (archiving) {
                // With llvm-ar the fourth word is "@" and the path of a response file; substr(1)
                // drops the "@". The archive's bytes are then the object list itself, which lets a
                // test check both the paths and their order.
                write_file(command[2], "archive of " + testing::read_file(command[3].substr(1)));
                return {0, "", ""};
            }
            const std::string unit = fs::path(command.back()).filename().string();
            {
                // Several workers may call the runner at once. The lock covers the list alone, so
                // the file work below is not serialised.
                const std::lock_guard lock(mutex_);
                compiled_.push_back(unit);
            }
            // Comes after the recording, so a failing unit still counts as one whose compile was
            // started. The blanks and the newline around the text let a test see that the build
            // trims the compiler's output in its message.
            if (failing.contains(unit)) {
                return {1, "", "  boom in " + unit + "\n"};
            }
            // Relies on each compile command having "-o" followed by the output path; the result
            // of the search is used unchecked.
            const auto output = std::find(command.begin(), command.end(), "-o");
            // The source is named relative to the working directory given. Its text goes into the
            // object, so an edited unit yields other object bytes and another digest.
            write_file(*(output + 1), "object of " + testing::read_file(directory / command.back()));
            return {0, "", ""};
        };
    }

    // Hands over the units compiled since the last call and empties the list, so each call speaks
    // for the builds in between. Sorted, because parallel workers record their units in no fixed
    // order.
    std::vector<std::string> take_compiled() {
        const std::lock_guard lock(mutex_);
        // A moved-from vector has no guaranteed content, hence the explicit clear after it.
        std::vector<std::string> units = std::move(compiled_);
        compiled_.clear();
        std::sort(units.begin(), units.end());
        return units;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> compiled_;
};

// Gives each test its own temporary directory with placeholder tools, one dependency header and a
// generated directory of three units. Requests made by one test share a cache, so a later build
// sees what an earlier one published.
class ObjectCache : public ::testing::Test {
protected:
    void SetUp() override {
        // The build refuses a tool that is not a regular file, so both must exist although the
        // runner answers the commands.
        write_file(directory / "tools/clang++", "compiler");
        write_file(directory / "tools/llvm-ar", "archiver");
        write_file(directory / "dep.h", "// dependency\n");
        testing::write_generated_directory(generated, testing::freestanding_units(), 2);
    }

    // Makes a fresh request over the same paths each time. A test may edit its copy, or change the
    // files on disk, without touching the requests made before.
    ObjectCacheRequest request() {
        ObjectCacheRequest r;
        r.generated_directory = generated;
        r.repo_root = DISTRIBUTION;
        r.nlohmann_include = JSON_INCLUDE;
        r.cache_root = directory / "cache";
        r.toolchain = {directory / "tools/clang++", directory / "tools/llvm-ar", "x86_64-unknown-linux-gnu",
                       "x86_64-linux-thinlto-release-v1", std::nullopt};
        r.dependencies = {{"repo/dep.h", directory / "dep.h"}};
        r.runner = tools.runner();
        return r;
    }

    // Declared first because the initialiser of the next member uses it; members are initialised
    // in order of declaration.
    TemporaryDirectory directory;
    fs::path generated = directory / "generated";
    FakeTools tools;
};

// In ascending name order, which is the order take_compiled sorts into, so the two compare
// directly.
std::vector<std::string> all_units() {
    return {"kelvo_whole_aot_dispatch.cpp", "kelvo_whole_aot_shard_000.cpp", "kelvo_whole_aot_shard_001.cpp"};
}

// Four builds share one cache: a full one, an unchanged one, one with a single edited unit and one
// with an edited dependency. The counts of compiled and reused objects show how far each change
// reaches.
TEST_F(ObjectCache, AnUnchangedRequestIsReusedAndAChangedUnitAloneRecompiles) {
    const ObjectCacheResult first = build_generated_cpp_archive(request());
    EXPECT_EQ(first.status, "built");
    EXPECT_EQ(first.backend, "generated_cpp_thinlto_fallback");
    // The generated directory lists four files, but the header is no source: two shards and the
    // dispatch unit make 3.
    EXPECT_EQ(first.sources, 3u);
    EXPECT_EQ(first.objects_compiled, 3u);
    EXPECT_EQ(first.objects_reused, 0u);
    EXPECT_EQ(tools.take_compiled(), all_units());
    // The build reports resolved paths, so the expected one is resolved too; a temporary directory
    // may be reached through a symbolic link.
    EXPECT_EQ(first.archive, fs::canonical(directory / "cache") / "archives" / (first.archive_cache_key + ".a"));
    EXPECT_EQ(first.archive_sha256, sha256_file(first.archive));

    // The objects are listed in unit order (names ascending).
    const json record = load_json_object(directory / "cache/archives" / (first.archive_cache_key + ".build.json"));
    // Rebuilds the text the fake archiver should have read: one quoted object path per line, in
    // the order of the record. A changed order or a wrong path shows up as different archive
    // bytes.
    std::string expected_archive = "archive of ";
    for (const json& key : record.at("objects")) {
        // Objects are spread over subdirectories named by the first two characters of the key: a
        // key starting "ab12" lies in objects/ab/.
        const fs::path object = directory / "cache/objects" / key.get<std::string>().substr(0, 2) / (key.get<std::string>() + ".o");
        expected_archive += "\"" + object.string() + "\"\n";
        const json metadata = load_json_object(object.parent_path() / (key.get<std::string>() + ".json"));
        EXPECT_EQ(metadata.at("sha256"), sha256_file(object));
        EXPECT_EQ(metadata.at("format"), "velmora_whole_aot_object_cache_v1");
    }
    EXPECT_EQ(testing::read_file(first.archive), expected_archive);
    // The text "// dependency" has 13 characters and the newline makes 14 bytes. The file's
    // location is not part of the entry, its role is.
    EXPECT_EQ(record.at("dependencies"),
              json::parse(R"([{"bytes": 14, "role": "repo/dep.h", "sha256": ")" + sha256_bytes("// dependency\n") + "\"}]"));
    // The 64 letters "a" are the program digest that the fixture puts in the manifest; the build
    // copies it into the record.
    EXPECT_EQ(record.at("generated_program_sha256"), std::string(64, 'a'));
    EXPECT_EQ(record.at("backend"), "generated_cpp_thinlto_fallback");
    EXPECT_EQ(record.at("toolchain_identity_sha256"), first.toolchain_identity_sha256);

    // Reused before the lock is taken: a held lock does not matter.
    CacheLock held = acquire_cache_lock(directory / "cache/.object-build.lock");
    const ObjectCacheResult again = build_generated_cpp_archive(request());
    EXPECT_EQ(again.status, "reused");
    EXPECT_EQ(again.objects_compiled, 0u);
    EXPECT_EQ(again.objects_reused, 3u);
    EXPECT_EQ(again.archive_sha256, first.archive_sha256);
    EXPECT_EQ(again.archive_cache_key, first.archive_cache_key);
    EXPECT_EQ(tools.take_compiled(), std::vector<std::string>{});
    // The next build has to compile, so it needs the lock and would be refused while this one is
    // held.
    release_cache_lock(held);

    // The variant changes the constant in shard 000 from 1 to 2 and nothing else. The manifest is
    // written anew with it, as a unit that does not match its listed digest is refused.
    testing::write_generated_directory(generated, testing::freestanding_units("2"), 2);
    const ObjectCacheResult edited = build_generated_cpp_archive(request());
    EXPECT_EQ(edited.status, "built");
    EXPECT_EQ(edited.objects_compiled, 1u);
    EXPECT_EQ(edited.objects_reused, 2u);
    EXPECT_EQ(tools.take_compiled(), std::vector<std::string>{"kelvo_whole_aot_shard_000.cpp"});
    EXPECT_NE(edited.archive_cache_key, first.archive_cache_key);
    // Archives are named by their key, so the new one stands beside the old one instead of
    // replacing it.
    EXPECT_TRUE(fs::exists(first.archive));

    // A changed dependency recompiles every unit.
    write_file(directory / "dep.h", "// dependency, changed\n");
    // The digest of the dependencies enters the key of each object, so none of the three earlier
    // objects matches.
    EXPECT_EQ(build_generated_cpp_archive(request()).objects_compiled, 3u);
}

// The first half moves the generated directory and the JSON root of a whole build and expects the
// same archive key. The second half calls the key function directly with small argument lists.
TEST_F(ObjectCache, KeysIgnoreIncludeLocationsButNotSysrootPaths) {
    const ObjectCacheResult first = build_generated_cpp_archive(request());
    fs::create_directories(directory / "elsewhere");
    fs::copy(generated, directory / "elsewhere/generated");
    // An empty directory will do, because the dependencies are given explicitly in the request.
    fs::create_directories(directory / "json/nlohmann");
    ObjectCacheRequest moved = request();
    moved.generated_directory = directory / "elsewhere/generated";
    moved.nlohmann_include = directory / "json";
    EXPECT_EQ(build_generated_cpp_archive(moved).archive_cache_key, first.archive_cache_key);

    // Plain 64-character strings serve as digests, so only the argument lists differ between most
    // of the keys below.
    const std::string unit(64, '1'), dependencies(64, '2'), toolchain(64, '3');
    const std::string key = source_object_key(unit, dependencies, toolchain, {"/I/a", "-I/b", "/c"});
    // The path behind /I or -I does not count, in either spelling: /I/a and /I/elsewhere give one
    // key.
    EXPECT_EQ(source_object_key(unit, dependencies, toolchain, {"/I/elsewhere", "-I/b/c", "/c"}), key);
    // Other arguments count exactly, including their case: /c and /C give two keys.
    EXPECT_NE(source_object_key(unit, dependencies, toolchain, {"/I/a", "-I/b", "/C"}), key);
    // Here the path is an argument of its own after the option and stays in the key, so two
    // sysroot locations do not share objects.
    EXPECT_NE(source_object_key(unit, dependencies, toolchain, {"/vctoolsdir", "/s1/msvc"}),
              source_object_key(unit, dependencies, toolchain, {"/vctoolsdir", "/s2/msvc"}));
    EXPECT_NE(source_object_key(std::string(64, '4'), dependencies, toolchain, {"/c"}),
              source_object_key(unit, dependencies, toolchain, {"/c"}));
}

TEST_F(ObjectCache, RefusesBadRequestsAndGeneratedDirectories) {
    // An edit changes either the request or the files on disk; both kinds go through the same
    // loop. The message is compared whole, so its wording and its path are part of the test.
    struct Case {
        const char* name;
        std::function<void(ObjectCacheRequest&)> edit;
        std::string message;
    };
    const fs::path shard = generated / "kelvo_whole_aot_shard_001.cpp";
    // Expected paths are built while the directories still exist, since fs::canonical throws on a
    // missing path; a leaf that is missing on purpose is appended afterwards. Roles are compared
    // in normal form, so "repo/./dep.h" collides with "repo/dep.h".
    const Case cases[] = {
        {"no jobs", [](ObjectCacheRequest& r) { r.jobs = 0; }, "native object-cache jobs must be between 1 and 16"},
        {"17 jobs", [](ObjectCacheRequest& r) { r.jobs = 17; }, "native object-cache jobs must be between 1 and 16"},
        {"foreign profile", [](ObjectCacheRequest& r) { r.toolchain.profile = "x86_64-windows-thinlto-release-v1"; },
         "unsupported native object-cache profile: x86_64-windows-thinlto-release-v1"},
        {"unknown target", [](ObjectCacheRequest& r) { r.toolchain.target_triple = "aarch64-unknown-linux-gnu"; },
         "Unsupported release target: aarch64-unknown-linux-gnu"},
        {"sysroot on Linux", [&](ObjectCacheRequest& r) { r.toolchain.sysroot = directory / "sysroot"; },
         "Verified sysroots are only defined for Windows targets"},
        {"no directory", [&](ObjectCacheRequest& r) { r.generated_directory = directory / "none"; },
         "generated whole-AOT directory is invalid: " + (fs::canonical(directory.path()) / "none").string()},
        {"four shards, four units",
         [&](ObjectCacheRequest&) {
             // Four shards and the dispatch unit would need five sources. The three standard units
             // and one extra make four, so the count is refused even though it equals the shard
             // count.
             auto units = testing::freestanding_units();
             units["kelvo_whole_aot_shard_002.cpp"] = "int x;";
             testing::write_generated_directory(generated, units, 4);
         },
         "generated whole-AOT source count does not match its manifest"},
        {"shard count not an integer",
         [&](ObjectCacheRequest&) {
             json manifest = load_json_object(generated / "whole_aot_cpp_manifest.json");
             // JSON keeps 2.0 as a floating-point number, so it is refused although its value
             // equals the true count.
             manifest["shard_count"] = 2.0;
             atomic_write_json(generated / "whole_aot_cpp_manifest.json", manifest);
         },
         "generated whole-AOT shard count is not an integer"},
        {"format",
         [&](ObjectCacheRequest&) {
             json manifest = load_json_object(generated / "whole_aot_cpp_manifest.json");
             manifest["format"] = "kelvo_whole_aot_cpp_v2";
             atomic_write_json(generated / "whole_aot_cpp_manifest.json", manifest);
         },
         "unsupported generated whole-AOT format"},
        {"file map", [&](ObjectCacheRequest&) { write_file(generated / "whole_aot_cpp_manifest.json", R"({"format": "kelvo_whole_aot_cpp_v1", "files": []})"); },
         "generated whole-AOT file map is malformed"},
        {"manifest", [&](ObjectCacheRequest&) { write_file(generated / "whole_aot_cpp_manifest.json", "[]"); },
         "generated whole-AOT manifest is invalid: " + (fs::canonical(generated) / "whole_aot_cpp_manifest.json").string() +
             " does not contain a JSON object"},
        {"changed unit", [&](ObjectCacheRequest&) { write_file(shard, "int changed;"); },
         "generated whole-AOT file changed: " + (fs::canonical(generated) / "kelvo_whole_aot_shard_001.cpp").string()},
        {"missing unit", [&](ObjectCacheRequest&) { fs::remove(shard); },
         "generated whole-AOT file is missing: " + (fs::canonical(generated) / "kelvo_whole_aot_shard_001.cpp").string()},
        {"linked unit",
         [&](ObjectCacheRequest&) {
             // The bytes stay the same behind the link, so their digest still matches; the refusal
             // rests on the file being a symbolic link.
             fs::rename(shard, directory / "moved.cpp");
             fs::create_symlink(directory / "moved.cpp", shard);
         },
         "generated whole-AOT file is missing: " + (fs::canonical(generated) / "kelvo_whole_aot_shard_001.cpp").string()},
        {"compiler", [&](ObjectCacheRequest& r) { r.toolchain.compiler = directory / "tools"; },
         "native compiler is not a regular file: " + (fs::canonical(directory.path()) / "tools").string()},
        {"archiver", [&](ObjectCacheRequest& r) { r.toolchain.archiver = directory / "tools/none"; },
         "native archiver is not a regular file: " + (fs::canonical(directory.path()) / "tools/none").string()},
        {"duplicate role",
         [&](ObjectCacheRequest& r) { r.dependencies.push_back({"repo/./dep.h", directory / "tools/clang++"}); },
         "duplicate native dependency role: repo/dep.h"},
        {"missing dependency", [&](ObjectCacheRequest& r) { r.dependencies.push_back({"repo/x.h", directory / "x.h"}); },
         "native dependency is not a regular file: " + (fs::canonical(directory.path()) / "x.h").string()},
    };
    for (const Case& c : cases) {
        // Undoes what the previous case did to the manifest and the standard units. An extra shard
        // left by an earlier case stays on disk, but the new manifest does not name it.
        testing::write_generated_directory(generated, testing::freestanding_units(), 2);
        ObjectCacheRequest r = request();
        // Runs after both the directory and the request are fresh, so a case can override either.
        c.edit(r);
        EXPECT_EQ(refusal([&] { build_generated_cpp_archive(r); }), c.message) << c.name;
    }
    // Five units for four shards are right.
    auto units = testing::freestanding_units();
    // With these two the shards run from 000 to 003; the dispatch unit makes the fifth source.
    units["kelvo_whole_aot_shard_002.cpp"] = "int x;";
    units["kelvo_whole_aot_shard_003.cpp"] = "int y;";
    testing::write_generated_directory(generated, units, 4);
    EXPECT_EQ(build_generated_cpp_archive(request()).sources, 5u);
}

// Damages one published object in several ways, one after another, and expects each build to
// refuse it by name. Then it restores the bytes and shows that the entry is usable again.
TEST_F(ObjectCache, DamagedEntriesAreRefusedNeverRepaired) {
    const ObjectCacheResult first = build_generated_cpp_archive(request());
    const json record = load_json_object(directory / "cache/archives" / (first.archive_cache_key + ".build.json"));
    const std::string key = record.at("objects")[2];  // shard_001, which stays unchanged
    // Resolved, because the refusals name the object by its canonical path.
    const fs::path object = fs::canonical(directory / "cache/objects" / key.substr(0, 2)) / (key + ".o");
    const fs::path metadata = object.parent_path() / (key + ".json");
    // Kept to put the entry back between the cases and to compare the stored time at the end.
    const json original = load_json_object(metadata);
    // Another unit changes, so the archive is not cached and the objects are checked.
    testing::write_generated_directory(generated, testing::freestanding_units("7"), 2);

    // An object without its metadata counts as incomplete, not as absent, so it is not simply
    // compiled again. No build succeeds until the bytes are restored, so the new archive stays
    // uncached and each attempt checks the objects anew.
    fs::remove(metadata);
    EXPECT_EQ(refusal([&] { build_generated_cpp_archive(request()); }),
              "native object cache entry is incomplete: " + object.string());
    json other = original;
    // The metadata is otherwise intact; the key inside it no longer matches the key in the file
    // name.
    other["cache_key"] = std::string(64, 'f');
    atomic_write_json(metadata, other);
    EXPECT_EQ(refusal([&] { build_generated_cpp_archive(request()); }),
              "native object cache identity mismatch: " + object.string());
    atomic_write_json(metadata, original);
    const std::string bytes = testing::read_file(object);
    // Same length, other bytes: a check of the size alone would pass this, so the content has to
    // be compared.
    write_file(object, std::string(bytes.size(), 'x'));
    EXPECT_EQ(refusal([&] { build_generated_cpp_archive(request()); }),
              "native object cache entry changed: " + object.string());
    // One byte longer, with the original content in front.
    write_file(object, bytes + "x");
    EXPECT_EQ(refusal([&] { build_generated_cpp_archive(request()); }),
              "native object cache entry changed: " + object.string());
    // The refused build has left the damaged file exactly as it found it.
    EXPECT_EQ(testing::read_file(object), bytes + "x");

    // Intact bytes with a new time are accepted, and the new time stored.
    write_file(object, bytes);
    // The one compile is the edited shard 000, so none of the refused builds had published an
    // object for it.
    EXPECT_EQ(build_generated_cpp_archive(request()).objects_compiled, 1u);
    EXPECT_NE(load_json_object(metadata).at("mtime_ns"), original.at("mtime_ns"));

    // A cached archive is returned even while one of its objects is damaged.
    fs::remove(metadata);
    testing::write_generated_directory(generated, testing::freestanding_units(), 2);
    EXPECT_EQ(build_generated_cpp_archive(request()).status, "reused");
}

// Fails the middle one of three units and checks both sides: the unit before it keeps its object,
// the unit after it is not started.
TEST_F(ObjectCache, NoNewCompileStartsAfterAFailure) {
    tools.failing = {"kelvo_whole_aot_shard_000.cpp"};  // the second unit in order
    ObjectCacheRequest r = request();
    // One worker makes the order certain: dispatch, shard 000, shard 001. With more, the third
    // compile could already be running when the second fails.
    r.jobs = 1;
    // The blanks and the newline that the fake compiler put around its text are gone from the
    // message.
    EXPECT_EQ(refusal([&] { build_generated_cpp_archive(r); }),
              "compiling kelvo_whole_aot_shard_000.cpp failed with status 1: boom in kelvo_whole_aot_shard_000.cpp");
    EXPECT_EQ(tools.take_compiled(),
              (std::vector<std::string>{"kelvo_whole_aot_dispatch.cpp", "kelvo_whole_aot_shard_000.cpp"}));
    // The directory may be absent or empty. The order of the two tests matters, as fs::is_empty
    // throws on a path that does not exist.
    EXPECT_FALSE(fs::exists(directory / "cache/archives") && !fs::is_empty(directory / "cache/archives"));

    // The first unit's object stays published and is reused.
    tools.failing.clear();
    const ObjectCacheResult next = build_generated_cpp_archive(r);
    // Shards 000 and 001 are compiled now; the dispatch unit comes from the failed build.
    EXPECT_EQ(next.objects_compiled, 2u);
    EXPECT_EQ(next.objects_reused, 1u);
    EXPECT_EQ(tools.take_compiled(),
              (std::vector<std::string>{"kelvo_whole_aot_shard_000.cpp", "kelvo_whole_aot_shard_001.cpp"}));
}

// Holding the lock in the test itself is enough to play the other build. The refusal is an error,
// not a wait, or the test would hang here.
TEST_F(ObjectCache, ASecondBuildFailsAtOnceWhileTheLockIsHeld) {
    // The lock file lies in the cache root, which no build has created yet in this test.
    fs::create_directories(directory / "cache");
    CacheLock held = acquire_cache_lock(directory / "cache/.object-build.lock");
    EXPECT_EQ(refusal([&] { build_generated_cpp_archive(request()); }),
              "native object-cache build is already active: " +
                  (fs::canonical(directory / "cache") / ".object-build.lock").string());
    // Of 3 and 0, the 0 is the worker count; it is refused instead of leaving the work undone.
    EXPECT_EQ(refusal([] { run_bounded([](std::size_t) {}, 3, 0); }), "Build worker count must be positive");
}

// Lays out small runtime, generated and JSON trees, with some files that are not wanted, and
// compares the roles found with a full list.
TEST(ObjectCacheDependencies, TheDefaultSetCoversRuntimeTranslatorGeneratedAndJsonHeaders) {
    TemporaryDirectory directory;
    const fs::path repo = directory / "repo";
    for (const char* path : {"tools/kelvo/native_game_runtime/kelvo_native_whole_aot_runtime.h",
                             "tools/kelvo/native_a32_runtime/kelvo_aot_architectural_state.h",
                             "tools/kelvo/native_a32_runtime/kelvo_native_a32_vfp_ops.h",
                             "tools/kelvo/native_a32_runtime/upstream/recomp/ops.h",
                             "tools/kelvo/native_a32_runtime/upstream/recomp/notes.txt"}) {
        // The content does not matter; each file holds its own path as filler.
        write_file(repo / path, path);
    }
    write_file(directory / "generated/kelvo_whole_aot_generated.h", "g");
    // A source next to the generated header, which must not become a dependency. The same holds
    // for notes.txt above and for other.hpp, which lies outside the nlohmann directory.
    write_file(directory / "generated/shard.cpp", "s");
    write_file(directory / "json/nlohmann/json.hpp", "j");
    write_file(directory / "json/nlohmann/detail/input.hpp", "i");
    write_file(directory / "json/other.hpp", "o");
    std::vector<std::string> roles;
    for (const DependencyFile& file :
         default_dependency_files(repo, directory / "generated", directory / "json")) {
        roles.push_back(file.role);
    }
    // Compares order as well as content: roles come in ascending order. JSON roles have the prefix
    // "nlohmann/" before the path below the include root, hence the doubled name. The list expects
    // kelvo_native_a32_memory.h although this test creates no such file.
    EXPECT_EQ(roles, (std::vector<std::string>{
                         "generated/kelvo_whole_aot_generated.h",
                         "nlohmann/nlohmann/detail/input.hpp",
                         "nlohmann/nlohmann/json.hpp",
                         "repo/tools/kelvo/native_a32_runtime/kelvo_aot_architectural_state.h",
                         "repo/tools/kelvo/native_a32_runtime/kelvo_native_a32_vfp_ops.h",
                         "repo/tools/kelvo/native_a32_runtime/upstream/recomp/ops.h",
                         "repo/tools/kelvo/native_game_runtime/kelvo_native_a32_memory.h",
                         "repo/tools/kelvo/native_game_runtime/kelvo_native_whole_aot_runtime.h",
                     }));
}

// --- Real compiles -------------------------------------------------------

bool starts_with_bytes(const fs::path& file, std::string_view magic) {
    // A file shorter than the magic gives a shorter prefix and compares unequal; nothing is
    // thrown.
    return testing::read_file(file).substr(0, magic.size()) == magic;
}

// Finds the objects of an archive through its build record, in the record's order. An object that
// is not on disk is skipped silently, so callers that need all of them must check the count.
std::vector<fs::path> cached_objects(const fs::path& cache, const std::string& archive_key) {
    std::vector<fs::path> objects;
    const json record = load_json_object(cache / "archives" / (archive_key + ".build.json"));
    for (const json& key : record.at("objects")) {
        const std::string text = key;
        // The record holds bare keys, and the suffix depends on the dialect: .o for Linux, .obj
        // for Windows.
        for (const char* suffix : {".o", ".obj"}) {
            if (fs::exists(cache / "objects" / text.substr(0, 2) / (text + suffix))) {
                objects.push_back(cache / "objects" / text.substr(0, 2) / (text + suffix));
            }
        }
    }
    return objects;
}

// Goes the whole way from the demo's code to an archive: program document, generated C++, compiled
// objects. It then repeats the build unchanged and with one edited unit.
TEST(ObjectCacheCompile, DemoTitleUnitsBecomeThinLtoObjectsForLinux) {
    TemporaryDirectory directory;
    const fs::path program = directory / "program.json";
    std::ostringstream diagnostics;
    // An assertion, because the generator below needs the document this step writes; the
    // diagnostics explain a failure.
    ASSERT_EQ(kelvo::whole_aot_program::main({"--code", (DEMO / "code.bin").string(), "--inventory",
                                              (DEMO / "codebin_function_inventory.csv").string(), "--boundary-audit",
                                              (DEMO / "codebin_callable_boundary_residue_audit_166.csv").string(),
                                              "--output", program.string()},
                                             diagnostics),
              0)
        << diagnostics.str();
    const fs::path generated = directory / "generated";
    // The 4 is the number of shards; with the dispatch unit that gives the five objects expected
    // below.
    kelvo::generate(program, DEMO / "whole_aot_functions.json", DEMO / "code.bin", generated, 4, "affinity");

    ObjectCacheRequest request;
    request.generated_directory = generated;
    request.repo_root = DISTRIBUTION;
    request.nlohmann_include = JSON_INCLUDE;
    request.cache_root = directory / "cache";
    // Real tools at fixed paths: the test needs these installed. No runner is set, so the commands
    // are carried out.
    request.toolchain = {"/usr/bin/clang++-19", "/usr/bin/llvm-ar-19", "x86_64-unknown-linux-gnu",
                         "x86_64-linux-thinlto-release-v1", std::nullopt};
    request.dependencies = {
        {"repo/tools/kelvo/native_a32_runtime/kelvo_aot_architectural_state.h",
         DISTRIBUTION / "tools/kelvo/native_a32_runtime/kelvo_aot_architectural_state.h"},
        {"repo/tools/kelvo/native_a32_runtime/kelvo_native_a32_vfp_ops.h",
         DISTRIBUTION / "tools/kelvo/native_a32_runtime/kelvo_native_a32_vfp_ops.h"},
        {"generated/kelvo_whole_aot_generated.h", generated / "kelvo_whole_aot_generated.h"}};
    const ObjectCacheResult built = build_generated_cpp_archive(request);
    EXPECT_EQ(built.status, "built");
    EXPECT_EQ(built.objects_compiled, 5u);
    EXPECT_EQ(built.archive.extension(), ".a");
    // The standard opening bytes of an ar archive.
    EXPECT_TRUE(starts_with_bytes(built.archive, "!<arch>\n"));
    const std::vector<fs::path> objects = cached_objects(directory / "cache", built.archive_cache_key);
    // Must hold before the loop, which would pass without checking anything if no object were
    // found.
    ASSERT_EQ(objects.size(), 5u);
    for (const fs::path& object : objects) {
        // With ThinLTO the compiler writes LLVM bitcode, which begins with these four bytes, in
        // place of native machine code.
        EXPECT_TRUE(starts_with_bytes(object, "BC\xC0\xDE")) << object << " is not LLVM bitcode";
    }

    const ObjectCacheResult again = build_generated_cpp_archive(request);
    EXPECT_EQ(again.status, "reused");
    EXPECT_EQ(again.objects_compiled, 0u);

    // One unit edited (as the generator rewrites one shard): that unit alone.
    const fs::path shard = generated / "kelvo_whole_aot_shard_002.cpp";
    // A comment is enough: the object key depends on the bytes of the source, not on its meaning.
    write_file(shard, testing::read_file(shard) + "\n// edited\n");
    json manifest = load_json_object(generated / "whole_aot_cpp_manifest.json");
    // Without the new digest the build would refuse the shard as changed instead of compiling it.
    manifest["files"]["kelvo_whole_aot_shard_002.cpp"] = sha256_file(shard);
    atomic_write_json(generated / "whole_aot_cpp_manifest.json", manifest);
    const ObjectCacheResult edited = build_generated_cpp_archive(request);
    EXPECT_EQ(edited.objects_compiled, 1u);
    EXPECT_EQ(edited.objects_reused, 4u);
}

// Runs the Windows dialect on the Linux tools and keeps each command, so that both the results and
// the exact arguments can be checked.
TEST(ObjectCacheCompile, ClangClUnitsBecomeThinLtoObjectsInALibArchive) {
    TemporaryDirectory directory;
    // clang-cl and llvm-lib take their dialect from the name they run under.
    fs::create_directories(directory / "llvm/bin");
    fs::create_symlink("/usr/lib/llvm-19/bin/clang", directory / "llvm/bin/clang-cl.exe");
    fs::create_symlink("/usr/lib/llvm-19/bin/llvm-lib", directory / "llvm/bin/llvm-lib.exe");
    const fs::path generated = directory / "generated";
    testing::write_generated_directory(generated, testing::freestanding_units(), 2);

    ObjectCacheRequest request;
    request.generated_directory = generated;
    request.repo_root = DISTRIBUTION;
    request.nlohmann_include = JSON_INCLUDE;
    request.cache_root = directory / "cache";
    // Profile, target and sysroot keep their defaults; the command checked below shows the Windows
    // target.
    request.toolchain = {directory / "llvm/bin/clang-cl.exe", directory / "llvm/bin/llvm-lib.exe"};
    request.dependencies = {{"generated/kelvo_whole_aot_generated.h", generated / "kelvo_whole_aot_generated.h"}};
    std::vector<std::vector<std::string>> commands;
    std::mutex mutex;
    // Records each command and then really runs it. The mutex is needed because workers may call
    // this at the same time, and it is released before the slow part.
    request.runner = [&](const std::vector<std::string>& command, const fs::path& where) {
        {
            const std::lock_guard lock(mutex);
            commands.push_back(command);
        }
        return run_build_command(command, where);
    };
    const ObjectCacheResult built = build_generated_cpp_archive(request);
    EXPECT_EQ(built.status, "built");
    EXPECT_EQ(built.objects_compiled, 3u);
    EXPECT_EQ(built.archive.extension(), ".lib");
    EXPECT_TRUE(starts_with_bytes(built.archive, "!<arch>\n"));
    for (const fs::path& object : cached_objects(directory / "cache", built.archive_cache_key)) {
        EXPECT_EQ(object.extension(), ".obj");
        EXPECT_TRUE(starts_with_bytes(object, "BC\xC0\xDE")) << object << " is not LLVM bitcode";
    }

    // The archiver command and the unit commands, as run: each unit is named
    // relative to the generated directory, where it is compiled.
    std::sort(commands.begin(), commands.end(), [](const auto& a, const auto& b) { return a.back() < b.back(); });
    // Three compiles and one archive command; the indexes used below depend on it.
    ASSERT_EQ(commands.size(), 4u);
    const std::vector<std::string>& unit = commands[1];
    const fs::path resolved = fs::canonical(generated);
    // The fixed part of a compile command, in order. The include paths are resolved, as the build
    // passes them in canonical form.
    const std::vector<std::string> expected_head{
        (directory / "llvm/bin/clang-cl.exe").string(), "--target=x86_64-pc-windows-msvc", "/nologo", "/TP", "/DWIN32",
        "/D_WINDOWS", "/EHsc", "/O2", "/Ob2", "/DNDEBUG", "/std:c++20", "/MT", "/bigobj", "/fp:strict", "/w",
        "/Zc:preprocessor", "-flto=thin", "/DNOMINMAX", "/DKELVO_NATIVE_GENERATED_WHOLE_AOT=1",
        "/I" + resolved.string(), "/I" + (fs::canonical(DISTRIBUTION) / "tools/kelvo/native_game_runtime").string(),
        "/I" + (fs::canonical(DISTRIBUTION) / "tools/kelvo/native_a32_runtime").string(),
        "/I" + (fs::canonical(DISTRIBUTION) / "tools/kelvo/native_a32_runtime/upstream").string(),
        "/I" + fs::canonical(JSON_INCLUDE).string(), "/c"};
    EXPECT_EQ(std::vector<std::string>(unit.begin(), unit.begin() + expected_head.size()), expected_head);
    // The object goes to a path whose middle part is not predictable here, so only its beginning
    // and its end are compared.
    EXPECT_TRUE(unit[expected_head.size()].starts_with("/Fo")) << unit[expected_head.size()];
    EXPECT_TRUE(unit[expected_head.size()].ends_with("/output.obj"));
    EXPECT_EQ(unit.back(), "kelvo_whole_aot_dispatch.cpp");
    const std::vector<std::string>& archive = commands[0];
    ASSERT_EQ(archive.size(), 4u);
    EXPECT_EQ(archive[0], (directory / "llvm/bin/llvm-lib.exe").string());
    EXPECT_EQ(archive[1], "/nologo");
    EXPECT_TRUE(archive[2].starts_with("/out:") && archive[2].ends_with("/whole_aot.lib"));
    // The objects are passed through a response file, so the command keeps four words however many
    // units there are.
    EXPECT_TRUE(archive[3].starts_with("@") && archive[3].ends_with("/objects.rsp"));
}

}  // namespace
}  // namespace vornak::aot
