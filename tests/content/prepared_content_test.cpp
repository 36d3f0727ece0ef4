/*
 * Checks how verified title files become a prepared directory, how that directory is reused or
 * refused, and how later stages load and activate it. prepare_content writes an index, a process
 * manifest and a state file under a key derived from the content; load_prepared_content then holds
 * the directory and the requested inputs against what the index recorded. The tests work on real
 * files in a temporary tree, damaging or moving them between calls. Packaging is imitated by
 * editing the state file, since activation needs a module recorded as ready.
 */
#include "content/prepared_content.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <latch>
#include <thread>

#include "content/process_manifest.h"
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/file_stamp.h"
#include "foundation/files.h"
#include "foundation/installation_context.h"
#include "support/failure_message.h"
#include "support/temporary_directory.h"
#include "support/title_files.h"

namespace vornak::content {
namespace {

namespace fs = std::filesystem;
using testing::message_of;
using testing::read_file;
using testing::TemporaryDirectory;
using testing::TitleFiles;
using testing::write_file;

// Returns the keys in stored order. An ordered_json keeps insertion order, so comparing with a
// vector also pins the order in which a result lists its fields.
std::vector<std::string> keys_of(const ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) {
        keys.push_back(item.key());
    }
    return keys;
}

// Returns plain json, which sorts its keys, so comparisons of loaded files do not depend on key
// order; tests that care about the text read it with read_file.
json load(const fs::path& path) {
    return load_json_object(path);
}

// Keeps the title files and the output under one data root, so references between them can be
// relative. Tests that need an outside location use a sibling directory under root.
class PreparedContent : public ::testing::Test {
protected:
    void SetUp() override {
        files = testing::write_title_files(data / "sources" / "demo");
        recipe = testing::recipe_for("demo-1.0", files);
        // Preparation compares this with the entry point in the manifest. The value is 1048576, or
        // 0x100000, as the expected manifest text below shows.
        recipe["process"] = {{"entrypoint", testing::ExHeaderFields{}.text_address}};
    }

    // Uses the recipe as it stands at the time of the call, so a test that changes the recipe must
    // do so before verifying.
    VerifiedSources verify(const TitleFiles& given, const std::optional<fs::path>& archive = std::nullopt) {
        HashCache cache(root / "unused-cache.json", false);
        return verify_sources(recipe, given.code, given.exheader, given.romfs, cache, archive);
    }

    // Works out the expected path without asking prepare_content. It reads the title files again,
    // so a test that is going to change, move or delete them has to take the path first.
    fs::path prepared_directory() {
        return data / "titles" / "demo-1.0" / content_key(recipe, verify(files));
    }

    // What packaging records once a module is built.
    void mark_module_ready(const fs::path& directory, const std::string& sha256) {
        json state = load(directory / "vornak-state.json");
        state["module"] = {{"status", "ready"}, {"sha256", sha256}};
        atomic_write_json(directory / "vornak-state.json", state);
    }

