// Backwards-LZSS encoder for ExeFS code, the inverse of decompress_exefs_code.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vornak::testing {

// The compressed form of code, or nothing when compression would not make it
// smaller (real tools then store the code raw and clear the ExHeader flag).
// Code longer than the 24-bit encoded size keeps an uncompressed prefix.
std::optional<std::vector<std::uint8_t>> compress_exefs_code(std::span<const std::uint8_t> code);

}  // namespace vornak::testing
