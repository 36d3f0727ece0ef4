// The renderer's own pass shaders: the fixed set every title draws with,
// whatever its game shaders are.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace velmora::renderer {

enum class ShaderStage : std::uint32_t { vertex = 0, fragment = 1 };

struct PassShader {
    std::string_view name;
    ShaderStage stage;
    std::string_view source;
};

std::span<const PassShader> pass_shaders();

}  // namespace velmora::renderer
