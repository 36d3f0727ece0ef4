// Prewarming the renderer's Vulkan pipeline cache on the local GPU through
// the renderer's catalogued helper, and the renderer cache directories. The
// helper does all GPU work; here we only place the cache, start the helper,
// hold it to its budgets and record a receipt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "assets/shader_preparation.h"
#include "foundation/host.h"
#include "foundation/json.h"

namespace vornak::assets {

inline constexpr std::string_view DEVICE_PREPARATION_FORMAT = "velmora_device_pipeline_preparation_v1";
inline constexpr std::string_view CACHE_FILENAME = "nri_pipeline_cache.bin";
// The stage key of the pipeline messages.
inline constexpr std::string_view PIPELINE_STAGE = "pipelines";

// How long the helper may run, and how long it may take to stop once asked.
struct DevicePreparationBudgets {
    double run_seconds = 600;
    double cancel_seconds = 10;
};

// The installation's own renderer cache: cache/renderer in the data root.
std::filesystem::path installation_cache_directory(const std::filesystem::path& data_root);

// The per-user renderer cache directory of the runtime, from the given
// environment and host system ("linux", "windows").
std::filesystem::path renderer_cache_directory();
std::filesystem::path renderer_cache_directory(const Environment& environment, std::string_view system);

// Copies the user's existing cache files into a destination that does not
// exist yet and gives how many were copied; never fails, only reports.
std::size_t adopt_existing_cache(const std::filesystem::path& destination,
                                 const std::optional<std::filesystem::path>& source, const StageReporter& report);

// Runs the title's device pipeline helper and gives the receipt written as
// shader-seeds/device-preparation/latest.json; nothing when the title record
// has no such contract. Contract, pack and catalogued file failures pass on;
// failures of the helper run are recorded in the receipt.
std::optional<json> prepare_device_pipelines(const std::filesystem::path& package_directory,
                                             const std::filesystem::path& data_root, const json& title_record,
                                             const std::optional<std::filesystem::path>& pack,
                                             const std::optional<std::filesystem::path>& cache_directory,
                                             const StageReporter& report,
                                             const std::function<bool()>& cancel_requested = {},
                                             const DevicePreparationBudgets& budgets = {});

}  // namespace vornak::assets
