// GPU shader data prepared for an installed title from catalogued package
// files: the portable shader seed (a ready pack, or one compiled by a
// catalogued compiler, optionally from an imported transferable cache) and
// the renderer's pass-shader cache. Only shader modules are compiled, never
// title code; every helper is a catalogued, checked package file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "foundation/json.h"

namespace vornak::assets {

// Receives progress as a stage key and a message.
using StageReporter = std::function<void(std::string_view stage, std::string_view message)>;

// The stage key of every message reported here.
inline constexpr std::string_view SHADER_STAGE = "shaders";

inline constexpr std::string_view SHADER_PREPARATION_FORMAT = "velmora_shader_preparation_v1";
inline constexpr std::string_view RENDERER_COMPILER_FORMAT = "velmora_renderer_shader_compiler_v1";
inline constexpr std::string_view RENDERER_PREPARATION_FORMAT = "velmora_renderer_shader_preparation_v1";

inline constexpr double SHADER_TOOL_TIMEOUT_SECONDS = 600;
inline constexpr std::uint64_t PACK_HEADER_BYTES = 24;
inline constexpr std::uint64_t PACK_MODULE_MIN_BYTES = 56;
inline constexpr std::uint64_t PACK_MAX_BYTES = 536870912;
inline constexpr std::int64_t RENDERER_MAX_MODULES = 256;

// Checks a portable shader pack's header for the descriptor schema and gives
// its module count. Refuses with "Invalid portable shader pack size" or
// "Portable shader pack has incompatible header/schema" (ValueError).
std::uint32_t checked_pack_header(const std::filesystem::path& pack, std::int64_t schema);

// The key of a seed identity: the SHA-256 of its sorted, spaced, ASCII JSON.
std::string shader_seed_key(const json& identity);

// Prepares (or reuses) the title's portable shader seed under
// {data_root}/shader-seeds/{key} and gives the pack's path; nothing when the
// title record asks for no seed. Every failure passes on.
std::optional<std::filesystem::path> prepare_shader_seed(const std::filesystem::path& package,
                                                         const std::filesystem::path& data_root,
                                                         const json& title_record, const StageReporter& report);

// Fills the renderer cache directory with the catalogued renderer compiler
// and gives the receipt written as renderer-preparation/latest.json; nothing
// when there is nothing to prepare. The compiler's failures are recorded in
// the receipt; only a catalogued file failing its check passes on.
std::optional<json> prepare_renderer_shader_cache(const std::filesystem::path& package,
                                                  const std::filesystem::path& data_root, const json& title_record,
                                                  const std::filesystem::path& cache_directory,
                                                  const StageReporter& report);

}  // namespace vornak::assets
