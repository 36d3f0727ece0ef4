#include "support/package_copy.h"

namespace vornak::testing {

namespace fs = std::filesystem;

PackageCopy::PackageCopy(const fs::path& staged) : root_(directory_ / "package") {
    fs::copy(staged, root_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

ProcessResult PackageCopy::run(const std::vector<std::string>& arguments, const ProcessOptions& options) const {
    return run_process(executable(), arguments, options);
}

}  // namespace vornak::testing