    // Must be declared before data, and data before output_root, because each is initialised from
    // the one above it.
    TemporaryDirectory root;
    fs::path data = root / "data";
    fs::path output_root = data / "titles";
    TitleFiles files;
    json recipe;
};

TEST_F(PreparedContent, PreparesAPortableDirectoryThenReusesItUntouched) {
    const VerifiedSources inputs = verify(files);
    const ordered_json first = prepare_content(recipe, inputs, output_root);
    const fs::path directory = prepared_directory();
    // The order of the fields is part of this check, not just their presence.
    EXPECT_EQ(keys_of(first),
              (std::vector<std::string>{"status", "directory", "content_index", "process_manifest", "module_status"}));
    EXPECT_EQ(first["status"], "prepared");
    EXPECT_EQ(first["directory"], directory.string());
    EXPECT_EQ(first["content_index"], (directory / "content.vlp").string());
    EXPECT_EQ(first["process_manifest"], (directory / "process-manifest.json").string());
    EXPECT_EQ(first["module_status"], "not_built");

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no specified order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"content.vlp", "process-manifest.json", "vornak-state.json"}));
    // One entry beside the title's siblings means that no temporary directory was left behind
    // after the rename.
    EXPECT_EQ(std::distance(fs::directory_iterator(directory.parent_path()), fs::directory_iterator()), 1);

    // The index names the inputs relative to the directory and binds the
    // manifest file byte for byte.
    const json index = load(directory / "content.vlp");
    EXPECT_EQ(index["path_mode"], "manifest_relative_v1");
    // The path starts in the key directory: one step up is demo-1.0, two are titles and three are
    // the data root, from where sources/demo/code.bin is reached.
    EXPECT_EQ(index["inputs"]["code"],
              (json{{"path", "../../../sources/demo/code.bin"}, {"path_scope", "relative"},
                    {"bytes", inputs.code.bytes}, {"sha256", inputs.code.sha256}}));
    EXPECT_EQ(index["optional_inputs"], json::object());
    // Reads raw text because the size and digest in the index cover the file's bytes, not its
    // parsed values.
    const std::string manifest_text = read_file(directory / "process-manifest.json");
    EXPECT_EQ(index["process_manifest"],
              (json{{"path", "process-manifest.json"}, {"bytes", manifest_text.size()},
                    {"sha256", sha256_bytes(manifest_text)}}));
    // The guest base 0x14000000 is 335544320 and the size 0x4000000 is 67108864, the same numbers
    // that the manifest text below gives for linear_heap.
    EXPECT_EQ(index["physical_memory_regions"][0],
              (json{{"physical_base", 0x20000000}, {"guest_base", 0x14000000}, {"bytes", 0x4000000}}));
    // The manifest file is canonical text: sorted keys, two-space indent,
    // decimal integers, the source paths as references with their scopes.
    const std::string head = R"({
  "format": "kelvo_native_process_manifest_v1",
  "primary_thread": {
    "argument0": 0,
    "initial_cpsr": 16,
    "initial_fpscr": 62914576,
    "priority": 48,
    "stack_base_address": 268419072,
    "stack_size": 16384,
    "thread_pointer": 536354816,
    "tls_base_address": 536354816,
    "tls_size": 4096
  },
  "process": {
    "bss_declared_size": 4660,
    "bss_mapped_size": 8192,
    "entrypoint": 1048576,
    "heap": {
      "base_address": 134217728,
      "size": 134217728
    },
    "linear_heap": {
      "base_address": 335544320,
      "size": 67108864
    },
    "name": "demo",
    "page_size": 4096,
)";
    // The two source digests are spliced in because they follow from the generated files. What
    // lies between head and tail is not compared as text here.
    const std::string tail = R"(
  "source": {
    "code_bin_path": "../../../sources/demo/code.bin",
    "code_bin_sha256": ")" + inputs.code.sha256 + R"(",
    "code_bin_size": 16384,
    "exheader_path": "../../../sources/demo/exheader.bin",
    "exheader_sha256": ")" + inputs.exheader.sha256 + R"(",
    "layout_authority": "CTR ExHeader: segments, page rounding, BSS, main stack and TLS follow the semantics of a reference 3DS loader",
    "romfs_image_file_size": 512,
    "romfs_image_path": "../../../sources/demo/romfs.bin",
    "romfs_service_offset": 0,
    "romfs_service_size": 512,
    "source_path_scopes": {
      "code_bin_path": "relative",
      "exheader_path": "relative",
      "romfs_image_path": "relative"
    }
  }
}
)";
    // Some numbers in the head follow from others: 4660 bytes of BSS need two pages of 4096, so
    // 8192 are mapped, and the stack base 268419072 plus its size 16384 ends at 268435456, or
    // 0x10000000.
    EXPECT_EQ(manifest_text.substr(0, head.size()), head);
    // Has to stop the test if the text is too short. The subtraction below is unsigned and would
    // wrap to a huge position, for which substr throws.
    ASSERT_GE(manifest_text.size(), tail.size());
    EXPECT_EQ(manifest_text.substr(manifest_text.size() - tail.size()), tail);
    const json state = load(directory / "vornak-state.json");
    // An exact version, so raising the tool's version means changing this line too.
    EXPECT_EQ(state["tool_version"], "0.5.0");
    EXPECT_EQ(state["module"]["status"], "not_built");
    EXPECT_EQ(state["pipelines"], (json{{"status", "not_built"}}));

    // Preparing again rewrites nothing and reports the module status that
    // packaging left behind.
    const auto stamp = [&] {
        std::vector<fs::file_time_type> times;
        for (const char* name : {"content.vlp", "process-manifest.json", "vornak-state.json"}) {
            times.push_back(fs::last_write_time(directory / name));
        }
        return times;
    };
    const auto before = stamp();
    EXPECT_EQ(prepare_content(recipe, inputs, output_root)["status"], "reused");
    EXPECT_EQ(stamp(), before);

    // The state file now differs from a freshly prepared one, and the directory must still count
    // as reused; otherwise preparing again would discard a built module.
    mark_module_ready(directory, std::string(64, 'a'));
    const ordered_json reused = prepare_content(recipe, inputs, output_root);
    EXPECT_EQ(reused["status"], "reused");
    EXPECT_EQ(reused["module_status"], "ready");
    EXPECT_EQ(load(directory / "vornak-state.json")["module"]["sha256"], std::string(64, 'a'));

    // A module entry that is a string has no status to read. Preparation reports unknown for it
    // instead of failing.
    json odd_state = load(directory / "vornak-state.json");
    odd_state["module"] = "ready";
    atomic_write_json(directory / "vornak-state.json", odd_state);
    EXPECT_EQ(prepare_content(recipe, inputs, output_root)["module_status"], "unknown");
}

