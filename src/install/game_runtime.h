// The game runtime's command-line interface: three query modes whose
// standard output is one JSON object, and the launch from a launch profile.
// The runtime is always started through the native process layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/native_process.h"

namespace vornak::install {

inline constexpr double PRODUCT_QUERY_TIMEOUT_SECONDS = 15;
inline constexpr double LANGUAGE_QUERY_TIMEOUT_SECONDS = 30;
// Failure reports quote this much of a query's output.
inline constexpr std::size_t OUTPUT_TAIL_CHARACTERS = 2000;

// Runs a query mode in the runtime's own directory with both streams
// captured as text; a run past the time-out is killed and fails.
CompletedProcess run_runtime_query(const std::filesystem::path& runtime,
                                            const std::vector<std::string>& arguments, double timeout_seconds);

// The last characters of a query's output, as failure reports quote it.
std::string output_tail(std::string_view text);

// Runs the game with a launch profile, in the activation root, and gives its
// exit status.
std::int64_t launch_runtime(const std::filesystem::path& runtime, const std::filesystem::path& profile,
                            const std::filesystem::path& activation_root);

}  // namespace vornak::install
