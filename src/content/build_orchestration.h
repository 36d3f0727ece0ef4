// Private title builds, stage by stage, over a prepared title directory:
// the structural IR is prepared first and recorded in the state file's
// translation record; each backend stage then checks that the recorded IR is
// still the one on disk, runs its backend and records the outcome.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "aot/direct_backend.h"
#include "aot/structural_ir.h"
#include "foundation/json.h"

namespace vornak::content {

inline constexpr const char* STRUCTURAL_IR_BACKEND = "whole_aot_structural_ir_v1";

struct AotIrStageRequest {
    std::filesystem::path prepared_directory;
    std::filesystem::path cache_root;
    std::optional<std::filesystem::path> seed_program;
    // The distribution's translator when absent.
    std::optional<aot::WholeAotFrontend> frontend;
};

// Prepares the structural IR and records it as the title's translation.
// Gives the preparation's result unchanged.
ordered_json prepare_private_aot_ir(const AotIrStageRequest& request);

struct DirectAotStageRequest {
    std::filesystem::path prepared_directory;
    std::filesystem::path llc;
    std::filesystem::path linker;
    std::filesystem::path cache_root;
    int shard_count = aot::DEFAULT_DIRECT_SHARDS;
    int jobs = aot::DEFAULT_DIRECT_JOBS;
    // The distribution that holds the translator and the backend identity;
    // the running program's when absent.
    std::optional<std::filesystem::path> distribution_root;
};

// Compiles the recorded structural IR with the direct backend and records
// the plugin as translation.direct_aot. Gives the backend's result unchanged.
ordered_json build_private_direct_aot(const DirectAotStageRequest& request);

// The recorded structural program of a loaded title's state, checked against
// the disk before a backend stage ("object compilation", "direct AOT" or
// "whole-AOT").
std::filesystem::path checked_structural_program(const json& state, const std::string& stage);

}  // namespace vornak::content