TEST_F(PreparedContent, ConcurrentPreparationsOfOneTitleAllSucceed) {
    // Every preparation builds its manifest, then waits for the others, so
    // all of them find no directory and write their own; the first rename
    // wins and the others must take the winner's directory as reused.
    const VerifiedSources inputs = verify(files);
    constexpr int PREPARATIONS = 4;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // A new root per round, since a directory from the round before would be found at once and
        // there would be no race to win.
        const fs::path round_root = root / ("round-" + std::to_string(round)) / "titles";
        // A latch counts down once and cannot be reset, so each round needs its own. Its count
        // must equal the number of threads: with a larger one, the builders would wait for ever.
        std::latch all_built(PREPARATIONS);
        const ManifestBuilder waiting_builder = [&](const fs::path& exheader, const fs::path& code,
                                                    const fs::path& romfs) {
            // The manifest is built before waiting, so little work remains between the release of
            // the threads and their attempts to rename.
            json manifest = build_manifest(exheader, code, romfs);
            all_built.arrive_and_wait();
            return manifest;
        };
        // Sized in advance, so each thread writes its own element and the vector is not
        // reallocated under the others.
        std::vector<std::string> outcomes(PREPARATIONS);
        std::vector<std::thread> threads;
        for (int i = 0; i < PREPARATIONS; ++i) {
            // The index is captured by value because the loop goes on changing it while the thread
            // runs.
            threads.emplace_back([&, i] {
                // An exception that left the thread function would end the whole process. Its text
                // is stored as the outcome instead, where the comparison below shows it.
                try {
                    const ordered_json result = prepare_content(recipe, inputs, round_root, waiting_builder);
                    outcomes[i] = result["status"].get<std::string>() + " " + result["module_status"].get<std::string>();
                } catch (const std::exception& error) {
                    outcomes[i] = error.what();
                }
            });
        }
        // All threads must finish before the outcomes are read and before the latch and builder
        // they refer to go out of scope.
        for (std::thread& thread : threads) {
            thread.join();
        }
        // Which thread wins is not known. Sorting puts the single "prepared" outcome ahead of the
        // three "reused" ones.
        std::sort(outcomes.begin(), outcomes.end());
        EXPECT_EQ(outcomes, (std::vector<std::string>{"prepared not_built", "reused not_built", "reused not_built",
                                                      "reused not_built"}));
        // Only the winner's directory remains, complete and loadable.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(round_root / "demo-1.0")) {
            names.push_back(entry.path().filename().string());
        }
        // The three losers must have removed whatever they wrote, and the name left must be the
        // plain content key.
        EXPECT_EQ(names, std::vector<std::string>{content_key(recipe, inputs)});
        EXPECT_NO_THROW(load_prepared_content(round_root / "demo-1.0" / content_key(recipe, inputs), {"code"}));
    }
}

