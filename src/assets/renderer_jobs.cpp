#include "assets/renderer_jobs.h"

#include <random>
#include <string_view>
#include <system_error>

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

StageDirectory::StageDirectory(const fs::path& parent) {
    std::random_device random;
    constexpr std::string_view ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = ".preparing-";
        for (int i = 0; i < 12; ++i) {
            name += ALPHABET[random() % ALPHABET.size()];
        }
        // Created exclusively: an existing name is never shared.
        if (fs::create_directory(parent / name)) {
            path_ = parent / name;
            return;
        }
    }
    throw std::system_error(std::make_error_code(std::errc::file_exists),
                            "cannot create a stage directory in " + parent.string());
}

StageDirectory::~StageDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

}  // namespace vornak::assets
