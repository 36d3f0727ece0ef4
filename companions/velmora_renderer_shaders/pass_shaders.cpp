/*
 * Holds the GLSL text of two vertex and fragment pairs and hands it out as one constant table. The
 * sources are plain string constants, so nothing is built or freed at run time. compile_module
 * reads this text, and its SHA-256 goes into both the module and the cache file name, so even a
 * changed space gives a new cache entry.
 */
#include "pass_shaders.h"

#include <array>

namespace velmora::renderer {

namespace {

// The two screens are drawn as textured quads into the window (present), and
// the overlay (frame counter, notices) is blended over them (overlay).
constexpr std::string_view PRESENT_VERTEX = R"(#version 450
layout(location = 0) out vec2 screen_uv;
layout(push_constant) uniform Placement { vec4 rect; } placement;
void main() {
    vec2 corner = vec2(float(gl_VertexIndex & 1), float(gl_VertexIndex >> 1));
    screen_uv = corner;
    gl_Position = vec4(placement.rect.xy + corner * placement.rect.zw, 0.0, 1.0);
}
)";

constexpr std::string_view PRESENT_FRAGMENT = R"(#version 450
layout(set = 0, binding = 0) uniform sampler2D screen;
layout(location = 0) in vec2 screen_uv;
layout(location = 0) out vec4 colour;
void main() {
    colour = vec4(texture(screen, screen_uv).rgb, 1.0);
}
)";

// The scale maps positions to clip space: with a scale of 2/1280, x = 0 lands on -1 and x = 1280
// on +1.
constexpr std::string_view OVERLAY_VERTEX = R"(#version 450
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 uv;
layout(location = 2) in vec4 tint;
layout(location = 0) out vec2 glyph_uv;
layout(location = 1) out vec4 glyph_tint;
layout(push_constant) uniform Viewport { vec2 scale; } viewport;
void main() {
    glyph_uv = uv;
    glyph_tint = tint;
    gl_Position = vec4(position * viewport.scale - 1.0, 0.0, 1.0);
}
)";

// Coverage scales alpha alone and leaves the colour unmultiplied, so the blend has to weight the
// colour by source alpha.
constexpr std::string_view OVERLAY_FRAGMENT = R"(#version 450
layout(set = 0, binding = 0) uniform sampler2D glyphs;
layout(location = 0) in vec2 glyph_uv;
layout(location = 1) in vec4 glyph_tint;
layout(location = 0) out vec4 colour;
void main() {
    float coverage = texture(glyphs, glyph_uv).r;
    colour = vec4(glyph_tint.rgb, glyph_tint.a * coverage);
}
)";

// The name is what a CompileError shows before the line number.
constexpr std::array<PassShader, 4> SHADERS = {{
    {"present.vert", ShaderStage::vertex, PRESENT_VERTEX},
    {"present.frag", ShaderStage::fragment, PRESENT_FRAGMENT},
    {"overlay.vert", ShaderStage::vertex, OVERLAY_VERTEX},
    {"overlay.frag", ShaderStage::fragment, OVERLAY_FRAGMENT},
}};

}  // namespace

std::span<const PassShader> pass_shaders() { return SHADERS; }

}  // namespace velmora::renderer
