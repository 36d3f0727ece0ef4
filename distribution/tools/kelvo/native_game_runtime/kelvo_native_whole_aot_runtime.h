// The whole-AOT support library's run-time services, linked into every
// title plugin: the protected run behind the program record's `run`.
#pragma once

#include "kelvo_aot_architectural_state.h"
#include "kelvo_native_a32_memory.h"

extern "C" {

// Runs `run_loop` (the generated kelvo_whole_aot_run) on `state`. A memory
// fault at a host address inside the state's reserved guest range ends the
// run with KELVO_EXIT_GUEST_FAULT, exit_address the guest address, and then
// calls callbacks->guest_fault when set. Faults anywhere else go to the
// handler that was installed before. Registers are those translated code
// last wrote back to the state (it keeps them in locals between calls,
// returns and branches between functions); FPSCR holds the flags raised up
// to the fault. A fault is final for the title.
void kelvo_whole_aot_run_protected(KelvoA32State* state, void (*run_loop)(KelvoA32State*));

}  // extern "C"
