// The IR and direct AOT stages over the prepared demo title: what they record
// in the state file, the IR check before a backend runs, and the wrapping of
// backend refusals.
#include "content/build_orchestration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "content/prepared_content.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "support/demo_title_preparation.h"
#include "aot/generated_fixture.h"
#include "support/refusal.h"
#include "support/failure_message.h"
#include "support/temporary_directory.h"

namespace vornak::content {
namespace {

namespace fs = std::filesystem;
using testing::message_of;
using testing::read_file;
using testing::TemporaryDirectory;
using testing::write_file;

// Gives each test its own temporary tree with a prepared title in it. The stages communicate
// through vornak-state.json in the title directory: the IR stage records the program there, and a
// backend stage reads that record before it starts. A test that wants a backend to run must
// therefore call prepare_ir first.
class BuildOrchestration : public ::testing::Test {
protected:
    // The directory member is empty until this has run, so a derived fixture that overrides SetUp
    // has to call this one before it uses any stage.
    void SetUp() override { directory = testing::prepare_demo_title(data); }

    // Loads a new frontend on each call but keeps the same cache root, which is why a second call
    // in one test reports "reused" instead of "prepared".
    ordered_json prepare_ir() {
        return prepare_private_aot_ir({directory, cache / "structural-ir", std::nullopt,
                                       aot::load_default_frontend(testing::demo_distribution())});
    }

    // Builds the request without running anything. Zero shards is passed on purpose by one test,
    // to get a refusal out of the backend itself.
    DirectAotStageRequest direct(int shards = 4) const {
        const fs::path support = fs::path(VORNAK_PACKAGE_DIR) / "vornak";
        return {directory, support / "llc.exe", support / "lld-link.exe", cache / "direct-aot", shards, 4,
                testing::demo_distribution()};
    }

    // Reads the file again on each call, so an assertion sees what the last stage wrote. A json
    // value kept from an earlier call goes stale once another stage has run.
    json state() const { return load_json_object(directory / "vornak-state.json"); }
    // Returns the raw text for before-and-after comparisons. Unlike parsed JSON, it also shows a
    // change in spacing or key order.
    std::string state_text() const { return read_file(directory / "vornak-state.json"); }

    // The paths below are built from one another, and members are initialised in declaration
    // order, so root must stay ahead of data, and data ahead of cache.
    TemporaryDirectory root;
    fs::path data = root / "data";
    fs::path cache = data / "translator-cache";
    fs::path directory;
};

TEST_F(BuildOrchestration, RecordsThePreparedIrThenThePluginAndANewIrDropsThePlugin) {
    const ordered_json prepared = prepare_ir();
    // An ordered_json iterates in insertion order, so comparing this list pins the order of the
    // reported fields as well as their names.
    std::vector<std::string> keys;
    for (const auto& item : prepared.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "cache_key", "directory", "program", "program_sha256",
                                              "translator_identity_sha256", "audit"}));
    EXPECT_EQ(prepared["status"], "prepared");
    const fs::path program = prepared["program"].get<std::string>();
    // The cache key names the directory of the program: the path is the cache root, then the key,
    // then aot_program.json.
    EXPECT_EQ(program, cache / "structural-ir" / prepared["cache_key"].get<std::string>() / "aot_program.json");
    EXPECT_EQ(prepared["audit"]["product"], "kelvo_demo_title");
    // Compares the whole object, so an extra field fails as surely as a missing one. The digest is
    // computed again from the file on disk, and the audit goes through dump and parse to turn the
    // ordered value into a plain json one.
    EXPECT_EQ(state()["translation"],
              (json{{"status", "ir_ready"},
                    {"backend", "whole_aot_structural_ir_v1"},
                    {"cache_key", prepared["cache_key"]},
                    {"directory", prepared["directory"]},
                    {"program", program.string()},
                    {"program_sha256", sha256_file(program)},
                    {"translator_identity_sha256", prepared["translator_identity_sha256"]},
                    {"audit", json::parse(prepared["audit"].dump())}}));
    EXPECT_EQ(state()["module"]["status"], "not_built") << "the rest of the state stays";

