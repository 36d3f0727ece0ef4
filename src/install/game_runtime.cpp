/*
 * Starts the game runtime as a child process, either for a captured query with a time limit or for
 * a launch without one.
 */
#include "install/game_runtime.h"

#include "foundation/paths.h"
#include "foundation/text.h"

namespace vornak::install {

namespace fs = std::filesystem;

CompletedProcess run_runtime_query(const fs::path& runtime, const std::vector<std::string>& arguments,
                                            double timeout_seconds) {
    std::vector<std::string> command{runtime.string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ProcessOptions options;
    options.working_directory = runtime.parent_path();
    options.text = true;
    return run_native(command, true, timeout_seconds, std::move(options));
}

std::string output_tail(std::string_view text) {
    return last_characters(text, OUTPUT_TAIL_CHARACTERS);
}

std::int64_t launch_runtime(const fs::path& runtime, const fs::path& profile, const fs::path& activation_root) {
    ProcessOptions options;
    // The child starts in activation_root, where a relative profile path would name a different
    // file, so the profile is resolved before it is passed on.
    options.working_directory = activation_root;
    return run_native({runtime.string(), "--launch-profile", resolve_path(profile).string()}, false,
                               std::nullopt, std::move(options))
        .exit_status;
}

}  // namespace vornak::install