TEST_F(PreparedContent, AManifestRewrittenInAnotherFormIsNotReused) {
    const VerifiedSources inputs = verify(files);
    prepare_content(recipe, inputs, output_root);
    const fs::path manifest_file = prepared_directory() / "process-manifest.json";
    const json manifest = load(manifest_file);
    // The same values, compact: equal as JSON, but no longer the bytes the
    // index records, which every later stage checks.
    write_file(manifest_file, manifest.dump());
    // Confirms that the values are still equal, so the refusals below can come from nothing but
    // the changed bytes.
    ASSERT_EQ(load(manifest_file), manifest);
    EXPECT_EQ(message_of<VornakError>([&] { load_prepared_content(prepared_directory(), {}); }),
              "process manifest changed after content preparation");
    EXPECT_EQ(message_of<VornakError>([&] { prepare_content(recipe, inputs, output_root); }),
              "existing Vornak output does not match inputs: " + prepared_directory().string());
    // The refused call must leave the file as it found it, neither repairing nor replacing it.
    EXPECT_EQ(read_file(manifest_file), manifest.dump());
}

TEST_F(PreparedContent, StoredReferencesFollowTheDataRoot) {
    const VerifiedSources inputs = verify(files);
    prepare_content(recipe, inputs, output_root);

    // The same bytes elsewhere, outside the data root: the stored paths differ.
    const TitleFiles outside = testing::write_title_files(root / "elsewhere");
    const VerifiedSources moved = verify(outside);
    // The key depends on the content and not on where the files lie. Both sets therefore lead to
    // the same directory, and the refusal that follows is due to the stored paths.
    ASSERT_EQ(content_key(recipe, moved), content_key(recipe, inputs));
    EXPECT_EQ(message_of<VornakError>([&] { prepare_content(recipe, moved, output_root); }),
              "existing Vornak output does not match inputs: " + prepared_directory().string());

    // The whole data root, inputs included, moved: everything is relative.
    const fs::path moved_data = root / "moved-data";
    // After this rename the paths in files no longer exist, so neither verify(files) nor
    // prepared_directory() can be used in the rest of the test.
    fs::rename(data, moved_data);
    const TitleFiles relocated{moved_data / "sources/demo/code.bin", moved_data / "sources/demo/exheader.bin",
                               moved_data / "sources/demo/romfs.bin"};
    // The stored ../../../sources/demo paths lead to the moved files just as before, so the
    // directory matches without being rewritten.
    EXPECT_EQ(prepare_content(recipe, verify(relocated), moved_data / "titles")["status"], "reused");
}

TEST_F(PreparedContent, ExternalInputsAreStoredAbsolute) {
    const TitleFiles outside = testing::write_title_files(root / "elsewhere");
    prepare_content(recipe, verify(outside), output_root);
    // prepared_directory() hashes the files inside the data root, yet finds the directory made
    // from the outside ones, because equal bytes give an equal key.
    const json index = load(prepared_directory() / "content.vlp");
    EXPECT_EQ(index["inputs"]["exheader"]["path"], outside.exheader.string());
    EXPECT_EQ(index["inputs"]["exheader"]["path_scope"], "external");
    // The manifest keeps a scope per path of its own, apart from the index, so both files have to
    // be checked.
    const json manifest = load(prepared_directory() / "process-manifest.json");
    EXPECT_EQ(manifest["source"]["source_path_scopes"]["code_bin_path"], "external");
}