    const ordered_json built = build_private_direct_aot(direct());
    EXPECT_EQ(built["status"], "built");
    EXPECT_EQ(built["functions"], 47);
    EXPECT_TRUE(fs::is_regular_file(built["plugin"].get<std::string>()));
    // The plugin record sits inside the translation object beside the IR fields. Anything that
    // replaces the translation object as a whole therefore loses the plugin record too.
    EXPECT_EQ(state()["translation"]["direct_aot"],
              (json{{"status", "ready"},
                    {"backend", "llvm_direct_aot_plugin"},
                    {"profile", "x86_64-windows-llvm-direct-aot-v1"},
                    {"plugin", built["plugin"]},
                    {"plugin_sha256", sha256_file(built["plugin"].get<std::string>())},
                    {"cache_key", built["cache_key"]},
                    {"translator_identity_sha256", built["translator_identity_sha256"]},
                    {"functions", 47},
                    {"dispatch_entries", built["dispatch_entries"]}}));
    // An equal request finds the first result in the cache, so the status changes from "built" to
    // "reused".
    EXPECT_EQ(build_private_direct_aot(direct())["status"], "reused");

    // A cache hit still rewrites the translation record. The IR is unchanged here, yet direct_aot
    // disappears, and the direct stage has to run again before the state names a plugin.
    EXPECT_EQ(prepare_ir()["status"], "reused");
    EXPECT_FALSE(state()["translation"].contains("direct_aot"));
    EXPECT_EQ(state()["translation"]["status"], "ir_ready");
}

TEST_F(BuildOrchestration, ABackendStageNeedsTheRecordedIrUnchanged) {
    const std::string fresh = state_text();
    // SetUp prepares the title but not its IR, so the record that the stage looks for does not
    // exist yet.
    EXPECT_EQ(message_of<VornakError>([&] { build_private_direct_aot(direct()); }),
              "structural AOT IR must be prepared before direct AOT");
    EXPECT_EQ(state_text(), fresh) << "a failing stage does not write the state";

    const ordered_json prepared = prepare_ir();
    const fs::path program = prepared["program"].get<std::string>();
    std::string text = read_file(program);
    // Flipping the lowest bit of the middle byte, for example '0' (0x30) to '1' (0x31), keeps the
    // file size the same. Only a comparison of contents, here through the recorded digest, can
    // notice it.
    text[text.size() / 2] ^= 0x01;
    write_file(program, text);
    // Taken after prepare_ir, because that call has already changed the state; comparing with the
    // text saved at the start would fail for the wrong reason.
    const std::string recorded = state_text();
    EXPECT_EQ(message_of<VornakError>([&] { build_private_direct_aot(direct()); }),
              "prepared structural AOT IR changed before direct AOT");
    EXPECT_EQ(state_text(), recorded);
    // Calls the check directly with the state document. The stage name given here ends the
    // message, so each caller's refusal says which stage was stopped.
    EXPECT_EQ(message_of<VornakError>([&] { checked_structural_program(state(), "whole-AOT"); }),
              "prepared structural AOT IR changed before whole-AOT");
    EXPECT_EQ(message_of<VornakError>([&] { checked_structural_program(state(), "object compilation"); }),
              "prepared structural AOT IR changed before object compilation");
}

TEST_F(BuildOrchestration, TheIrCheckRefusesOtherRecords) {
    const ordered_json prepared = prepare_ir();
    const json good = state();
    struct Case {
        // Receives only the translation object by reference and may replace it entirely, as the
        // row that turns it into an array does.
        std::function<void(json& translation)> change;
        const char* stage;
        const char* expected;
    };
    // The row that moves the directory up one level appears twice because the stage decides the
    // answer. The program then no longer lies directly in the recorded directory: object
    // compilation reports an invalid location, while direct AOT reports changed IR.
    const Case cases[] = {
        {[](json& t) { t["status"] = "prepared"; }, "direct AOT", "structural AOT IR must be prepared before direct AOT"},
        {[](json& t) { t = json::array(); }, "whole-AOT", "structural AOT IR must be prepared before whole-AOT"},
        {[](json& t) { t["backend"] = "whole_aot_structural_ir_v2"; }, "direct AOT",
         "prepared structural AOT IR backend is unsupported"},
        {[](json& t) { t["program"] = (fs::path(t["directory"].get<std::string>()) / "inventory.csv").string(); },
         "object compilation", "prepared structural AOT IR location is invalid"},
        {[](json& t) { t["directory"] = fs::path(t["directory"].get<std::string>()).parent_path().string(); },
         "object compilation", "prepared structural AOT IR location is invalid"},
        {[](json& t) { t["directory"] = fs::path(t["directory"].get<std::string>()).parent_path().string(); },
         "direct AOT", "prepared structural AOT IR changed before direct AOT"},
        {[](json& t) { t["program_sha256"] = std::string(64, '0'); }, "direct AOT",
         "prepared structural AOT IR changed before direct AOT"},
    };
    for (const Case& item : cases) {
        // Each case starts from a new copy of the good state, so one alteration cannot cause the
        // refusal expected of the next.
        json changed = good;
        item.change(changed["translation"]);
        EXPECT_EQ(message_of<VornakError>([&] { checked_structural_program(changed, item.stage); }), item.expected);
    }
    // Upper-case digits of the recorded digest still match.
    json upper = good;
    // This is a copy of the JSON string, so the altered digest has to be assigned back below. Only
    // the letters a to f change; decimal digits have no case.
    std::string digest = upper["translation"]["program_sha256"];
    std::transform(digest.begin(), digest.end(), digest.begin(), ::toupper);
    upper["translation"]["program_sha256"] = digest;
    // On success the check returns the path of the recorded program, which is what a backend goes
    // on to compile.
    EXPECT_EQ(checked_structural_program(upper, "direct AOT"), fs::path(prepared["program"].get<std::string>()));
}

