/*
 * Runs the stages of a title build, which pass their results on through the state file in the
 * prepared directory and not through memory. The IR stage starts the translation record; the three
 * backend stages refuse to run until checked_structural_program has matched that record with the
 * disk, so the IR stage has to come first. Each stage loads the prepared content anew, does its
 * work, and only then writes a changed copy of the state, so a stage that throws earlier leaves
 * the recorded state as it was.
 */
#include "content/build_orchestration.h"

#include <string_view>

#include "foundation/build_progress.h"
#include "foundation/platform.h"

#include "content/prepared_content.h"
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/files.h"
#include "foundation/layout.h"
#include "foundation/paths.h"
#include "foundation/text.h"

namespace vornak::content {

namespace fs = std::filesystem;

namespace {

// The file name a recorded program must have, directly inside its recorded directory.
constexpr const char* PROGRAM_NAME = "aot_program.json";

// The stages below fetch these inputs by name with at(), so a stage that needs another input has
// to have it named here as well.
PreparedVornakContent load_with_code(const fs::path& directory) {
    return load_prepared_content(directory, {"code", "exheader"});
}

// A stage that records what is already recorded leaves the file as it was.
void write_state(const PreparedVornakContent& content, const json& state) {
    // The state passed in is the whole document, not a patch. Callers copy content.state and
    // change their own part, which keeps the entries of other stages.
    atomic_write_json_if_changed(content.directory / std::string(STATE_NAME), state);
}

aot::SourceImage source_image(const VerifiedInput& input) {
    return {input.path, input.bytes, input.sha256};
}

// A missing key and a value that is not a string both come back as an empty string, so callers can
// reject an absent, mistyped or wrong member with one comparison.
std::string text_member(const json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

ordered_json prepare_private_aot_ir(const AotIrStageRequest& request) {
    report_build_stage("structural IR");
    const PreparedVornakContent content = load_with_code(request.prepared_directory);
    // Presence, then type, then content: get<std::string>() on a missing or non-string value must
    // not be reached. The check precedes the preparation, so a bad recipe costs no work.
    const auto recipe = content.index.find("recipe");
    if (recipe == content.index.end() || !recipe->is_string() || recipe->get<std::string>().empty()) {
        throw VornakError("content.vlp recipe is invalid");
    }
    aot::IrRequest ir;
    ir.recipe = recipe->get<std::string>();
    ir.code = source_image(content.inputs.at("code"));
    ir.exheader = source_image(content.inputs.at("exheader"));
    ir.cache_root = request.cache_root;
    ir.frontend = request.frontend;
    ir.seed_program = request.seed_program;
    const aot::IrPreparation prepared = aot::prepare_whole_aot_ir(ir);

    // A new IR replaces the whole record: earlier backend records go with it.
    json state = content.state;
    // checked_structural_program reads status, backend, directory, program and program_sha256 back
    // from here. A key or value renamed on one side only would make every backend stage refuse the
    // record.
    state["translation"] = {
        {"status", "ir_ready"},
        {"backend", STRUCTURAL_IR_BACKEND},
        {"cache_key", prepared.cache_key},
        {"directory", prepared.directory.string()},
        {"program", prepared.program.string()},
        {"program_sha256", prepared.program_sha256},
        {"translator_identity_sha256", prepared.translator_identity_sha256},
        {"audit", prepared.audit},
    };
    write_state(content, state);
    return prepared.to_json();
}

// Goes from cheap to costly: first the record's own fields, then the location on disk, and last
// the hash of the program. The stage text goes into the messages and also picks one of them. The
// path returned is the resolved one, which callers hand to their backend.
fs::path checked_structural_program(const json& state, const std::string& stage) {
    const auto translation = state.find("translation");
    if (translation == state.end() || !translation->is_object() || text_member(*translation, "status") != "ir_ready") {
        throw VornakError("structural AOT IR must be prepared before " + stage);
    }
    if (text_member(*translation, "backend") != STRUCTURAL_IR_BACKEND) {
        throw VornakError("prepared structural AOT IR backend is unsupported");
    }
    // Compared with the literal that build_private_aot_fallback passes; the two must stay the
    // same, or a bad location gets the other message.
    const bool object_compilation = stage == "object compilation";
    const std::string changed = "prepared structural AOT IR changed before " + stage;
    // Both paths are expanded and resolved in the same way, because the parent comparison below
    // needs them in one form.
    const fs::path directory = resolve_path(expand_user(text_member(*translation, "directory")));
    const fs::path program = resolve_path(expand_user(text_member(*translation, "program")));
    std::error_code error;
    // With an error code these queries answer false instead of throwing, so an unreadable path
    // also ends as a VornakError. For the directory /c/ab, the program /c/ab/aot_program.json
    // passes, while /c/ab/x/aot_program.json fails because its parent is /c/ab/x.
    if (!fs::is_directory(directory, error) || !fs::is_regular_file(program, error) ||
        program.filename() != PROGRAM_NAME || program.parent_path() != directory) {
        throw VornakError(object_compilation ? "prepared structural AOT IR location is invalid" : changed);
    }
    // The recorded digest is lowered first, so a record in upper-case hex still matches.
    if (sha256_file(program) != ascii_lower(text_member(*translation, "program_sha256"))) {
        throw VornakError(changed);
    }
    return program;
}

ordered_json build_private_direct_aot(const DirectAotStageRequest& request) {
    report_build_stage("direct AOT");
    const PreparedVornakContent content = load_with_code(request.prepared_directory);
    const fs::path program = checked_structural_program(content.state, "direct AOT");

    const aot::WholeAotFrontend frontend = aot::load_default_frontend(request.distribution_root);
    aot::DirectAotRequest build;
    build.program_path = program;
    build.selection_path = frontend.selection;
    build.code_path = content.inputs.at("code").path;
    build.cache_root = request.cache_root;
    build.toolchain.llc = request.llc;
    build.toolchain.linker = request.linker;
    build.shard_count = request.shard_count;
    build.jobs = request.jobs;
    build.distribution_root = request.distribution_root.value_or(distribution_root());
    ordered_json result;
    // Only a ValueError gets the stage's prefix; other exceptions leave as they are. Either way
    // the state is not written.
    try {
        result = aot::build_direct_aot_plugin(build);
    } catch (const ValueError& failure) {
        throw VornakError(std::string("direct AOT compilation failed: ") + failure.what());
    }

    json state = content.state;
    // Indexing into translation relies on the check above having found it to be an object. Only
    // direct_aot is replaced; records of the other backends stay.
    state["translation"]["direct_aot"] = {
        {"status", "ready"},
        {"backend", result["backend"]},
        {"profile", result["profile"]},
        {"plugin", result["plugin"]},
        {"plugin_sha256", result["plugin_sha256"]},
        {"cache_key", result["cache_key"]},
        {"translator_identity_sha256", result["translator_identity_sha256"]},
        {"functions", result["functions"]},
        {"dispatch_entries", result["dispatch_entries"]},
    };
    write_state(content, state);
    return result;
}

ordered_json build_private_aot_fallback(const AotFallbackStageRequest& request) {
    report_build_stage("object compilation");
    const PreparedVornakContent content = load_with_code(request.prepared_directory);
    const fs::path program = checked_structural_program(content.state, "object compilation");
    const fs::path generated = resolve_path(expand_user(request.generated_directory));
    const fs::path repository = request.distribution_root.value_or(distribution_root());

    // A frontend given in the request wins, and the default one is then not loaded.
    const aot::WholeAotFrontend frontend = request.frontend ? *request.frontend : aot::load_default_frontend(repository);
    aot::AuditRequest audit_request;
    audit_request.product_manifest = frontend.product_manifest;
    audit_request.program = program;
    audit_request.code_path = content.inputs.at("code").path;
    audit_request.exheader_path = content.inputs.at("exheader").path;
    audit_request.selection_path = frontend.selection;
    audit_request.generated_manifest_path = generated / "whole_aot_cpp_manifest.json";
    audit_request.verify_generated_files = true;
    const aot::FrontendAudit audit = frontend.audit_product(audit_request);
    // The audit comes before the compiler, so rejected sources are neither compiled nor recorded.
    // Its errors are joined into one message: "a" and "b" become "a; b".
    if (!audit.ok) {
        std::string errors;
        for (const std::string& error : audit.errors) {
            errors += (errors.empty() ? "" : "; ") + error;
        }
        throw VornakError("generated-C++ fallback audit failed: " + errors);
    }

    const fs::path llvm_root = resolve_path(expand_user(request.llvm_root));
    aot::ObjectCacheRequest build;
    build.generated_directory = generated;
    build.repo_root = repository;
    build.nlohmann_include = request.nlohmann_include;
    build.cache_root = request.cache_root;
    build.toolchain.compiler = llvm_root / "bin" / "clang-cl.exe";
    build.toolchain.archiver = llvm_root / "bin" / "llvm-lib.exe";
    // Target and profile come from the same constant, so they cannot disagree.
    build.toolchain.target_triple = std::string(WINDOWS.target);
    build.toolchain.profile = std::string(WINDOWS.profile);
    build.jobs = request.jobs;
    build.runner = request.runner;
    const aot::ObjectCacheResult archive = aot::build_generated_cpp_archive(build);

    json state = content.state;
    // program_sha256 is hashed from the file again after the compilation, not copied from the
    // translation record.
    state["translation"]["native_object_archive"] = {
        {"status", "ready"},
        {"backend", archive.backend},
        {"archive", archive.archive.string()},
        {"archive_sha256", archive.archive_sha256},
        {"archive_cache_key", archive.archive_cache_key},
        {"toolchain_identity_sha256", archive.toolchain_identity_sha256},
        {"program_sha256", sha256_file(program)},
        {"audit", audit.summary},
    };
    write_state(content, state);
    ordered_json result = archive.to_json();
    result["audit"] = audit.summary;
    return result;
}

ordered_json build_private_whole_aot(const WholeAotStageRequest& request) {
    // The target and profile used below both come from this entry; the request's own text goes no
    // further than this lookup.
    const ReleasePlatform platform = for_target(request.target_triple);
    report_build_stage("whole-AOT plugin");
    const PreparedVornakContent content = load_with_code(request.prepared_directory);
    const fs::path program = checked_structural_program(content.state, "whole-AOT");

    const fs::path repository = request.distribution_root.value_or(distribution_root());
    const aot::WholeAotFrontend frontend = aot::load_default_frontend(repository);
    aot::WholeAotPluginRequest build;
    build.program_path = program;
    build.selection_path = frontend.selection;
    build.code_path = content.inputs.at("code").path;
    build.cache_root = request.cache_root;
    build.toolchain.compiler = request.compiler;
    build.toolchain.archiver = request.archiver;
    build.toolchain.support_library = request.support_library;
    build.toolchain.nlohmann_include = request.nlohmann_include;
    build.toolchain.target_triple = std::string(platform.target);
    build.toolchain.profile = std::string(platform.profile);
    build.toolchain.sysroot = request.sysroot;
    build.shard_count = request.shard_count;
    build.jobs = request.jobs;
    build.distribution_root = repository;
    build.runner = request.runner;
    ordered_json result;
    try {
        result = aot::build_whole_aot_plugin(build);
    } catch (const ValueError& failure) {
        throw VornakError(std::string("whole-AOT compilation failed: ") + failure.what());
    }

    json state = content.state;
    json record = {{"status", result["status"]}};
    // Only the keys listed here reach the state file. A new field in the backend's result is
    // returned to the caller but not recorded until it is named here.
    for (const char* key : {"backend", "profile", "plugin", "plugin_sha256", "cache_key", "translator_identity_sha256",
                            "functions", "shards", "objects_compiled", "objects_reused"}) {
        record[key] = result[key];
    }
    // Assigned as a whole, so nothing from an earlier plugin record lingers.
    state["translation"]["whole_aot_plugin"] = record;
    write_state(content, state);
    return result;
}

}  // namespace vornak::content
