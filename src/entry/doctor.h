// The doctor capability report.
#pragma once

#include <filesystem>

#include "entry/defaults.h"
#include "foundation/json.h"

namespace vornak::entry {

// The builder identity file whose presence tells that the distribution
// carries the whole-AOT plugin builder.
inline constexpr const char* WHOLE_AOT_BUILDER_FILE = "tools/velmora_release/whole_aot_plugin_backend";

// The report of bundled components; with inventory false it also runs the
// toolchain probe and fails with the probe's message.
ordered_json doctor_report(const std::filesystem::path& recipes, bool inventory, const DefaultLocations& defaults);

}  // namespace vornak::entry
