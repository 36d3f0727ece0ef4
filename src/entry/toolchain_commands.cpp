/*
 * Builds a set of tool paths from the package's default locations, and copies such a set into the
 * request for the ABI validation. Keeping the two steps apart lets a caller replace single paths
 * in between.
 */
#include "entry/toolchain_commands.h"

#include "aot/abi_validation.h"
#include "foundation/paths.h"

namespace vornak::entry {

ToolchainOptions default_toolchain_options(const DefaultLocations& defaults) {
    ToolchainOptions options;
    options.compiler = defaults.support_path(defaults.platform.compiler);
    options.archiver = defaults.support_path(defaults.platform.archiver);
    options.support = defaults.support_path(defaults.platform.support_library);
    options.include = defaults.include_path;
    // The sysroot stays unset on other platforms and when the directory is absent, so the options
    // never name a default sysroot that was not found.
    if (const std::filesystem::path sysroot = defaults.support_path("sysroot");
        is_windows(defaults.platform) && path_exists(sysroot)) {
        options.sysroot = sysroot;
    }
    options.output = defaults.translation_cache_root / "native-abi-probe";
    return options;
}

ordered_json run_verify_toolchain(const ToolchainOptions& options) {
    aot::AbiValidationRequest request;
    request.compiler = options.compiler;
    request.archiver = options.archiver;
    request.support_library = options.support;
    request.nlohmann_include = options.include;
    request.sysroot = options.sysroot;
    request.output = options.output;
    return aot::validate(request);
}

}  // namespace vornak::entry
