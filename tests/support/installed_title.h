// An installation with one published, active title, made through the real
// preparation, packaging, publication and activation, and the same
// installation aged into the form older Vornak versions wrote: every stored
// path absolute.
#pragma once

#include <filesystem>

namespace vornak::testing {

struct InstalledTitle {
    std::filesystem::path installation;  // holds Velmora and Velmora.launch.json
    std::filesystem::path data;          // installation/data
    std::filesystem::path title;         // the prepared title directory
};

// Installs a title whose inputs are written into inputs_directory, with the
// given plugin. The installation must already hold the runtime Velmora.
InstalledTitle install_test_title(const std::filesystem::path& installation,
                                  const std::filesystem::path& inputs_directory,
                                  const std::filesystem::path& plugin);

// Rewrites the content index, process manifest, state, launch profile and
// active-title record with absolute paths and without scopes or path mode.
void make_legacy(const InstalledTitle& installed);

}  // namespace vornak::testing
