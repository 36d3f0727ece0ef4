#include "content/build_orchestration.h"

#include <string_view>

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

constexpr const char* PROGRAM_NAME = "aot_program.json";

PreparedVornakContent load_with_code(const fs::path& directory) {
    return load_prepared_content(directory, {"code", "exheader"});
}

void write_state(const PreparedVornakContent& content, const json& state) {
    atomic_write_json(content.directory / std::string(STATE_NAME), state);
}

aot::SourceImage source_image(const VerifiedInput& input) {
    return {input.path, input.bytes, input.sha256};
}

std::string text_member(const json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

ordered_json prepare_private_aot_ir(const AotIrStageRequest& request) {
    const PreparedVornakContent content = load_with_code(request.prepared_directory);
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

fs::path checked_structural_program(const json& state, const std::string& stage) {
    const auto translation = state.find("translation");
    if (translation == state.end() || !translation->is_object() || text_member(*translation, "status") != "ir_ready") {
        throw VornakError("structural AOT IR must be prepared before " + stage);
    }
    if (text_member(*translation, "backend") != STRUCTURAL_IR_BACKEND) {
        throw VornakError("prepared structural AOT IR backend is unsupported");
    }
    const bool object_compilation = stage == "object compilation";
    const std::string changed = "prepared structural AOT IR changed before " + stage;
    const fs::path directory = resolve_path(expand_user(text_member(*translation, "directory")));
    const fs::path program = resolve_path(expand_user(text_member(*translation, "program")));
    std::error_code error;
    if (!fs::is_directory(directory, error) || !fs::is_regular_file(program, error) ||
        program.filename() != PROGRAM_NAME || program.parent_path() != directory) {
        throw VornakError(object_compilation ? "prepared structural AOT IR location is invalid" : changed);
    }
    if (sha256_file(program) != ascii_lower(text_member(*translation, "program_sha256"))) {
        throw VornakError(changed);
    }
    return program;
}

ordered_json build_private_direct_aot(const DirectAotStageRequest& request) {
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
    try {
        result = aot::build_direct_aot_plugin(build);
    } catch (const ValueError& failure) {
        throw VornakError(std::string("direct AOT compilation failed: ") + failure.what());
    }

    json state = content.state;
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

}  // namespace vornak::content
