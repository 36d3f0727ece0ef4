// The tool version reported by doctor and recorded in state files and module
// containers.
#pragma once

namespace vornak {

inline constexpr const char* TOOL_VERSION = "0.5.0";

}  // namespace vornak
