// A throwaway copy of the staged package, so that end-to-end tests run the
// real executable from an installation of their own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/process_runner.h"
#include "support/temporary_directory.h"

namespace vornak::testing {

class PackageCopy {
public:
    // Copies the package staged by the build (VORNAK_PACKAGE_DIR) into a
    // throwaway directory, or into `kept`/package, which then stays.
    explicit PackageCopy(const std::filesystem::path& staged,
                         const std::optional<std::filesystem::path>& kept = std::nullopt);

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path executable() const { return root_ / "VelmoraVornak"; }

    // Runs the copied Vornak with the arguments.
    ProcessResult run(const std::vector<std::string>& arguments, const ProcessOptions& options = {}) const;

private:
    std::optional<TemporaryDirectory> directory_;
    std::filesystem::path root_;
};

}  // namespace vornak::testing
