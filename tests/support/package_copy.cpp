/*
 * Copies a staged package tree to a private root_ and launches the executable found in that copy.
 */
#include "support/package_copy.h"

namespace vornak::testing {

namespace fs = std::filesystem;

PackageCopy::PackageCopy(const fs::path& staged, const std::optional<fs::path>& kept) {
    if (kept) {
        root_ = fs::absolute(*kept) / "package";
        // Makes just the parent; the recursive copy below creates root_ itself.
        fs::create_directories(root_.parent_path());
    } else {
        root_ = directory_.emplace() / "package";
    }
    fs::copy(staged, root_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

ProcessResult PackageCopy::run(const std::vector<std::string>& arguments, const ProcessOptions& options) const {
    return run_process(executable(), arguments, options);
}

}  // namespace vornak::testing
