// The guest's architectural state as translated A32 code sees it: the core
// register file, the APSR flags, GE and Q, the VFP register file and FPSCR,
// the base of the guest's 4 GiB address range and the callbacks through which
// translated code reaches the runtime (supervisor calls, the thread-local
// storage register, dispatch misses and guest faults).
//
// The layout is part of the title plugin ABI: KELVO_A32_STATE_LAYOUT_VERSION
// changes whenever a field moves. The struct is standard-layout and holds only
// fixed-size integers and pointers so a plugin wrapper can expose it as is.
#pragma once

#include <cstddef>
#include <cstdint>

#define KELVO_A32_STATE_LAYOUT_VERSION 1

extern "C" {

struct KelvoA32State;

// Every translated guest function has this signature, so tail calls between
// them (and through the dispatch table) can be [[clang::musttail]].
typedef void (*KelvoA32Function)(KelvoA32State* state);

// Why translated code stopped running and returned to its caller with
// `exit_kind` set. KELVO_EXIT_NONE means it is still running (a plain return
// from a translated function leaves the return target in r[15]).
enum KelvoA32ExitKind : std::uint32_t {
    KELVO_EXIT_NONE = 0,
    KELVO_EXIT_DISPATCH_MISS = 1,    // an indirect branch or return to an address with no translated function
    KELVO_EXIT_OUTSIDE_CLOSURE = 2,  // a direct branch or call whose target was not translated
    KELVO_EXIT_THUMB = 3,            // a branch into Thumb state
    KELVO_EXIT_UNDEFINED = 4,        // an instruction the translator does not execute
    KELVO_EXIT_GUEST_FAULT = 5,      // a memory access outside mapped guest memory
    KELVO_EXIT_REQUESTED = 6,        // a callback asked to stop (process exit)
};

struct KelvoA32Callbacks {
    // SVC #number. r0-r7 are the arguments and results; set exit_kind to stop.
    void (*svc)(KelvoA32State* state, std::uint32_t number);
    // MRC p15, 0, Rt, c13, c0, 3 (the user read-only thread ID register);
    // when null, `tpidruro` is read.
    std::uint32_t (*read_tls)(KelvoA32State* state);
    // An indirect branch to `target` that the dispatch table does not know:
    // returns the function to continue with, or null to stop with
    // KELVO_EXIT_DISPATCH_MISS. May be null.
    KelvoA32Function (*dispatch_miss)(KelvoA32State* state, std::uint32_t target);
    // Reports an access outside mapped guest memory (`write` nonzero for a
    // store). The runtime's fault handler calls it; translated code stops
    // with KELVO_EXIT_GUEST_FAULT.
    void (*guest_fault)(KelvoA32State* state, std::uint32_t address, std::uint32_t write);
};

struct KelvoA32State {
    std::uint32_t r[16];  // r[15] is the guest pc when stopped or after a return
    // APSR: each flag 0 or 1; ge holds GE[3:0] in bits 3-0.
    std::uint32_t n, z, c, v, q, ge;
    std::uint32_t fpscr;
    std::uint32_t fpexc;
    // VFP registers: s[2k] is the low and s[2k+1] the high word of d[k].
    std::uint32_t s[32];
    // Local exclusive monitor of LDREX/STREX.
    std::uint32_t exclusive_address;
    std::uint32_t exclusive_armed;
    // CP15 c13 thread ID registers (user read/write and user read-only).
    std::uint32_t tpidrurw;
    std::uint32_t tpidruro;
    std::uint32_t exit_kind;     // KelvoA32ExitKind
    std::uint32_t exit_address;  // the address that caused the exit
    // Host address of guest address 0 inside a reserved 4 GiB range.
    std::uint8_t* memory;
    const KelvoA32Callbacks* callbacks;
    void* user;  // the runtime's own data
};

}  // extern "C"

static_assert(offsetof(KelvoA32State, s) == 96, "guest state layout");
static_assert(offsetof(KelvoA32State, memory) == 248, "guest state layout");
