// What the renderer jobs (shader and device pipeline preparation) share:
// catalogued files checked under the package, and the name of the stage
// directories that never outlive their step.
#pragma once

#include <filesystem>
#include <string>

#include "foundation/json.h"

namespace vornak::assets {

// A catalogued file, checked; its digest is the one the check confirmed.
struct Artifact {
    std::filesystem::path path;
    std::string sha256;
};

// Checks a catalog file record under the package. A record that is not an
// object is refused with the caller's contract message (ValueError).
Artifact checked_artifact(const std::filesystem::path& package, const json& record, const char* unsupported_message);

// The prefix of the directory in which one tool run writes its files; the
// directory is a ScopedDirectory of the receipts or seed directory.
inline constexpr const char* STAGE_PREFIX = ".preparing-";

}  // namespace vornak::assets