TEST_F(BuildOrchestration, WrapsBackendRefusalsAndRefusesAnEmptyRecipe) {
    prepare_ir();
    const std::string recorded = state_text();
    // The IR is prepared beforehand so that the refusal comes from the backend and not from the IR
    // check. The stage puts its own prefix before the backend's message and leaves the state file
    // as it was.
    EXPECT_EQ(message_of<VornakError>([&] { build_private_direct_aot(direct(0)); }),
              "direct AOT compilation failed: direct AOT shard count must be between 1 and 512");
    EXPECT_EQ(state_text(), recorded);

    json index = load_json_object(directory / "content.vlp");
    json state_document = state();
    // The recipe is emptied in both documents, so they still agree with each other and the refusal
    // is about the empty value, not about a difference between them.
    index["recipe"] = "";
    state_document["recipe"] = "";
    atomic_write_json(directory / "content.vlp", index);
    atomic_write_json(directory / "vornak-state.json", state_document);
    EXPECT_EQ(message_of<VornakError>([&] { prepare_ir(); }), "content.vlp recipe is invalid");
}


// The generated-C++ fallback with a translator whose audit is scripted and a
// command runner that writes what clang-cl and llvm-lib would.
class FallbackStage : public BuildOrchestration {
protected:
    // The base SetUp must come first, since prepare_ir needs the title directory it fills in. The
    // program path is kept to compare with what the audit receives.
    void SetUp() override {
        BuildOrchestration::SetUp();
        program = prepare_ir()["program"].get<std::string>();
        fs::create_directories(generated);
        testing::write_generated_directory(generated, testing::freestanding_units(), 2);
        // The tools are plain text files at the paths derived from llvm_root. They need not be
        // executable, because the runner in the request starts no process.
        write_file(root / "llvm" / "bin" / "clang-cl.exe", "clang-cl");
        write_file(root / "llvm" / "bin" / "llvm-lib.exe", "llvm-lib");
        write_file(root / "json" / "nlohmann" / "json.hpp", "// json");
    }

    // Takes a real frontend and replaces only its audit step, which records what it was given and
    // returns the scripted result.
    AotFallbackStageRequest request(aot::FrontendAudit audit) {
        aot::WholeAotFrontend frontend = aot::load_default_frontend(testing::demo_distribution());
        // The audit result is captured by value because the parameter ends with this call. Both
        // callbacks also capture the fixture, so the returned request must not outlive it.
        frontend.audit_product = [this, audit](const aot::AuditRequest& given) {
            audits.push_back(given);
            return audit;
        };
        AotFallbackStageRequest request;
        request.prepared_directory = directory;
        request.generated_directory = generated;
        request.llvm_root = root / "llvm";
        request.nlohmann_include = root / "json";
        request.cache_root = cache / "native-objects";
        request.jobs = 2;
        request.distribution_root = testing::demo_distribution();
        request.frontend = frontend;
        request.runner = [this](const std::vector<std::string>& command, const fs::path&) {
            // With two jobs the runner may be entered from more than one thread. The lock keeps
            // the command list intact and makes each command's file writes run one at a time.
            const std::lock_guard<std::mutex> lock(mutex);
            commands.push_back(command);
            for (const std::string& argument : command) {
                // Strips the three characters of "/Fo" to get the output path, so "/Foa.obj"
                // writes a.obj. The text includes the last argument, so commands that end
                // differently leave different objects.
                if (argument.starts_with("/Fo")) write_file(argument.substr(3), "object of " + command.back());
                if (argument.starts_with("/out:")) write_file(argument.substr(5), "archive");
            }
            return aot::CommandResult{0, "", ""};
        };
        return request;
    }

    fs::path program;
    fs::path generated = root / "generated";
    std::vector<aot::AuditRequest> audits;
    std::vector<std::vector<std::string>> commands;
    std::mutex mutex;
};

