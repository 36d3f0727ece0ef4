// Writes CTXB textures: one "tex " chunk holding one texture, so the file is
// a 72-byte header (magic "ctxb"; width, height, pixel format and data type as
// four u16 at offset 44) followed by the texture payload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vornak::testing {

inline constexpr std::size_t CTXB_HEADER_SIZE = 72;

struct CtxbTexture {
    std::uint16_t width = 8;
    std::uint16_t height = 8;
    std::uint16_t pixel_format = 0x6752;  // RGBA
    std::uint16_t data_type = 0x1401;     // unsigned byte
    std::string name = "texture";         // at most 16 bytes
};

std::string build_ctxb(const CtxbTexture& texture, std::string_view payload);

}  // namespace vornak::testing
