// What the renderer jobs (shader and device pipeline preparation) share:
// catalogued files checked under the package, and stage directories that
// never outlive their step.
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

// A ".preparing-{random}" directory created exclusively in the parent and
// removed with everything in it when the object goes.
class StageDirectory {
public:
    explicit StageDirectory(const std::filesystem::path& parent);
    ~StageDirectory();
    StageDirectory(const StageDirectory&) = delete;
    StageDirectory& operator=(const StageDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace vornak::assets
