// The renderer's two offline tools as the staged package ships them: the pass
// shader compiler and the device pipeline helper, run on their own with the
// arguments the installation gives them.
#include <gtest/gtest.h>

#include <functional>

#include "foundation/digest.h"
#include "foundation/json.h"
#include "support/process_runner.h"
#include "support/temporary_directory.h"

namespace vornak {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::read_file;
using testing::write_file;

// Runs the two renderer tools as child processes and checks their exit status, streams, JSON
// reports and the bytes of the caches they leave. Each tool has a fixture that keeps inputs and
// outputs in a temporary directory, runs the tool with well-formed arguments and builds the report
// a run should give. The tests run a tool, compare the report, then damage or edit a file and run
// it again, so later steps rely on the state left by earlier ones. Byte offsets written out in the
// tests pin the cache formats.
const fs::path PACKAGE = VORNAK_PACKAGE_DIR;
const fs::path RENDERER_SHADERS_TOOL = PACKAGE / "renderer" / "velmora-renderer-shaders";
const fs::path DEVICE_PIPELINES_TOOL = PACKAGE / "renderer" / "velmora-device-pipelines";
const fs::path DEMO_PACK = PACKAGE / "shaders" / "velmora-demo-1.0.kvps";
const fs::path DEMO_MANIFEST = PACKAGE / "shaders" / "velmora-demo-1.0.pipelines.json";

// The four pass shaders' modules, named by source digest and stage.
const std::vector<std::string> MODULE_FILES = {
    "spirv-v2/7099f3a275fb2a7a_00000100.spvc",  // present.vert
    "spirv-v2/a455265583fe3fb8_00000101.spvc",  // present.frag
    "spirv-v2/52bf4391376c245d_00000100.spvc",  // overlay.vert
    "spirv-v2/961dc84b48dae57d_00000101.spvc",  // overlay.frag
};

// Reads four bytes with the lowest first: 10 01 00 00 gives 0x10 + (0x01 << 8) = 272. The cast to
// unsigned char keeps bytes of 0x80 and above from being sign-extended. The caller must make sure
// that offset + 3 is inside the view, since indexing is unchecked.
std::uint32_t u32_at(std::string_view bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{static_cast<unsigned char>(bytes[offset + i])} << (8 * i);
    return value;
}

// Turns raw digest bytes from a cache file into text that can be compared with the sha256 helpers
// and with file names.
std::string hex_of(std::string_view bytes) {
    return hex_text({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

class RendererShaderCompiler : public ::testing::Test {
protected:
    // The result file goes beside the cache directory, not into it, so it can still be written
    // when the cache path is unusable.
    ProcessResult compile() const {
        return testing::run_process(RENDERER_SHADERS_TOOL, {"--prepare-renderer-cache", cache.string(), "--manifest",
                                                      (work / "result.json").string()});
    }
    // Reads whatever the latest run left, so call it after compile().
    json result() const { return load_json_object(work / "result.json"); }

    // The result object for these counts, with every module in the state given.
    json expected(int hits, int compiled, int writes, int write_failed, const std::vector<std::string>& states) const {
        // The names, MODULE_FILES and states are matched by index, so all three must keep the same
        // order and states needs four entries.
        json shaders = json::array();
        const char* names[] = {"present.vert", "present.frag", "overlay.vert", "overlay.frag"};
        for (std::size_t i = 0; i < MODULE_FILES.size(); ++i) {
            shaders.push_back({{"name", names[i]}, {"file", MODULE_FILES[i]}, {"state", states[i]}});
        }
        return {{"format", "velmora_renderer_shader_preparation_v1"},
                {"game_booted", false},
                {"modules", 4},
                {"hits", hits},
                {"compiled", compiled},
                {"compile_failed", 0},
                {"write_failed", write_failed},
                {"writes", writes},
                {"cache_directory", cache.string()},
                {"shaders", shaders}};
    }

    // Must stay declared before cache, whose initializer uses it: members are initialized in
    // declaration order.
    testing::TemporaryDirectory work;
    // The tools name the paths they were given resolved.
    fs::path cache = fs::canonical(work.path()) / "cache";
};

TEST_F(RendererShaderCompiler, FillsTheCacheThenHitsAndCompilesOnlyDamagedModulesAgain) {
    const ProcessResult first = compile();
    ASSERT_EQ(first.exit_status, 0) << first.err;
    EXPECT_EQ(result(), expected(0, 4, 4, 0, {"compiled", "compiled", "compiled", "compiled"}));
    std::vector<std::string> modules;
    for (const std::string& file : MODULE_FILES) {
        modules.push_back(read_file(cache / file));
        const std::string& module = modules.back();
        // A sealed token stream: its header sizes add up and the last 32
        // bytes are the SHA-256 of all before them.
        ASSERT_GE(module.size(), 88u) << file;
        EXPECT_EQ(module.substr(0, 8), std::string("VRSM\x01\0\0\0", 8)) << file;
        // The header gives a count of four-byte units at offset 12 and a count of bytes at offset
        // 16. With 200 and 40, the file would be 56 + 800 + 40 + 32 = 928 bytes long.
        EXPECT_EQ(56 + 4 * u32_at(module, 12) + u32_at(module, 16) + 32, module.size()) << file;
        EXPECT_EQ(hex_of(module.substr(module.size() - 32)), sha256_bytes(module.substr(0, module.size() - 32)))
            << file;
        // Named by the first bytes of the source digest it carries.
        EXPECT_EQ(hex_of(module.substr(24, 8)), file.substr(9, 16)) << file;
    }

    const ProcessResult second = compile();
    ASSERT_EQ(second.exit_status, 0) << second.err;
    EXPECT_EQ(result(), expected(4, 0, 0, 0, {"hit", "hit", "hit", "hit"}));

    // One module with a changed byte, one cut short: both are compiled and
    // written again, to the same bytes as before.
    std::string damaged = modules[1];
    // Byte 60 lies past the 56-byte header, so the sizes still add up and the closing digest has
    // to reveal the change.
    damaged[60] ^= 0x01;
    write_file(cache / MODULE_FILES[1], damaged);
    // 100 bytes is above the 88-byte minimum, so a check for the smallest size alone would not
    // catch this cut.
    write_file(cache / MODULE_FILES[3], modules[3].substr(0, 100));
    const ProcessResult third = compile();
    ASSERT_EQ(third.exit_status, 0) << third.err;
    // The two untouched modules must stay hits, which shows that damage to one module does not
    // discard the others.
    EXPECT_EQ(result(), expected(2, 2, 2, 0, {"hit", "compiled", "hit", "compiled"}));
    for (std::size_t i = 0; i < MODULE_FILES.size(); ++i) {
        EXPECT_EQ(read_file(cache / MODULE_FILES[i]), modules[i]) << MODULE_FILES[i];
    }
}

TEST_F(RendererShaderCompiler, ACacheItCannotWriteFailsWithItsCounts) {
    // A regular file at the cache path makes each module's write fail while compilation itself
    // still works.
    write_file(cache, "a file where the cache directory should be");
    const ProcessResult blocked = compile();
    EXPECT_EQ(blocked.exit_status, 1);
    // Only the start is compared, as the rest of the message is the reason for the failure. The
    // first module in order is the one named.
    EXPECT_EQ(blocked.err.rfind("cannot write present.vert: ", 0), 0u) << blocked.err;
    // Modules count as compiled even though their state says write_failed, hence 4 compiled, 4
    // failed writes and 0 writes.
    EXPECT_EQ(result(), expected(0, 4, 0, 4, {"write_failed", "write_failed", "write_failed", "write_failed"}));

    const std::string usage = "Usage: velmora-renderer-shaders --prepare-renderer-cache DIR --manifest RESULT\n";
    // In order: no arguments, a missing option, an option without its value, a repeated option and
    // an unknown one. Status 2 sets these apart from the status 1 of a run that failed.
    const std::vector<std::vector<std::string>> malformed = {
        {},
        {"--prepare-renderer-cache", cache.string()},
        {"--prepare-renderer-cache", cache.string(), "--manifest"},
        {"--prepare-renderer-cache", cache.string(), "--manifest", "a", "--manifest", "b"},
        {"--prepare-renderer-cache", cache.string(), "--output", "a"},
    };
    for (const auto& arguments : malformed) {
        const ProcessResult refused = testing::run_process(RENDERER_SHADERS_TOOL, arguments);
        EXPECT_EQ(refused.exit_status, 2);
        EXPECT_EQ(refused.err, usage);
    }
}

class DevicePipelineHelper : public ::testing::Test {
protected:
    // Works on copies so that tests can damage the pack and edit the manifest without touching the
    // package. The paths are ready here because member initializers run before the constructor
    // body.
    DevicePipelineHelper() {
        fs::copy_file(DEMO_PACK, pack);
        fs::copy_file(DEMO_MANIFEST, manifest);
    }

    // The cancel path is passed on each run; it is the existence of that file, not the option,
    // that stops the helper.
    ProcessResult prepare(const std::string& adapter = "0") const {
        return testing::run_process(DEVICE_PIPELINES_TOOL, {"--pack", pack.string(), "--cache-dir", cache.string(),
                                                      "--report", report_path.string(), "--cancel-file",
                                                      cancel.string(), "--adapter", adapter, "--manifest",
                                                      manifest.string()});
    }
    json report() const { return load_json_object(report_path); }

    // Edits add up across calls, so a test that needs the shipped manifest again has to copy it
    // back.
    void edit_manifest(const std::function<void(json&)>& change) const {
        json document = load_json_object(manifest);
        change(document);
        write_file(manifest, document.dump());
    }

    // The report of a run that ended early.
    json ended(const char* state, int total, int prepared, int failed) const {
        // An early end leaves no cache, hence the null path and zero reused. The adapter is fixed
        // at 0, and a case that asks for another must overwrite it.
        return {{"format", "velmora_device_pipeline_preparation_v1"},
                {"device_pipeline_prewarm", state},
                {"total", total},
                {"prepared", prepared},
                {"failed", failed},
                {"reused", 0},
                {"game_booted", false},
                {"adapter", 0},
                {"cache_path", nullptr}};
    }

    // Declared first because root is resolved from it, and the paths below are in turn built from
    // root.
    testing::TemporaryDirectory work;
    // The helper names the paths it was given resolved.
    fs::path root = fs::canonical(work.path());
    fs::path pack = root / "velmora-demo-1.0.kvps";
    fs::path manifest = root / "pipelines.json";
    fs::path cache = root / "cache";
    fs::path report_path = root / "stage" / "result.json";
    fs::path cancel = root / "stage" / "cancel";
};

const std::string PROGRESS = "{\"event\":\"pipeline_progress\",\"attempted\":1,\"total\":3}\n"
                             "{\"event\":\"pipeline_progress\",\"attempted\":2,\"total\":3}\n"
                             "{\"event\":\"pipeline_progress\",\"attempted\":3,\"total\":3}\n";

TEST_F(DevicePipelineHelper, BuildsTheDemoPipelinesIntoTheCache) {
    const ProcessResult prepared = prepare();
    ASSERT_EQ(prepared.exit_status, 0) << prepared.err;
    EXPECT_EQ(prepared.out, PROGRESS);
    EXPECT_EQ(prepared.err, "");
    // The path is spliced into the JSON text unescaped, so it must not contain quotes or
    // backslashes.
    EXPECT_EQ(report(), json::parse(R"({"format": "velmora_device_pipeline_preparation_v1",
        "device_pipeline_prewarm": "complete", "total": 3, "prepared": 3, "failed": 0, "reused": 0,
        "game_booted": false, "adapter": 0, "cache_path": ")" + (cache / "nri_pipeline_cache.bin").string() + "\"}"));

    // Header, the pack it came from, then one named, keyed entry per pipeline.
    const std::string bytes = read_file(cache / "nri_pipeline_cache.bin");
    // 56 bytes of header and three 64-byte entries make 248 bytes.
    ASSERT_EQ(bytes.size(), 56u + 3 * 64);
    // The 3 at offset 16 is the number of entries. The explicit length keeps the embedded NULs.
    EXPECT_EQ(bytes.substr(0, 24), std::string("KVNRIPC\0\x01\0\0\0\0\0\0\0\x03\0\0\0\0\0\0\0", 24));
    EXPECT_EQ(hex_of(bytes.substr(24, 32)), sha256_file(pack));
    const std::vector<std::string> names = {"scene-opaque", "scene-translucent", "menu-overlay"};
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Entry 1 starts at 56 + 64 = 120. Its first 32 bytes are the name padded with NULs, so
        // "scene-translucent" has 17 characters and 15 NULs, and the other 32 are the key.
        const std::string entry = bytes.substr(56 + 64 * i, 64);
        EXPECT_EQ(entry.substr(0, 32), names[i] + std::string(32 - names[i].size(), '\0'));
        keys.push_back(entry.substr(32));
    }
    EXPECT_NE(keys[0], keys[1]);
    EXPECT_NE(keys[1], keys[2]);  // the same modules in another state

    // The same inputs give the same cache and find all of it; another state
    // changes only the key of its own pipeline.
    ASSERT_EQ(prepare().exit_status, 0);
    EXPECT_EQ(read_file(cache / "nri_pipeline_cache.bin"), bytes);
    EXPECT_EQ(report()["reused"], 3);
    edit_manifest([](json& document) { document["pipelines"][2]["cull"] = "back"; });
    ASSERT_EQ(prepare().exit_status, 0);
    EXPECT_EQ(report()["reused"], 2);
    const std::string changed = read_file(cache / "nri_pipeline_cache.bin");
    // The first 184 bytes cover the header, with the digest of the unchanged pack, and the first
    // two entries. The edited pipeline's key follows its 32-byte name, at offset 216.
    EXPECT_EQ(changed.substr(0, 56 + 2 * 64), bytes.substr(0, 56 + 2 * 64));
    EXPECT_NE(changed.substr(56 + 2 * 64 + 32), keys[2]);

    // A cache that is not sound (another runtime's, one cut short, another
    // adapter's) holds nothing to reuse and is replaced.
    fs::copy_file(DEMO_MANIFEST, manifest, fs::copy_options::overwrite_existing);
    std::string other_adapter = bytes;
    other_adapter[12] = 1;
    // The shortened cache is 120 bytes, a header that announces three entries followed by one. The
    // last case differs from a good cache in byte 12 alone.
    for (const std::string& found : {std::string("a pipeline cache of another renderer"), bytes.substr(0, 56 + 64),
                                     other_adapter}) {
        write_file(cache / "nri_pipeline_cache.bin", found);
        ASSERT_EQ(prepare().exit_status, 0);
        EXPECT_EQ(report()["reused"], 0);
        EXPECT_EQ(read_file(cache / "nri_pipeline_cache.bin"), bytes);
    }
}

TEST_F(DevicePipelineHelper, RefusesWhatItCannotBuildAndWritesNoCache) {
    std::string damaged_pack = read_file(DEMO_PACK);
    // Flipping one bit of the final byte keeps the file's length, so the module's digest is what
    // has to catch it.
    damaged_pack.back() ^= 0x01;  // the last module's data
    struct Case {
        // Run inside the loop, after the shipped files are restored, so one case's edits do not
        // reach the next.
        std::function<void()> arrange;
        std::string adapter;
        std::string error;   // the last line on the error stream, and the report's error
        std::string before;  // what the error stream holds before it
        json report;
    };
    // The first two cases fail in a single pipeline, so the other two are still prepared, yet no
    // cache is written. Faults in the manifest or pack end the run before any pipeline is counted,
    // so those totals are 0.
    const std::vector<Case> cases = {
        {[&] { edit_manifest([](json& m) { m["pipelines"][1]["fragment"] = "velmora-demo-fs9"; }); }, "0",
         "1 of 3 pipelines could not be built",
         "pipeline \"scene-translucent\": module \"velmora-demo-fs9\" is not in the pack\n", ended("failed", 3, 2, 1)},
        {[&] { edit_manifest([](json& m) { m["pipelines"][0]["fragment"] = "velmora-demo-vs0"; }); }, "0",
         "1 of 3 pipelines could not be built",
         "pipeline \"scene-opaque\": module \"velmora-demo-vs0\" is not a fragment shader\n", ended("failed", 3, 2, 1)},
        {[&] { edit_manifest([](json& m) { m["pipelines"][2]["blend"] = "screen"; }); }, "0",
         "pipeline manifest " + manifest.string() + ": pipeline 2: \"blend\" cannot be \"screen\"", "",
         ended("failed", 0, 0, 0)},
        {[&] { edit_manifest([](json& m) { m["pipelines"][1]["name"] = "scene-opaque"; }); }, "0",
         "pipeline manifest " + manifest.string() + ": pipeline \"scene-opaque\" is named twice", "",
         ended("failed", 0, 0, 0)},
        {[&] { write_file(pack, damaged_pack); }, "0",
         "portable shader pack " + pack.string() + ": module 2 (velmora-demo-fs1) does not match its digest", "",
         ended("failed", 0, 0, 0)},
        {[] {}, "1", "adapter 1 is not present; this host has 1 pipeline device (adapter 0)", "",
         [&] {
             // The manifest was already read, so the total is 3, but nothing was attempted. The
             // expected message requires a host with exactly one pipeline device.
             json on_adapter = ended("failed", 3, 0, 0);
             on_adapter["adapter"] = 1;
             return on_adapter;
         }()},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.error);
        fs::copy_file(DEMO_PACK, pack, fs::copy_options::overwrite_existing);
        fs::copy_file(DEMO_MANIFEST, manifest, fs::copy_options::overwrite_existing);
        each.arrange();
        const ProcessResult failed = prepare(each.adapter);
        EXPECT_EQ(failed.exit_status, 1);
        // The whole error stream is compared, so extra output would fail the case too.
        EXPECT_EQ(failed.err, each.before + each.error + "\n");
        json expected = each.report;
        expected["error"] = each.error;
        EXPECT_EQ(report(), expected);
        EXPECT_FALSE(fs::exists(cache / "nri_pipeline_cache.bin"));
    }
}

TEST_F(DevicePipelineHelper, StopsWhenTheCancelFileExists) {
    // An empty file is enough, since its presence is the signal.
    write_file(cancel, "");
    const ProcessResult cancelled = prepare();
    EXPECT_EQ(cancelled.exit_status, 3);
    EXPECT_EQ(cancelled.out, "");
    // The total of 3 shows that the manifest was read before the stop, while the empty output
    // above shows that no pipeline had been attempted.
    EXPECT_EQ(report(), ended("cancelled", 3, 0, 0));
    EXPECT_FALSE(fs::exists(cache / "nri_pipeline_cache.bin"));

    // A malformed command line is refused before anything is read.
    const ProcessResult refused = testing::run_process(
        DEVICE_PIPELINES_TOOL, {"--pack", pack.string(), "--cache-dir", cache.string(), "--report", report_path.string(),
                          "--cancel-file", cancel.string(), "--adapter", "64", "--manifest", manifest.string()});
    // The cancel file still exists, so status 2 instead of 3 shows that the arguments are checked
    // first. Adapter 64 is refused as an argument, unlike adapter 1, which is accepted and then
    // found absent with status 1.
    EXPECT_EQ(refused.exit_status, 2);
    EXPECT_EQ(refused.err.rfind("Usage: velmora-device-pipelines --pack PACK ", 0), 0u) << refused.err;
}

}  // namespace
}  // namespace vornak
