// A launch: the title run from its launch profile, its result written to
// the profile's --output report.
#pragma once

#include <string>

namespace velmora {

// Runs the title; gives the process exit status (0 when the title ended
// through svcExitProcess). Throws std::runtime_error for a launch that
// cannot start.
int launch_title(const std::string& profile_path, const std::string& runtime_directory);

}  // namespace velmora