TEST_F(PreparedContent, TheRerOzavazArchiveIsPartOfTheIdentity) {
    const fs::path archive = data / "downloads" / "rerozavaz211.zip";
    write_file(archive, "PK archive");
    // Must be in place before verify is called below, since the recipe names the optional input
    // together with its expected digest.
    recipe["optional_inputs"] = {{"rerozavaz_2_1_1_archive", {{"sha256", sha256_bytes("PK archive")}}}};
    prepare_content(recipe, verify(files, archive), output_root);
    const json index = load(prepared_directory() / "content.vlp");
    EXPECT_EQ(index["optional_inputs"]["rerozavaz_2_1_1_archive"]["path"], "../../../downloads/rerozavaz211.zip");
    // The text "PK archive" is 10 bytes long.
    EXPECT_EQ(index["optional_inputs"]["rerozavaz_2_1_1_archive"]["bytes"], 10);
    // Leaving the archive out leads to the same directory, whose index still lists it. The two do
    // not match, so preparation refuses instead of reusing output that was made with the archive.
    EXPECT_EQ(message_of<VornakError>([&] { prepare_content(recipe, verify(files), output_root); }),
              "existing Vornak output does not match inputs: " + prepared_directory().string());
}

TEST_F(PreparedContent, RefusalsBeforeWritingLeaveNothingBehind) {
    const VerifiedSources inputs = verify(files);
    // Each case changes the recipe, the manifest builder or neither. An empty builder leaves
    // prepare_content to its default one, and the message is a prefix, because a failure to open a
    // file ends in text that depends on the system.
    const struct {
        const char* name;
        std::function<void(json& recipe)> change_recipe;
        ManifestBuilder builder;
        std::string message;
    } cases[] = {
        {"builder value failure", [](json&) {},
         [](const fs::path&, const fs::path&, const fs::path&) -> json { throw ValueError("ExHeader is truncated"); },
         "cannot derive CTR process manifest: ExHeader is truncated"},
        {"builder on a missing file", [](json&) {},
         [](const fs::path&, const fs::path&, const fs::path&) -> json {
             return build_manifest("/nonexistent/exheader.bin", "/nonexistent/code.bin", "/nonexistent/romfs.bin");
         },
         "cannot derive CTR process manifest: "},
        {"entry point of another revision", [](json& r) { r["process"]["entrypoint"] = 0x200000; }, {},
         "process manifest entrypoint does not match recipe"},
        {"recipe id escaping the output root", [](json& r) { r["id"] = "../demo"; }, {},
         "revision recipe id cannot name a prepared directory: ../demo"},
    };
    for (const auto& c : cases) {
        // A copy, so a change made for one case does not reach the next.
        json changed = recipe;
        c.change_recipe(changed);
        const std::string message = message_of<VornakError>([&] { prepare_content(changed, inputs, output_root, c.builder); });
        // Compares as many characters as the case gives, which is the whole message or just its
        // start.
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.name;
        // Nothing has been prepared in this test, so the output root must not exist at all: a
        // refusal may not even create the parent directories.
        EXPECT_FALSE(fs::exists(output_root)) << c.name;
    }
}

TEST_F(PreparedContent, AnIncompleteDirectoryIsNeverTakenForAPreparedOne) {
    const VerifiedSources inputs = verify(files);
    prepare_content(recipe, inputs, output_root);
    const fs::path directory = prepared_directory();
    // The index is gone while the manifest and state remain, as in a directory that was only
    // partly written.
    fs::remove(directory / "content.vlp");
    const std::string prepare_message = message_of<VornakError>([&] { prepare_content(recipe, inputs, output_root); });
    // Preparing and loading word the refusal differently, "existing" against "prepared", which
    // tells a reader of the message which call met the directory.
    EXPECT_EQ(prepare_message.rfind("existing Vornak output is incomplete: ", 0), 0u) << prepare_message;
    const std::string load_message = message_of<VornakError>([&] { load_prepared_content(directory, {}); });
    EXPECT_EQ(load_message.rfind("prepared Vornak output is incomplete: ", 0), 0u) << load_message;
}

