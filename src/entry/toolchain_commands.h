// The verify-toolchain subcommand: the synthetic whole-ABI validation, run
// from the package's own toolchain unless told otherwise.
#pragma once

#include <filesystem>
#include <optional>

#include "entry/defaults.h"
#include "foundation/json.h"

namespace vornak::entry {

struct ToolchainOptions {
    std::filesystem::path compiler;
    std::filesystem::path archiver;
    std::filesystem::path support;
    std::filesystem::path include;
    std::optional<std::filesystem::path> sysroot;
    std::filesystem::path output;
};

// The package's toolchain: compiler, archiver and support library from its
// support directory, the default JSON include directory, on Windows the
// "sysroot" directory there when present, and the output directory
// "native-abi-probe" in the translation cache.
ToolchainOptions default_toolchain_options(const DefaultLocations& defaults);

// Runs the validation and gives its receipt.
ordered_json run_verify_toolchain(const ToolchainOptions& options);

}  // namespace vornak::entry
