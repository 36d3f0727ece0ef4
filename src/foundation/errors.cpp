#include "foundation/errors.h"

#include <filesystem>
#include <system_error>

#include "foundation/paths.h"

namespace vornak {

namespace fs = std::filesystem;

std::string failure_message(const std::exception& failure) {
    if (const auto* file_failure = dynamic_cast<const fs::filesystem_error*>(&failure)) {
        // The system_error part holds "{what}: {OS message}"; the library's
        // own what() adds a prefix and bracketed paths.
        std::string message = file_failure->std::system_error::what();
        if (!file_failure->path1().empty()) {
            message += ": " + path_text(file_failure->path1());
        }
        if (!file_failure->path2().empty()) {
            message += ", " + path_text(file_failure->path2());
        }
        return message;
    }
    return failure.what();
}

}  // namespace vornak
