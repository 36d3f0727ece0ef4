// A compiled pass shader module (.spvc): the shader's source reduced to a
// token stream over a string table, bound to the exact source text and
// sealed by a digest, so that a cache entry can be checked without
// compiling again. Little-endian layout:
//
//   offset  width  field
//   0       4      magic "VRSM"
//   4       u32    module format version, 1
//   8       u32    stage: 0 vertex, 1 fragment
//   12      u32    token count
//   16      u32    string table bytes
//   20      u32    reserved, 0
//   24      32     SHA-256 of the source text
//   56      4 × n  tokens, each kind << 24 | value:
//                    kind 1, an identifier or keyword; kind 2, a number:
//                    value is the index of its text in the string table;
//                    kind 3, an operator or punctuator: value is its index
//                    in the compiler's operator list
//   ...            string table: each distinct identifier and number once, in
//                  order of first use, each followed by a zero byte
//   end - 32  32   SHA-256 of every byte before it
//
// Comments and white space do not survive compilation; the same source
// always gives the same bytes.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "pass_shaders.h"

namespace velmora::renderer {

inline constexpr std::uint32_t MODULE_FORMAT_VERSION = 1;
// The largest module a cache may hold: a bigger file is no module of ours.
inline constexpr std::uintmax_t MODULE_MAX_BYTES = 16 * 1024 * 1024;

// A source the compiler cannot read: "{name}:{line}: {problem}".
class CompileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string compile_module(const PassShader& shader);

// Whether the bytes are a sound module compiled from exactly this shader.
bool valid_module(std::string_view bytes, const PassShader& shader);

// The module's file name in the cache's spirv-v2 directory:
// {first 8 bytes of the source's SHA-256}_{format version << 8 | stage}.spvc,
// both in lower-case hexadecimal.
std::string module_file_name(const PassShader& shader);

}  // namespace velmora::renderer
