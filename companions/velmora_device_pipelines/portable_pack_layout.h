// The portable shader pack (.kvps) as the renderer lays it out, little-endian.
// Header, 24 bytes:
//
//   0   8   magic "KVPSAOT" and a zero byte
//   8   u32 pack version, 1
//   12  u32 descriptor schema version, 1 (the descriptor below)
//   16  u32 module count, above zero
//   20  u32 reserved, 0
//
// then one 56-byte descriptor per module:
//
//   0   24  module name: 1 to 24 of A-Z a-z 0-9 . _ -, zero-padded
//   24  u32 stage: 0 vertex, 1 fragment
//   28  u32 offset of the module's data from the start of the pack
//   32  u32 size of the module's data, above zero
//   36  u32 reserved, 0
//   40  16  the first 16 bytes of the SHA-256 of the module's data
//
// and the modules' data after the descriptors. Header only: the package
// builder writes packs with it, the pipeline helper reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::renderer::pack_layout {

inline constexpr std::string_view MAGIC{"KVPSAOT\0", 8};
inline constexpr std::uint32_t VERSION = 1;
inline constexpr std::uint32_t SCHEMA = 1;
inline constexpr std::size_t HEADER_BYTES = 24;
inline constexpr std::size_t DESCRIPTOR_BYTES = 56;
inline constexpr std::size_t NAME_BYTES = 24;
inline constexpr std::size_t DIGEST_PREFIX_BYTES = 16;
inline constexpr std::uint64_t MAX_PACK_BYTES = 536870912;

inline constexpr std::uint32_t STAGE_VERTEX = 0;
inline constexpr std::uint32_t STAGE_FRAGMENT = 1;

}  // namespace velmora::renderer::pack_layout
