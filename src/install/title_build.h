// The command-line road's whole build of a prepared title: the structural IR
// when none is ready, the whole-AOT plugin, then packaging, publication and
// activation inside one activation transaction.
#pragma once

#include <filesystem>
#include <optional>

#include "content/build_orchestration.h"
#include "foundation/json.h"

namespace vornak::install {

struct TitleBuildRequest {
    // The whole-AOT stage; its cache root is the translation cache root,
    // below which structural-ir and whole-aot-v2 are used.
    content::WholeAotStageRequest whole_aot;
    std::filesystem::path native_image;
    std::filesystem::path active_title_state;
    std::filesystem::path runtime_plugin;
    std::filesystem::path launch_profile;
    std::filesystem::path data_root;
    std::optional<std::filesystem::path> seed_program;
};

// Gives status "ready", whole_aot, package (with active_title) and runtime.
// A failure inside the transaction restores the runtime plugin path, the
// launch profile, the active-title record, the state file and the two
// configuration files; the compiled plugin stays in its cache.
ordered_json build_private_title(const TitleBuildRequest& request);

}  // namespace vornak::install