TEST_F(FallbackStage, AuditsTheGeneratedSourcesThenRecordsTheirArchive) {
    const json summary = {{"product", "kelvo_demo_title"}, {"generated_files", 4}};
    // The scripted result is a pass flag, a summary and a list of problems. The list is empty
    // here, and the summary has to come back unchanged in both the report and the state.
    const ordered_json built = build_private_aot_fallback(request({true, summary, {}}));

    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0].program, program);
    EXPECT_EQ(audits[0].generated_manifest_path, generated / "whole_aot_cpp_manifest.json");
    EXPECT_TRUE(audits[0].verify_generated_files);
    // Loads the title separately to learn where its code and exheader lie, so the audit's input
    // paths are checked against the prepared content and not against the stage's own report.
    const PreparedVornakContent prepared = load_prepared_content(directory, {"code", "exheader"});
    EXPECT_EQ(audits[0].code_path, prepared.inputs.at("code").path);
    EXPECT_EQ(audits[0].exheader_path, prepared.inputs.at("exheader").path);

    EXPECT_EQ(built["status"], "built");
    EXPECT_EQ(built["objects_compiled"], 3);
    EXPECT_EQ(built["audit"], ordered_json::parse(summary.dump()));
    // Three compilations and one archive step. Compilations may be recorded in any order, but the
    // archive needs all their objects and so comes last; that is why the librarian is expected at
    // index 3.
    ASSERT_EQ(commands.size(), 4u);
    EXPECT_EQ(commands[0][0], (root / "llvm" / "bin" / "clang-cl.exe").string());
    EXPECT_EQ(commands[0][1], "--target=x86_64-pc-windows-msvc");
    EXPECT_EQ(commands[3][0], (root / "llvm" / "bin" / "llvm-lib.exe").string());

    const fs::path archive = built["archive"].get<std::string>();
    EXPECT_EQ(archive.extension(), ".lib");
    // The archive has its own record within translation, tied to the IR by the program digest.
    EXPECT_EQ(state()["translation"]["native_object_archive"],
              (json{{"status", "ready"},
                    {"backend", "generated_cpp_thinlto_fallback"},
                    {"archive", archive.string()},
                    {"archive_sha256", sha256_file(archive)},
                    {"archive_cache_key", built["archive_cache_key"]},
                    {"toolchain_identity_sha256", built["toolchain_identity_sha256"]},
                    {"program_sha256", sha256_file(program)},
                    {"audit", summary}}));
    EXPECT_EQ(state()["translation"]["status"], "ir_ready") << "the IR record stays";
}

TEST_F(FallbackStage, AFailedAuditCompilesNothingAndRecordsNothing) {
    const std::string before = state_text();
    // The problems are joined with "; " into one message. The empty command list shows that the
    // audit is finished before any compiler would be started.
    EXPECT_EQ(message_of<VornakError>([&] {
                  build_private_aot_fallback(request({false, json::object(), {"first problem", "second problem"}}));
              }),
              "generated-C++ fallback audit failed: first problem; second problem");
    EXPECT_TRUE(commands.empty());
    EXPECT_EQ(state_text(), before);
}

TEST_F(BuildOrchestration, WholeAotStageChecksTheTargetFirstThenTheIr) {
    WholeAotStageRequest request;
    // Two faults at once: the directory does not exist and the triple is unsupported. The refusal
    // names the triple, so the target is checked before the title is read.
    request.prepared_directory = root / "no-such-title";
    request.cache_root = cache / "whole-aot-v2";
    request.target_triple = "armv6k-nintendo-3ds";
    request.distribution_root = testing::demo_distribution();
    EXPECT_EQ(testing::refusal([&] { build_private_whole_aot(request); }),
              "Unsupported release target: armv6k-nintendo-3ds");

    request.prepared_directory = directory;
    // With a supported triple and a real title, the missing IR record is the next thing to stop
    // the stage.
    request.target_triple = "x86_64-unknown-linux-gnu";
    const std::string fresh = state_text();
    EXPECT_EQ(message_of<VornakError>([&] { build_private_whole_aot(request); }),
              "structural AOT IR must be prepared before whole-AOT");

    prepare_ir();
    const std::string recorded = state_text();
    // The IR is now in place, so a shard count of zero reaches the backend. Only the prefix is
    // compared, which leaves the wording of the backend's own message open.
    request.shard_count = 0;
    const std::string wrapped = message_of<VornakError>([&] { build_private_whole_aot(request); });
    EXPECT_TRUE(wrapped.starts_with("whole-AOT compilation failed: ")) << wrapped;
    EXPECT_EQ(state_text(), recorded);
}

}  // namespace
}  // namespace vornak::content
