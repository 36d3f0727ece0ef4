/*
 * Tests three steps around a renderer's shader cache: choosing its directory from the environment,
 * adopting the files of an existing cache, and running a helper program that prepares pipelines
 * and leaves a receipt. Both fixtures work in temporary directories, so a test begins with no
 * cache and no earlier receipt. For the helper tests, contract() installs the helper with a
 * one-word behaviour and describes it by size and digest, then prepare() runs the code under test.
 * The results are read from the returned receipt, from latest.json, from the reported messages and
 * from the calls.log that the helper writes beside itself.
 */
#include "assets/device_pipelines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/paths.h"
#include "support/refusal.h"
#include "support/temporary_directory.h"

namespace vornak::assets {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::refusal;
using testing::TemporaryDirectory;
using testing::write_file;

// The environment and the system name are passed in as values, so the rules of each host can be
// checked on whichever host runs the test.
TEST(RendererCacheDirectory, FollowsTheEnvironmentOfEachHost) {
    // The renderer's own variable wins over XDG_DATA_HOME and is used as it stands, without the
    // two directory names that the other variables get appended.
    EXPECT_EQ(renderer_cache_directory({{"VELMORA_RENDERER_CACHE_DIR", "/given/cache"}, {"XDG_DATA_HOME", "/x"}},
                                       "linux"),
              fs::path("/given/cache"));
    EXPECT_EQ(renderer_cache_directory({{"XDG_DATA_HOME", "/x"}}, "linux"),
              fs::path("/x/kelvo_native_vulkan/shader_cache"));
    // An empty variable counts as unset: XDG_DATA_HOME is "" here, so the path is built from HOME
    // with .local/share in between.
    EXPECT_EQ(renderer_cache_directory({{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "linux"),
              fs::path("/home/u/.local/share/kelvo_native_vulkan/shader_cache"));
    // On Windows only APPDATA decides; the XDG_DATA_HOME set beside it must have no effect.
    EXPECT_EQ(renderer_cache_directory({{"APPDATA", "/roaming"}, {"XDG_DATA_HOME", "/x"}}, "windows"),
              fs::path("/roaming/kelvo_native_vulkan/shader_cache"));
    struct Refused {
        Environment environment;
        std::string system;
        std::string message;
    };
    // Relative paths are refused rather than resolved, whichever variable they come from. The last
    // case sets HOME on a system that has no rule of its own, which must not fall back to the
    // Linux one.
    const std::vector<Refused> refused = {
        {{{"VELMORA_RENDERER_CACHE_DIR", "relative/cache"}}, "linux", "VELMORA_RENDERER_CACHE_DIR must be absolute"},
        {{{"APPDATA", ""}}, "windows", "Windows roaming application-data directory is unavailable"},
        {{{"XDG_DATA_HOME", "relative"}}, "linux", "Renderer cache directory must be absolute"},
        {{{"HOME", "/home/u"}}, "darwin", "This host must supply the renderer cache directory"},
    };
    for (const Refused& each : refused) {
        EXPECT_EQ(refusal([&] { renderer_cache_directory(each.environment, each.system); }), each.message)
            << each.system;
    }
    TemporaryDirectory data;
    // The expected value resolves the data root first, so the comparison also holds when the
    // temporary directory is reached through a symbolic link.
    EXPECT_EQ(installation_cache_directory(data.path()), resolve_path(data.path()) / "cache" / "renderer");
}

class CacheAdoption : public ::testing::Test {
protected:
    // Creates a file of a given size without writing its content. The temporary stream closes at
    // the end of its statement, so the file exists by the time resize_file extends it with zero
    // bytes.
    void sized(const fs::path& relative, std::uintmax_t size) {
        fs::create_directories((source.path() / relative).parent_path());
        std::ofstream(source.path() / relative).put('x');
        fs::resize_file(source.path() / relative, size);
    }
    // Runs the adoption and returns the number of files copied. Messages are appended, not
    // replaced, so a test that adopts twice sees the reports of both runs.
    std::size_t adopt() {
        return adopt_existing_cache(destination, source.path(), [&](std::string_view stage, std::string_view text) {
            messages.push_back(std::string(stage) + ": " + std::string(text));
        });
    }

    TemporaryDirectory source;
    TemporaryDirectory target;
    // Must be declared after target, whose path its initialiser reads. The directory itself is not
    // created, because an existing destination means that nothing is copied.
    fs::path destination = target.path() / "renderer";
    std::vector<std::string> messages;
};

// Offers eight candidates of which two qualify. Each of the others breaks a single rule, so a rule
// that stops working shows up as an extra copied file.
TEST_F(CacheAdoption, CopiesOnlyEligibleFilesWithinTheBudget) {
    write_file(source.path() / "pipeline_cache.bin", "old pipelines");
    write_file(source.path() / "spirv-v2" / "0a1b_ff.spvc", "module");
    // 20u << 20 is 20971520 bytes, or 20 MiB; apart from that size the name would qualify.
    sized("spirv-v2/00_11.spvc", 20u << 20);           // above the module limit
    write_file(source.path() / "spirv-v2" / "0A_11.spvc", "upper");  // upper-case digits
    write_file(source.path() / "spirv-v2" / "22_33.spvc", "");       // empty
    write_file(source.path() / "spirv-v2" / "_33.spvc", "no digits");
    write_file(source.path() / "spirv-v2" / "notes.txt", "other");
    // The link has a well-formed module name and points at a file that is itself copied, so being
    // a link is the only ground for leaving it out.
    fs::create_symlink(source.path() / "pipeline_cache.bin", source.path() / "spirv-v2" / "44_55.spvc");

    EXPECT_EQ(adopt(), 2u);
    EXPECT_EQ(read_file(destination / "pipeline_cache.bin"), "old pipelines");
    EXPECT_EQ(read_file(destination / "spirv-v2" / "0a1b_ff.spvc"), "module");
    // Counts the regular files in the whole tree, which also catches a copy made under an
    // unexpected name or in an unexpected folder. is_regular_file follows links, so a copied link
    // to a file would be counted as well.
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(destination)) {
        files += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(files, 2u);
    EXPECT_EQ(messages,
              std::vector<std::string>{
                  "shaders: Preserved 2 existing renderer cache entries (compatibility checked by renderer)."});

    // Once the destination exists nothing is copied again, and the source stays.
    write_file(source.path() / "nri_pipeline_cache.bin", "new");
    // The file just added has a name that the next test shows to be eligible, so the zero comes
    // from the destination being there already.
    EXPECT_EQ(adopt(), 0u);
    EXPECT_FALSE(fs::exists(destination / "nri_pipeline_cache.bin"));
    EXPECT_TRUE(fs::exists(source.path() / "spirv-v2" / "00_11.spvc"));
}

// Two files of this size need 134217840 bytes, while 128 MiB is 134217728, so the second misses by
// 112 bytes. The test then shows that a file which does not fit is passed over and does not end
// the search: the 1000-byte module is still taken.
TEST_F(CacheAdoption, SkipsWhatExceedsTheRemainingBudgetAndTakesALaterSmallerFile) {
    const std::uintmax_t largest = 67108920;
    sized("nri_pipeline_cache.bin", largest);
    sized("pipeline_cache.bin", largest);  // over what remains of 128 MiB
    sized("spirv-v2/aa_bb.spvc", 1000);
    // The count is the first large file plus the small module. It also fixes the order, since
    // nri_pipeline_cache.bin must be considered before pipeline_cache.bin to win the budget.
    EXPECT_EQ(adopt(), 2u);
    EXPECT_EQ(fs::file_size(destination / "nri_pipeline_cache.bin"), largest);
    EXPECT_FALSE(fs::exists(destination / "pipeline_cache.bin"));
    EXPECT_EQ(fs::file_size(destination / "spirv-v2" / "aa_bb.spvc"), 1000u);
}

TEST_F(CacheAdoption, IgnoresLinkedMissingOrSameSources) {
    // The linked folder holds an eligible file, so a result of zero can only come from the source
    // being a link.
    write_file(source.path() / "real" / "pipeline_cache.bin", "x");
    fs::create_directory_symlink(source.path() / "real", target.path() / "link");
    EXPECT_EQ(adopt_existing_cache(destination, target.path() / "link", {}), 0u);
    EXPECT_EQ(adopt_existing_cache(destination, target.path() / "missing", {}), 0u);
    EXPECT_EQ(adopt_existing_cache(destination, destination, {}), 0u);
    // Not even an empty folder may be left behind: its presence would stop a later adoption from a
    // proper source.
    EXPECT_FALSE(fs::exists(destination));
}

// A package holding a copy of the pipeline helper, which reads its behaviour
// from a file beside itself.
class DevicePipelines : public ::testing::Test {
protected:
    // Writes a package file and returns the record a contract needs for it. Path, size and digest
    // come from the same bytes, so the record matches the file until a test changes one of them.
    json file_record(const std::string& relative, std::string_view bytes) {
        write_file(package.path() / relative, bytes);
        return {{"path", relative}, {"bytes", bytes.size()}, {"sha256", sha256_bytes(bytes)}};
    }
    // Installs the helper and returns a valid contract for it. It may be called repeatedly within
    // a test, as each call overwrites the helper and its behaviour. The behaviour file is not
    // listed in the contract; only the helper, the manifest and the library are.
    json contract(std::string_view behaviour) {
        const fs::path helper = package.path() / "helper" / "pipeline-helper";
        fs::create_directories(helper.parent_path());
        // A real copy is needed because the helper finds its folder through /proc/self/exe, which
        // a symbolic link would lead back to the build directory. copy_file also carries over the
        // permissions, so the copy stays executable.
        fs::copy_file(PIPELINE_HELPER, helper, fs::copy_options::overwrite_existing);
        write_file(package.path() / "helper" / "behaviour", behaviour);
        return {{"format", "velmora_device_pipeline_preparation_v1"},
                {"helper", {{"path", "helper/pipeline-helper"},
                            {"bytes", fs::file_size(helper)},
                            {"sha256", sha256_file(helper)}}},
                {"manifest", file_record("manifests/a.json", "manifest a")},
                {"dependencies", {file_record("lib/libnri.so", "library")}}};
    }
    // Runs one preparation with the fixture's folders and returns its receipt. The first budget
    // limits the run as a whole, the second what a helper may still take once it has been told to
    // cancel.
    std::optional<json> prepare(const json& device_contract, std::function<bool()> cancel = {},
                                DevicePreparationBudgets budgets = {5, 1}) {
        // Tests that prepare several times compare messages.back() or the whole list, so the
        // reports of an earlier run must not remain.
        messages.clear();
        return prepare_device_pipelines(
            package.path(), data.path(), {{"device_pipeline_preparation", device_contract}}, pack, cache.path(),
            [&](std::string_view stage, std::string_view text) {
                messages.push_back(std::string(stage) + ": " + std::string(text));
            },
            std::move(cancel), budgets);
    }
    // Holds one line for each helper run, with a space after each argument. The file exists only
    // once the helper has started.
    std::string calls() const { return read_file(package.path() / "helper" / "calls.log"); }
    // Tells whether a run left its working folder behind. The iterator throws when the
    // device-preparation folder is missing, so this is only for use after a preparation that got
    // far enough to create it.
    bool stage_left() const {
        for (const auto& entry : fs::directory_iterator(data.path() / "shader-seeds" / "device-preparation")) {
            if (entry.path().filename().string().starts_with(".preparing-")) {
                return true;
            }
        }
        return false;
    }

    TemporaryDirectory package;
    TemporaryDirectory data;
    TemporaryDirectory cache;
    fs::path pack = package.path() / "portable.kvps";
    std::vector<std::string> messages;

    // The pack must exist before a preparation is accepted; the test of bad contracts removes it
    // to show this.
    void SetUp() override { write_file(pack, "pack bytes"); }
};

// Uses slow_complete, which keeps the helper alive for 400 ms after its last progress line, so
// that both progress messages can be compared exactly.
TEST_F(DevicePipelines, CompletePreparationRecordsTheCacheAndReportsProgress) {
    const auto receipt = prepare(contract("slow_complete"));
    ASSERT_TRUE(receipt);
    const fs::path expected = resolve_path(cache.path()) / "nri_pipeline_cache.bin";
    EXPECT_EQ((*receipt)["device_pipeline_prewarm"], "complete");
    EXPECT_EQ((*receipt)["cache_path"], expected.string());
    // The digest is taken over the very text that the helper writes as its cache, which shows that
    // the file was hashed after the helper had filled it.
    EXPECT_EQ((*receipt)["cache_sha256"], sha256_bytes("pipeline cache"));
    EXPECT_EQ((*receipt)["game_coverage_proven"], false);
    EXPECT_EQ((*receipt)["pack_sha256"], sha256_bytes("pack bytes"));
    EXPECT_EQ((*receipt)["manifest_sha256"], sha256_bytes("manifest a"));
    EXPECT_EQ((*receipt)["manifest_sha256s"], json::array({sha256_bytes("manifest a")}));
    EXPECT_EQ((*receipt)["dependency_sha256"], json::array({sha256_bytes("library")}));
    EXPECT_EQ((*receipt)["helper_sha256"], sha256_file(package.path() / "helper" / "pipeline-helper"));
    // The stored receipt must equal the returned one field by field, so later readers of
    // latest.json see what the caller saw.
    EXPECT_EQ(load_json_object(data.path() / "shader-seeds" / "device-preparation" / "latest.json"), *receipt);
    EXPECT_FALSE(stage_left());
    // The helper also prints a line that is not JSON and a record of another event with 9 of 9.
    // Neither may appear here, so the list has just the two real progress steps between the
    // opening and closing messages.
    EXPECT_EQ(messages, (std::vector<std::string>{"pipelines: Preparing Vulkan pipelines on this GPU (no game boot)...",
                                                  "pipelines: Preparing GPU pipelines: 1/2",
                                                  "pipelines: Preparing GPU pipelines: 2/2",
                                                  "pipelines: GPU pipeline preparation: complete"}));
    // The report and cancel files lie in a working folder whose name the test does not know. The
    // command line is therefore checked in three pieces around that name.
    const std::string call = calls();
    EXPECT_NE(call.find("--pack " + resolve_path(pack).string() + " --cache-dir " + resolve_path(cache.path()).string() +
                        " --report "),
              std::string::npos)
        << call;
    EXPECT_NE(call.find("/result.json --cancel-file "), std::string::npos) << call;
    // The contract names no adapter, so this also pins the default of 0.
    EXPECT_NE(call.find("/cancel --adapter 0 --manifest " + (package.path() / "manifests" / "a.json").string()),
              std::string::npos)
        << call;
}

// The same manifest is listed twice, followed by a second one. The repeat is dropped, which leaves
// two digests and two --manifest options.
TEST_F(DevicePipelines, RepeatedManifestsPassOnceAndSeveralHaveNoSingleDigest) {
    json device = contract("complete");
    const json first = device["manifest"];
    device.erase("manifest");
    device["manifests"] = {first, first, file_record("manifests/b.json", "manifest b")};
    device["adapter"] = 3;
    const auto receipt = prepare(device);
    ASSERT_TRUE(receipt);
    // With more than one manifest left, the single field is null and only the list identifies what
    // was prepared.
    EXPECT_TRUE((*receipt)["manifest_sha256"].is_null());
    EXPECT_EQ((*receipt)["manifest_sha256s"], json::array({sha256_bytes("manifest a"), sha256_bytes("manifest b")}));
    const std::string call = calls();
    // The closing space and newline tie the match to the end of the logged line, so a third
    // --manifest would make it fail.
    EXPECT_NE(call.find("--adapter 3 --manifest " + (package.path() / "manifests" / "a.json").string() +
                        " --manifest " + (package.path() / "manifests" / "b.json").string() + " \n"),
              std::string::npos)
        << call;
}

TEST_F(DevicePipelines, RefusesBadContractsBeforeStartingTheHelper) {
    const json base = contract("complete");
    // Copies the valid contract and changes one key, so each refusal can be put down to that key
    // alone.
    auto with = [&](const char* key, json value) {
        json changed = base;
        changed[key] = std::move(value);
        return changed;
    };
    // 65 is one above the limit of 64. All 65 records are the same, so the limit must be applied
    // to the list as given, before repeats are dropped.
    json many = base;
    many.erase("manifest");
    many["manifests"] = json::array();
    for (int i = 0; i < 65; ++i) {
        many["manifests"].push_back(base["manifest"]);
    }
    json none = base;
    none.erase("manifest");
    const std::vector<std::pair<json, std::string>> refused = {
        {with("format", "other"), "Unsupported device pipeline preparation contract"},
        {json::array(), "Unsupported device pipeline preparation contract"},
        {with("manifests", json::array({base["manifest"]})), "Specify manifest or manifests, not both"},
        {many, "Device preparation requires 1 to 64 pipeline manifests"},
        {none, "Device preparation requires 1 to 64 pipeline manifests"},
        {with("adapter", 64), "Invalid device preparation adapter"},
        {with("adapter", true), "Invalid device preparation adapter"},
        {with("adapter", -1), "Invalid device preparation adapter"},
    };
    // The adapter cases cover the first number past the range, a negative one, and true, which
    // must not pass as the number 1.
    for (const auto& [device, message] : refused) {
        EXPECT_EQ(refusal([&] { prepare(device); }), message) << device.dump();
    }
    // The contract itself is valid here; only the missing pack causes the refusal.
    fs::remove(pack);
    EXPECT_EQ(refusal([&] { prepare(base); }), "Device pipeline preparation requires prepared portable shaders");
    // The helper writes calls.log as soon as it starts, so its absence proves that none of the
    // refusals above came after a start.
    EXPECT_FALSE(fs::exists(package.path() / "helper" / "calls.log"));
    // Without a contract there is nothing to do: the result is empty and not an error, even though
    // the pack is gone by now.
    EXPECT_FALSE(prepare_device_pipelines(package.path(), data.path(), json::object(), pack, cache.path(), {}));
}

// A helper that fails must not throw out of the preparation. Each case still gives a receipt, with
// the reason and the end of the helper's error output.
TEST_F(DevicePipelines, HelperFailuresLeaveAFailedReceipt) {
    struct Case {
        std::string behaviour;
        std::string error;
        // Empty only for the flood, whose output is checked by its length instead.
        std::string diagnostics_end;
    };
    // The first two differ in where the failure shows: exit1 reports success but returns 1, while
    // failed1 returns 0 but reports one failed pipeline. By the time of "elsewhere" those two have
    // already left a cache file in the requested folder, and that old file must not count as this
    // run's result.
    const std::vector<Case> cases = {
        {"exit1", "Device pipeline preparation was incomplete", "helper diagnostics exit1\n"},
        {"failed1", "Device pipeline preparation was incomplete", "helper diagnostics failed1\n"},
        {"elsewhere", "Preparation did not produce the requested device cache", "helper diagnostics elsewhere\n"},
        {"sleep", "Device pipeline preparation exceeded its time budget", "helper diagnostics sleep\n"},
        {"flood", "Device pipeline preparation exceeded its diagnostic budget", ""},
    };
    for (const Case& each : cases) {
        // The short budget of 1 keeps the sleeping case brief, as that helper would otherwise
        // never end.
        const auto receipt = prepare(contract(each.behaviour), {}, {1, 1});
        ASSERT_TRUE(receipt) << each.behaviour;
        EXPECT_EQ((*receipt)["device_pipeline_prewarm"], "failed") << each.behaviour;
        EXPECT_EQ((*receipt)["error"], each.error) << each.behaviour;
        const std::string diagnostics = (*receipt)["diagnostics"].get<std::string>();
        EXPECT_LE(diagnostics.size(), 4000u);
        if (!each.diagnostics_end.empty()) {
            EXPECT_TRUE(diagnostics.ends_with(each.diagnostics_end)) << each.behaviour << ": " << diagnostics;
        } else {
            // The flood writes far more than is kept, so the text must fill the limit of 4000
            // exactly.
            EXPECT_EQ(diagnostics.size(), 4000u);
        }
        // A failed run must not vouch for a cache, while the helper that caused the failure is
        // still identified by its digest.
        EXPECT_FALSE(receipt->contains("cache_sha256"));
        EXPECT_EQ((*receipt)["helper_sha256"], sha256_file(package.path() / "helper" / "pipeline-helper"));
        EXPECT_EQ(messages.back(), "pipelines: GPU pipeline preparation: failed");
        EXPECT_FALSE(stage_left()) << each.behaviour;
    }
}

TEST_F(DevicePipelines, RelativeDataRootAndCacheReachTheHelperAbsolute) {
    // The helper runs in the package directory, not in ours.
    const fs::path data_root = fs::relative(data.path());
    // Guards the premise of the test: with an absolute path the checks below would pass without
    // showing anything.
    ASSERT_TRUE(data_root.is_relative());
    const auto receipt = prepare_device_pipelines(package.path(), data_root,
                                                  {{"device_pipeline_preparation", contract("complete")}},
                                                  fs::relative(pack), fs::relative(cache.path()),
                                                  [](std::string_view, std::string_view) {});
    ASSERT_TRUE(receipt);
    EXPECT_EQ((*receipt)["device_pipeline_prewarm"], "complete") << receipt->dump();
    EXPECT_EQ((*receipt)["cache_path"], (resolve_path(cache.path()) / "nri_pipeline_cache.bin").string());
    EXPECT_EQ(load_json_object(data.path() / "shader-seeds" / "device-preparation" / "latest.json"), *receipt);
    const std::string call = calls();
    // The report path is checked too, since it is built from the data root, which was also given
    // as a relative path.
    EXPECT_NE(call.find("--pack " + resolve_path(pack).string() + " --cache-dir " + resolve_path(cache.path()).string() +
                        " --report " + resolve_path(data.path()).string() + "/shader-seeds/device-preparation/"),
              std::string::npos)
        << call;
}

// The helper writes the state as "complete" followed by the byte 0xFF, so the report exists and
// the exit status is 0, yet it cannot be parsed.
TEST_F(DevicePipelines, AReportWithBytesThatAreNotUtf8LeavesAFailedReceipt) {
    const auto receipt = prepare(contract("invalid_utf8"));
    ASSERT_TRUE(receipt);
    EXPECT_EQ((*receipt)["device_pipeline_prewarm"], "failed");
    const std::string error = (*receipt)["error"].get<std::string>();
    // The parser's message quotes the byte, which the receipt holds replaced.
    EXPECT_NE(error.find("ill-formed UTF-8 byte"), std::string::npos) << error;
    // EF BF BD is the UTF-8 form of U+FFFD, the replacement character. Without the replacement the
    // error text could not be stored as valid JSON, and latest.json could not be read back.
    EXPECT_NE(error.find("complete\xEF\xBF\xBD"), std::string::npos) << error;
    EXPECT_EQ(load_json_object(data.path() / "shader-seeds" / "device-preparation" / "latest.json"), *receipt);
    EXPECT_EQ(messages.back(), "pipelines: GPU pipeline preparation: failed");
}

TEST_F(DevicePipelines, CancelIsHonouredOrEnforced) {
    // The callback asks for a cancel from its first call. This helper waits for the cancel file
    // and then reports "cancelled", which is kept apart from a failure.
    const auto cancelled = prepare(contract("cancel"), [] { return true; });
    ASSERT_TRUE(cancelled);
    EXPECT_EQ((*cancelled)["device_pipeline_prewarm"], "cancelled");
    EXPECT_EQ((*cancelled)["manifest_sha256"], sha256_bytes("manifest a"));

    const auto started = std::chrono::steady_clock::now();
    // This helper never looks at the cancel file. The long first budget of 30 cannot end the run
    // in time for the check below, so the short second one of 0.5 has to.
    const auto ignored = prepare(contract("ignore_cancel"), [] { return true; }, {30, 0.5});
    ASSERT_TRUE(ignored);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ((*ignored)["device_pipeline_prewarm"], "failed");
    EXPECT_EQ((*ignored)["error"], "Device pipeline preparation exceeded its time budget");
    EXPECT_FALSE(stage_left());
}

}  // namespace
}  // namespace vornak::assets
