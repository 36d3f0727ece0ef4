// The synthetic whole-ABI validation: builds a real whole-AOT plugin from a
// five-instruction program that holds nothing of any title, compiles the
// distribution's ABI probe against the runtime headers and the support
// library, runs it on the plugin and keeps a receipt of everything.
#pragma once

#include <filesystem>
#include <optional>

#include "aot/object_cache.h"
#include "foundation/json.h"
#include "foundation/platform.h"

namespace vornak::aot {

inline constexpr const char* ABI_PROBE_RECEIPT_FORMAT = "velmora_native_abi_probe_v1";
// A compile, link or probe run that takes longer fails the validation.
inline constexpr double ABI_STEP_TIMEOUT_SECONDS = 120.0;

struct AbiValidationRequest {
    std::filesystem::path compiler;
    std::filesystem::path archiver;
    std::filesystem::path support_library;
    std::filesystem::path nlohmann_include;
    std::optional<std::filesystem::path> sysroot;  // required on Windows, ignored on Linux
    std::filesystem::path output;
    // The distribution holding the probe source and the headers; the
    // running program's when empty.
    std::filesystem::path distribution_root;
    // The host's release platform; the running host's when absent.
    std::optional<ReleasePlatform> host;
    // Runs the plugin build's tools.
    CommandRunner build_runner = run_build_command;
    // Runs the compile, link and execute steps; when empty, each starts in
    // its own process group with a limit of ABI_STEP_TIMEOUT_SECONDS.
    CommandRunner step_runner;
};

// Writes synthetic.bin, program.json and selection.json into the directory.
void write_synthetic_program(const std::filesystem::path& directory);

// Runs the validation into the output directory and gives the receipt that
// it also writes there as receipt.json.
ordered_json validate(const AbiValidationRequest& request);

}  // namespace vornak::aot
