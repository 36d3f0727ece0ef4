// Regional resource adaptation: turns a North American RomFS into one that
// the European title module can run on. The directories message/us and
// misc/us become eu, message/us/us.qm becomes eu.qm, the hash chains are
// rebuilt for the new names and the container's European English, French and
// Spanish slots receive the North American references. Every payload stays
// the user's own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/json.h"

namespace vornak::inputs {

inline constexpr std::string_view ALGORITHM = "kelvo_usa_resources_to_eur_v1";

// The result record of one adaptation.
struct RegionalAdaptation {
    std::uint64_t files = 0;       // file records in the RomFS
    std::uint32_t qm_records = 0;  // record count of the message container

    json to_json() const;
};

// Adapts a message container's header and record table (exactly
// 16 + 96 x count bytes) of a container of `container_size` bytes; the
// result has the same length.
std::string adapt_qm_table(std::string_view table, std::uint64_t container_size);

// Writes the adapted Level-3 image (without IVFC wrapper) of `source` to the
// new path `destination`, published atomically once complete.
RegionalAdaptation normalize_romfs(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace vornak::inputs
