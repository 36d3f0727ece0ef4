// Backwards LZSS, the compression of ExeFS code in cartridge images.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vornak::inputs {

// Largest decoded code accepted; checked before anything is allocated.
inline constexpr std::uint64_t MAX_DECOMPRESSED_CODE_SIZE = 536870912;

// Decodes compressed ExeFS code. Malformed input is refused with CtrRomError;
// nothing is ever read or written outside the input and output buffers.
std::vector<std::uint8_t> decompress_exefs_code(std::span<const std::uint8_t> compressed);

}  // namespace vornak::inputs
