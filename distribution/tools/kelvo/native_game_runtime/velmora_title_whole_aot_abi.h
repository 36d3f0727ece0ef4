// The whole-AOT title plugin ABI, version 2: what a title plugin built from
// generated C++ gives the game runtime through velmora_title_whole_aot_query.
//
// The runtime asks for the version it speaks; a plugin answers only its own
// version and gives null for every other, so a runtime and a plugin of
// different ABIs never run each other's code.
#pragma once

#include <cstdint>

#include "kelvo_aot_architectural_state.h"

#define VELMORA_TITLE_WHOLE_AOT_ABI 2u

extern "C" {

// One translated guest function and the guest address of its entry.
struct VelmoraWholeAotEntryPoint {
    std::uint32_t address;
    KelvoA32Function function;
};

// The program record of a title plugin.
struct VelmoraTitleWholeAotProgram {
    std::uint32_t abi_version;           // VELMORA_TITLE_WHOLE_AOT_ABI
    std::uint32_t state_layout_version;  // KELVO_A32_STATE_LAYOUT_VERSION the plugin was built against
    std::uint32_t state_size;            // sizeof(KelvoA32State)
    std::uint32_t entry_count;           // translated functions, at least one
    const VelmoraWholeAotEntryPoint* entries;  // ascending by address
    // The translated function whose entry is `address`, or null.
    KelvoA32Function (*lookup)(std::uint32_t address);
    // Runs the function at r[15] once (it may continue through tail calls).
    void (*dispatch)(KelvoA32State* state);
    // Runs from r[15] until exit_kind is set. An access outside mapped guest
    // memory (state->memory must come from kelvo_guest_memory_reserve) stops
    // the run with KELVO_EXIT_GUEST_FAULT and the guest address in
    // exit_address instead of ending the host process.
    void (*run)(KelvoA32State* state);
};

typedef const VelmoraTitleWholeAotProgram* (*VelmoraTitleWholeAotQuery)(std::uint32_t abi_version);

}  // extern "C"
