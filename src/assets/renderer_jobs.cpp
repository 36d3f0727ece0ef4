/*
 * Refuses a record that is not an object, leaves the file check to checked_file, and then pairs
 * the path with the record's own digest.
 */
#include "assets/renderer_jobs.h"

#include "foundation/errors.h"
#include "foundation/files.h"

namespace vornak::assets {

namespace fs = std::filesystem;

Artifact checked_artifact(const fs::path& package, const json& record, const char* unsupported_message) {
    if (!record.is_object()) {
        throw ValueError(unsupported_message);
    }
    fs::path path = checked_file(package, record);
    return {std::move(path), record.at("sha256").get<std::string>()};
}

}  // namespace vornak::assets
