// Private title builds, stage by stage, over a prepared title directory:
// the structural IR is prepared first and recorded in the state file's
// translation record; each backend stage then checks that the recorded IR is
// still the one on disk, runs its backend and records the outcome.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "aot/direct_backend.h"
#include "aot/object_cache.h"
#include "aot/structural_ir.h"
#include "aot/whole_aot_plugin.h"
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

struct AotFallbackStageRequest {
    std::filesystem::path prepared_directory;
    std::filesystem::path generated_directory;
    std::filesystem::path llvm_root;  // holds bin/clang-cl.exe and bin/llvm-lib.exe
    std::filesystem::path nlohmann_include;
    std::filesystem::path cache_root;
    int jobs = aot::DEFAULT_OBJECT_JOBS;
    // The distribution that holds the translator and the runtime headers;
    // the running program's when absent.
    std::optional<std::filesystem::path> distribution_root;
    // The distribution's translator when absent.
    std::optional<aot::WholeAotFrontend> frontend;
    aot::CommandRunner runner = aot::run_build_command;
};

// Audits the generated C++ directory against the recorded structural IR,
// compiles it through the object cache for the Windows target and records
// the archive as translation.native_object_archive. Gives the object cache's
// result with the audit summary added as "audit".
ordered_json build_private_aot_fallback(const AotFallbackStageRequest& request);

struct WholeAotStageRequest {
    std::filesystem::path prepared_directory;
    std::filesystem::path compiler;
    std::filesystem::path archiver;
    std::filesystem::path support_library;
    std::filesystem::path nlohmann_include;
    std::filesystem::path cache_root;
    int shard_count = aot::DEFAULT_WHOLE_AOT_SHARDS;
    int jobs = aot::DEFAULT_WHOLE_AOT_JOBS;
    std::optional<std::filesystem::path> sysroot;
    std::string target_triple = "x86_64-pc-windows-msvc";
    // The distribution that holds the translator and the plugin wrapper; the
    // running program's when absent.
    std::optional<std::filesystem::path> distribution_root;
    aot::CommandRunner runner = aot::run_build_command;
};

// Builds the whole-AOT title plugin from the recorded structural IR and
// records it as translation.whole_aot_plugin. Gives the backend's result
// unchanged.
ordered_json build_private_whole_aot(const WholeAotStageRequest& request);

// The recorded structural program of a loaded title's state, checked against
// the disk before a backend stage ("object compilation", "direct AOT" or
// "whole-AOT").
std::filesystem::path checked_structural_program(const json& state, const std::string& stage);

}  // namespace vornak::content
