// The precompiled catalog that lets the guided road install the demo
// cartridge from a copy of the staged package: the package's own catalog
// when it ships one, otherwise one written over the package's real runtime,
// game module and demo plugin.
#pragma once

#include <filesystem>

namespace vornak::testing {

void ensure_demo_catalog(const std::filesystem::path& package_root);

}  // namespace vornak::testing