TEST_F(PreparedContent, LoadingRechecksTheDirectory) {
    const VerifiedSources inputs = verify(files);
    prepare_content(recipe, inputs, output_root);
    const fs::path directory = prepared_directory();
    // Intact copies of both files, from which every case below starts.
    const json index = load(directory / "content.vlp");
    const json state = load(directory / "vornak-state.json");

    // Asks for two of the three inputs, in an order that is not alphabetical.
    const PreparedVornakContent loaded = load_prepared_content(directory, {"romfs", "code"});
    EXPECT_EQ(loaded.directory, directory);
    EXPECT_EQ(loaded.index, index);
    std::vector<std::string> kinds;
    for (const auto& [kind, input] : loaded.inputs) {
        kinds.push_back(kind);
    }
    // The result is keyed by kind and comes back sorted. The exheader is absent because it was not
    // requested.
    EXPECT_EQ(kinds, (std::vector<std::string>{"code", "romfs"}));
    // The index stores this path relative to the directory; loading turns it back into a full
    // path.
    EXPECT_EQ(loaded.inputs.at("romfs").path, files.romfs);
    EXPECT_EQ(loaded.inputs.at("romfs").sha256, inputs.romfs.sha256);

    // The cases follow the layers of the check: formats and flags, agreement between state and
    // index, required metadata, the manifest's location, its size and digest, and then the inputs.
    // Types count as well as values: the number 1 is no substitute for true, nor the text "16384"
    // for a size. The list of required inputs is filled just for the cases about inputs.
    const struct {
        const char* name;
        std::function<void(json& index, json& state)> change;
        std::vector<std::string> required;
        std::string message;
    } cases[] = {
        {"other index format", [](json& i, json&) { i["format"] = "velmora_content_index_v2"; }, {},
         "prepared Vornak output has an unsupported format"},
        {"private flag as the number 1", [](json& i, json&) { i["private_local_artifact"] = 1; }, {},
         "prepared Vornak output has an unsupported format"},
        {"no redistributable flag", [](json& i, json&) { i.erase("redistributable"); }, {},
         "prepared Vornak output has an unsupported format"},
        {"other state format", [](json&, json& s) { s["format"] = "velmora_vornak_state_v2"; }, {},
         "prepared Vornak output has an unsupported format"},
        {"state of another key", [](json&, json& s) { s["content_key"] = std::string(64, '0'); }, {},
         "Vornak state does not match its prepared content"},
        {"content not ready", [](json&, json& s) { s["content"]["status"] = "preparing"; }, {},
         "Vornak state does not match its prepared content"},
        {"process not an object", [](json&, json& s) { s["process"] = "ready"; }, {},
         "Vornak state does not match its prepared content"},
        {"no process manifest record", [](json& i, json&) { i.erase("process_manifest"); }, {},
         "content.vlp is missing process or input metadata"},
        {"inputs a list", [](json& i, json&) { i["inputs"] = json::array(); }, {},
         "content.vlp is missing process or input metadata"},
        {"manifest path escaping", [](json& i, json&) { i["process_manifest"]["path"] = "../other/process-manifest.json"; },
         {}, "content.vlp process manifest escapes its prepared directory"},
        {"manifest path of another file", [](json& i, json&) { i["process_manifest"]["path"] = "content.vlp"; }, {},
         "content.vlp process manifest escapes its prepared directory"},
        {"manifest of another size", [](json& i, json&) { i["process_manifest"]["bytes"] = 1; }, {},
         "process manifest changed after content preparation"},
        {"manifest of another digest", [](json& i, json&) { i["process_manifest"]["sha256"] = std::string(64, '0'); },
         {}, "process manifest changed after content preparation"},
        {"no romfs descriptor", [](json& i, json&) { i["inputs"].erase("romfs"); }, {"code", "romfs"},
         "content.vlp is missing romfs input metadata"},
        {"code of another size", [](json& i, json&) { i["inputs"]["code"]["bytes"] = 1; }, {"code"},
         "code input changed after content preparation"},
        {"code size as text", [](json& i, json&) { i["inputs"]["code"]["bytes"] = "16384"; }, {"code"},
         "code input changed after content preparation"},
    };
    for (const auto& c : cases) {
        json changed_index = index;
        json changed_state = state;
        c.change(changed_index, changed_state);
        // Both files are written even if a case changes one, which undoes what the case before
        // left in the other.
        atomic_write_json(directory / "content.vlp", changed_index);
        atomic_write_json(directory / "vornak-state.json", changed_state);
        EXPECT_EQ(message_of<VornakError>([&] { load_prepared_content(directory, c.required); }), c.message) << c.name;
    }

    // Legacy directories name their manifest by its absolute path; an
    // upper-case digest still matches.
    json legacy = index;
    legacy["process_manifest"]["path"] = (directory / "process-manifest.json").string();
    std::string upper = legacy["process_manifest"]["sha256"];
    // Changes the letters a to f and leaves the digits alone, so the digest keeps its value in
    // another spelling.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
    legacy["process_manifest"]["sha256"] = upper;
    atomic_write_json(directory / "content.vlp", legacy);
    atomic_write_json(directory / "vornak-state.json", state);
    EXPECT_NO_THROW(load_prepared_content(directory, {"code"}));

    fs::remove(directory / "process-manifest.json");
    const std::string message = message_of<VornakError>([&] { load_prepared_content(directory, {}); });
    // A manifest that cannot be read is reported apart from one that was read and has changed.
    EXPECT_EQ(message.rfind("cannot verify process manifest: ", 0), 0u) << message;
    EXPECT_EQ(message_of<VornakError>([&] { load_prepared_content(root / "absent", {}); }),
              "prepared directory is invalid: " + (root / "absent").string());
}

