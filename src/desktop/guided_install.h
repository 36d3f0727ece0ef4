// The guided road: a decrypted cartridge image or extracted folder becomes
// an installed, active precompiled title (never compiled here), and the
// installed title is checked and started.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/json.h"
#include "foundation/process.h"
#include "inputs/cartridge.h"

namespace vornak::desktop {

struct InstallRequest {
    std::filesystem::path rom;  // cartridge image or extracted-data folder
    std::optional<std::filesystem::path> data_root;
};

struct ActiveTitle {
    std::string recipe_id;
    std::filesystem::path directory;
    std::string module_sha256;
};

// Receives a stage key and a message.
using StageReporter = std::function<void(std::string_view stage, std::string_view message)>;

// The one recipe of the document that the extracted inputs belong to.
json match_extracted_recipe(const inputs::ExtractedTitleInputs& extracted,
                            const std::optional<std::filesystem::path>& recipe_document = std::nullopt);

// data under the activation root.
std::filesystem::path default_gui_data_root();
// The platform's game runtime in the package directory, resolved.
std::filesystem::path runtime_path();

// The active title of a record (default: active-title.json in the GUI data
// root), or none when it is missing, broken or not ready.
std::optional<ActiveTitle> load_active_title(const std::optional<std::filesystem::path>& record = std::nullopt);

// Installs the request's title and gives the installation result.
ordered_json install_private_title(const InstallRequest& request, const StageReporter& report = {});

// Checks the installed title and starts the game without waiting for it.
Process launch_runtime(const std::optional<std::filesystem::path>& data_root = std::nullopt);

}  // namespace vornak::desktop
