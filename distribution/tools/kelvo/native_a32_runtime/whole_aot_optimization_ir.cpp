/*
 * Chooses from a function's instruction and block counts how the C++ compiler should treat it, and
 * turns that level into a name and an attribute prefix. The prefixes end in a space so a
 * definition can follow directly.
 */
#include "whole_aot_optimization_ir.h"

namespace kelvo::whole_aot_optimization_ir {

// Sizes beyond which one generated function would dominate its shard's
// compile time at -O2.
constexpr std::uint32_t SIZE_INSTRUCTIONS = 4000;
constexpr std::uint32_t SIZE_BLOCKS = 600;
constexpr std::uint32_t NONE_INSTRUCTIONS = 30000;

Level function_level(std::uint32_t instructions, std::uint32_t blocks) {
    // Tested first because such counts also meet the Size test: 30000 instructions give None, 3999
    // in 600 blocks give Size.
    if (instructions >= NONE_INSTRUCTIONS) return Level::None;
    if (instructions >= SIZE_INSTRUCTIONS || blocks >= SIZE_BLOCKS) return Level::Size;
    return Level::Default;
}

const char* level_name(Level level) {
    switch (level) {
    case Level::Size: return "size";
    case Level::None: return "none";
    default: return "default";
    }
}

std::string function_attributes(Level level) {
    switch (level) {
    case Level::Size: return "__attribute__((minsize, cold)) ";
    case Level::None: return "__attribute__((optnone, noinline)) ";
    default: return "";
    }
}

}  // namespace kelvo::whole_aot_optimization_ir
