// Kelvo whole-AOT optimisation model: how the generator asks the C++
// compiler to treat each generated function. Its source file enters the
// generation key of the whole-AOT plugin cache, so changing a threshold here
// regenerates (and recompiles) every title.
//
// Large generated functions are where the optimiser's time grows faster than
// linearly (register allocation and the scheduler over thousands of labels),
// so they are compiled for size or not optimised at all; everything else gets
// the build's own level (-O2).
#pragma once

#include <cstdint>
#include <string>

namespace kelvo::whole_aot_optimization_ir {

enum class Level { Default, Size, None };

// The level of a guest function of `instructions` instructions in `blocks`
// blocks.
Level function_level(std::uint32_t instructions, std::uint32_t blocks);

// The name recorded in the generator's result ("default", "size", "none").
const char* level_name(Level level);

// The attributes written before the generated function's definition.
std::string function_attributes(Level level);

}  // namespace kelvo::whole_aot_optimization_ir
