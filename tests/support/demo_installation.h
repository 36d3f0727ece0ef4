// The demo title installed into a throwaway copy of the staged package the
// way Vornak publishes a title: its inputs extracted from the demo cartridge
// and prepared, the package's demo plugin published with a launch profile,
// and played by the game runtime as play mode starts it.
#pragma once

#include <filesystem>

#include "foundation/json.h"
#include "support/demo_title_runs.h"
#include "support/package_copy.h"

namespace vornak::testing {

class DemoInstallation {
public:
    explicit DemoInstallation(const std::filesystem::path& staged_package);

    const std::filesystem::path& root() const { return package_.root(); }
    std::filesystem::path data() const { return root() / "data"; }
    const std::filesystem::path& prepared_directory() const { return directory_; }
    const std::filesystem::path& launch_profile() const { return profile_; }
    const std::filesystem::path& romfs() const { return romfs_; }

    // Gives the title other run-time inputs: the configuration memory and
    // shared page values and the thread argument of its process manifest.
    void set_inputs(const DemoInputs& inputs) const;

    // Launches the runtime with the profile; gives its exit status and
    // leaves the report in data()/runtime-state.json.
    int play() const;
    json report() const;

private:
    PackageCopy package_;
    std::filesystem::path directory_, profile_, romfs_;
};

}  // namespace vornak::testing
