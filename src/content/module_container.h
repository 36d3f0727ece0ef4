// The native module container (.vlm): a native game-module image, and
// optionally the title's ahead-of-time image, bound to one revision, target,
// runtime ABI, set of host services and physical-memory mapping.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.h"

namespace vornak::content {

inline constexpr std::string_view MAGIC = "VELMORA1";
inline constexpr std::uint16_t FORMAT_MAJOR = 1;
inline constexpr std::uint16_t FORMAT_MINOR = 1;
inline constexpr std::uint16_t HEADER_SIZE = 64;
inline constexpr std::uint16_t SECTION_ENTRY_SIZE = 64;
inline constexpr std::uint64_t SECTION_ALIGNMENT = 16;
inline constexpr std::uint32_t RUNTIME_ABI_V1 = 1;
inline constexpr std::size_t MAXIMUM_PHYSICAL_MEMORY_REGIONS = 64;
inline constexpr std::uint32_t SECTION_METADATA_JSON = 1;
inline constexpr std::uint32_t SECTION_NATIVE_IMAGE = 2;
inline constexpr std::uint32_t SECTION_TITLE_AOT_IMAGE = 3;
inline constexpr std::uint32_t SECTION_REQUIRED = 0x1;
inline constexpr std::uint32_t SECTION_EXECUTABLE = 0x2;

// Host service identifiers: four ASCII characters, little-endian.
inline constexpr std::int64_t PICA_SERVICE_V1 = 0x41434950;
inline constexpr std::int64_t AUDIO_SERVICE_V1 = 0x49445541;
inline constexpr std::int64_t INPUT_SERVICE_V1 = 0x33444948;
inline constexpr std::int64_t FILESYSTEM_SERVICE_V1 = 0x53595346;

inline constexpr std::array<std::string_view, 6> SUPPORTED_TARGET_TRIPLES = {
    "x86_64-apple-darwin",      "aarch64-apple-darwin",      "x86_64-pc-windows-msvc",
    "aarch64-pc-windows-msvc",  "x86_64-unknown-linux-gnu",  "aarch64-unknown-linux-gnu",
};

struct VlmRequest {
    std::filesystem::path native_image;
    std::optional<std::filesystem::path> title_aot_image;
    std::string recipe;
    std::string target_triple;
    std::string source_identity;      // SHA-256, either case
    std::string translator_identity;  // SHA-256, either case
    std::vector<std::int64_t> required_services;
    // A list of [physical base, guest base, byte count] triples.
    json physical_memory_regions = json::array();
    std::int64_t runtime_abi = RUNTIME_ABI_V1;
};

struct VlmContainer {
    std::string bytes;
    json metadata;
};

// Checks the request and gives the container's bytes and metadata; writes
// nothing. Every refusal is a ValueError; file failures pass on.
VlmContainer build_vlm(const VlmRequest& request);

}  // namespace vornak::content