TEST_F(PreparedContent, AChangedInputFailsOnlyTheLoadsThatNeedIt) {
    prepare_content(recipe, verify(files), output_root);
    const fs::path directory = prepared_directory();
    std::string romfs = read_file(files.romfs);
    // Flips one bit and keeps the length, so the size still matches and the digest alone gives the
    // change away.
    romfs[100] = static_cast<char>(romfs[100] ^ 0x01);
    write_file(files.romfs, romfs);

    // The changed romfs is not among the required inputs, so it does not get in the way. With an
    // empty list, as in the next line, no input is required at all.
    EXPECT_NO_THROW(load_prepared_content(directory, {"code", "exheader"}));
    EXPECT_NO_THROW(load_prepared_content(directory, {}));
    EXPECT_EQ(message_of<VornakError>([&] { load_prepared_content(directory, {"code", "romfs"}); }),
              "romfs input changed after content preparation");

    fs::remove(files.exheader);
    const std::string message = message_of<VornakError>([&] { load_prepared_content(directory, {"exheader"}); });
    // A missing input gives a different message from a changed one, and it names the kind that
    // could not be checked.
    EXPECT_EQ(message.rfind("cannot verify prepared exheader input: ", 0), 0u) << message;
}

TEST_F(PreparedContent, DigestsTakenWhileWritingSpareHashingOnlyWhileTheInputsAreUnchanged) {
    prepare_content(recipe, verify(files), output_root);
    const fs::path directory = prepared_directory();
    const std::map<std::string, fs::path> paths = {
        {"code", files.code}, {"exheader", files.exheader}, {"romfs", files.romfs}};
    // Taken while the file is intact; the planted cache below uses it as a digest that has gone
    // stale.
    const std::string romfs_digest = sha256_file(files.romfs);

    HashCache known(root / "known-cache.json");
    for (const auto& [kind, path] : paths) {
        // Stores each digest with the file's present stamp. The stamp ties the digest to the
        // file's size and time, so a later change can be noticed.
        known.remember(path, sha256_file(path), file_stamp(path));
    }
    const PreparedVornakContent loaded = load_prepared_content(directory, {"code", "exheader", "romfs"}, &known);
    EXPECT_EQ(loaded.inputs.at("romfs").sha256, romfs_digest);

    // The load compares the digest its writer took, without reading the file.
    HashCache told(root / "told-cache.json");
    // A deliberately wrong digest with a correct stamp. If the load hashed the file it would
    // succeed, so the failure shows that the remembered digest was used.
    told.remember(files.romfs, std::string(64, 'c'), file_stamp(files.romfs));
    EXPECT_EQ(message_of<VornakError>([&] { load_prepared_content(directory, {"romfs"}, &told); }),
              "romfs input changed after content preparation");

    // A changed input is hashed again despite the digest remembered for it.
    std::string romfs = read_file(files.romfs);
    romfs[100] = static_cast<char>(romfs[100] ^ 0x01);
    // Saved before the write, so it can be moved forward now and put back exactly later.
    const auto time = fs::last_write_time(files.romfs);
    write_file(files.romfs, romfs);
    // The length has not changed, so the time has to differ. One second is added explicitly,
    // because two writes close together might otherwise get the same time.
    fs::last_write_time(files.romfs, time + std::chrono::seconds(1));
    EXPECT_EQ(message_of<VornakError>([&] { load_prepared_content(directory, {"romfs"}, &known); }),
              "romfs input changed after content preparation");

    // Changed with its time put back, it still matches the stamp stored in a
    // cache file; a cache loaded from the file vouches for nothing.
    fs::last_write_time(files.romfs, time);
    // Builds a cache file by hand, keyed by the canonical path. Size and time match the changed
    // file, but the digest is that of the earlier bytes, so the load would succeed if it relied on
    // this entry.
    atomic_write_json(root / "planted-cache.json",
                      {{"format", "velmora_vornak_hash_cache_v1"},
                       {"entries",
                        {{fs::canonical(files.romfs).string(),
                          {{"bytes", file_stamp(files.romfs).bytes},
                           {"mtime_ns", file_stamp(files.romfs).mtime_ns},
                           {"sha256", romfs_digest}}}}}});
    const HashCache planted(root / "planted-cache.json");
    EXPECT_EQ(message_of<VornakError>([&] { load_prepared_content(directory, {"romfs"}, &planted); }),
              "romfs input changed after content preparation");
}

