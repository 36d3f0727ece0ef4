// Runs of VFP arithmetic that translated code may compute on the host
// without a test per operation: once every register the run reads before
// writing it lies in the group window (kelvo_a32::in_group_window), no
// operation of the run has a denormal, infinite or NaN operand or a tiny,
// infinite or NaN result, so the host raises and returns what the VFP does
// in every FPSCR mode.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "kelvo_pack/arm_decode.h"

namespace kelvo {

struct VfpGroup {
    std::size_t length = 0;   // instructions from the start of the run
    bool double_precision = false;
    std::vector<int> inputs;  // registers (in the group's precision) read before they are written
};

// The longest group at the start of `run` (straight-line instructions,
// no label between them); length 0 when it would hold fewer than two
// arithmetic operations.
VfpGroup vfp_group_at(std::span<const DecodedInstruction> run);

}  // namespace kelvo
