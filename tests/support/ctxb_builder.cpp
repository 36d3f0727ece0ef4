#include "support/ctxb_builder.h"

#include <stdexcept>

namespace vornak::testing {

namespace {

void put16(std::string& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<char>(value & 0xFF);
    bytes[at + 1] = static_cast<char>(value >> 8);
}

void put32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
    }
}

}  // namespace

std::string build_ctxb(const CtxbTexture& texture, std::string_view payload) {
    if (texture.name.size() > 16) {
        throw std::invalid_argument("a CTXB texture name holds at most 16 bytes");
    }
    std::string bytes(CTXB_HEADER_SIZE, '\0');
    const auto total = static_cast<std::uint32_t>(CTXB_HEADER_SIZE + payload.size());
    // File header: magic, file size, chunk count, reserved, chunk offset, data offset.
    bytes.replace(0, 4, "ctxb");
    put32(bytes, 4, total);
    put32(bytes, 8, 1);
    put32(bytes, 16, 0x18);
    put32(bytes, 20, static_cast<std::uint32_t>(CTXB_HEADER_SIZE));
    // "tex " chunk: magic, chunk size, texture count, then the texture entry.
    bytes.replace(24, 4, "tex ");
    put32(bytes, 28, total - 0x18);
    put32(bytes, 32, 1);
    put32(bytes, 36, static_cast<std::uint32_t>(payload.size()));
    put16(bytes, 44, texture.width);
    put16(bytes, 46, texture.height);
    put16(bytes, 48, texture.pixel_format);
    put16(bytes, 50, texture.data_type);
    put32(bytes, 52, 0);  // payload offset from the data offset
    bytes.replace(56, texture.name.size(), texture.name);
    bytes.append(payload);
    return bytes;
}

}  // namespace vornak::testing