TEST_F(PreparedContent, ActivatesOnlyATitleWithAReadyModule) {
    prepare_content(recipe, verify(files), output_root);
    const fs::path directory = prepared_directory();
    const fs::path record = data / "active-title.json";
    // Preparation alone leaves the module as not_built, which is not enough for activation.
    EXPECT_EQ(message_of<VornakError>([&] { activate_prepared_title(directory, record); }),
              "only a title with a verified private module can be active");
    // The refusal must come before the record is written.
    EXPECT_FALSE(fs::exists(record));

    const std::string module_sha256(64, '7');
    mark_module_ready(directory, module_sha256);
    const ordered_json result = activate_prepared_title(directory, record);
    // The result lists its own two fields, status and active_title, ahead of the six that are also
    // stored in the record.
    EXPECT_EQ(keys_of(result), (std::vector<std::string>{"status", "active_title", "format", "directory",
                                                         "directory_scope", "recipe", "content_key",
                                                         "module_sha256"}));
    EXPECT_EQ(result["status"], "active");
    EXPECT_EQ(result["active_title"], record.string());
    // Relative to the data root, which holds the record, so no upward steps are needed.
    const std::string relative = "titles/demo-1.0/" + directory.filename().string();
    EXPECT_EQ(result["directory"], relative);
    EXPECT_EQ(result["directory_scope"], "relative");
    // Compares the complete object, so a further field in the record would fail here. The content
    // key is the name of the prepared directory, and the module digest is copied from the state.
    EXPECT_EQ(load(record), (json{{"format", "velmora_active_title_v1"},
                                  {"directory", relative},
                                  {"directory_scope", "relative"},
                                  {"recipe", "demo-1.0"},
                                  {"content_key", directory.filename().string()},
                                  {"module_sha256", module_sha256}}));

    // A record outside the data root names the directory absolutely.
    const fs::path outside = root / "profile" / "active-title.json";
    const ordered_json external = activate_prepared_title(directory, outside);
    EXPECT_EQ(external["directory"], directory.string());
    EXPECT_EQ(external["directory_scope"], "external");
    // An absolute reference resolves to itself, whichever base directory is given.
    EXPECT_EQ(resolve_reference(load(record)["directory"].get<std::string>(), data), directory);
}

}  // namespace
}  // namespace vornak::content
