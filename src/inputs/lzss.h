// Backwards LZSS, the compression of ExeFS code in cartridge images.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vornak::inputs {

// Largest decoded code accepted; checked before anything is allocated.
inline constexpr std::uint64_t MAX_DECOMPRESSED_CODE_SIZE = 536870912;

// The output size of compressed code of `length` bytes whose last 8 bytes are
// `footer` (ignored when shorter), after the checks that decoding makes before it allocates: lets a
// reader refuse a section before reading it. Refuses with CtrRomError.
std::uint64_t decompressed_code_size(std::uint64_t length, std::span<const std::uint8_t, 8> footer);

// Decodes compressed ExeFS code. Malformed input is refused with CtrRomError;
// nothing is ever read or written outside the input and output buffers.
std::vector<std::uint8_t> decompress_exefs_code(std::span<const std::uint8_t> compressed);

}  // namespace vornak::inputs
