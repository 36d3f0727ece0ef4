// The game module's interface to the game runtime: the kernel services a
// title reaches through supervisor calls and the thread-local storage
// register. The runtime loads vornak/kelvo_game_module.so and asks
// kelvo_game_module_query for the interface version it speaks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelvo_aot_architectural_state.h"

#define KELVO_GAME_MODULE_ABI 1u

extern "C" {

// What the runtime tells the module about the process it runs.
struct KelvoGameProcess {
    std::uint8_t* memory;  // host address of guest address 0
    // Tells whether [address, address + size) is mapped guest memory.
    int (*readable)(const void* runtime, std::uint32_t address, std::uint32_t size);
    const void* runtime;
    std::uint32_t thread_pointer;   // the primary thread's TLS address
    std::uint32_t language_system_id;  // the console language the player chose
};

// How the title ended, as far as the module saw it.
enum KelvoGameOutcome : std::uint32_t {
    KELVO_GAME_RUNNING = 0,
    KELVO_GAME_EXITED = 1,   // svcExitProcess; exit_code holds r0
    KELVO_GAME_REFUSED = 2,  // an unknown service; refused_service holds its number
    KELVO_GAME_BREAK = 3,    // svcBreak; exit_code holds the reason
};

struct KelvoGameModule {
    std::uint32_t abi_version;  // KELVO_GAME_MODULE_ABI
    const char* name;
    // A session for one process; null when out of memory.
    void* (*open)(const KelvoGameProcess* process);
    void (*close)(void* session);
    // SVC #number from the title; sets state->exit_kind to stop it.
    void (*svc)(void* session, KelvoA32State* state, std::uint32_t number);
    // The thread-local storage register (CP15 c13 user read-only).
    std::uint32_t (*read_tls)(void* session, KelvoA32State* state);
    std::uint32_t (*outcome)(const void* session, std::uint32_t* exit_code, std::uint32_t* refused_service);
    // The debug text the title wrote so far (svcOutputDebugString), capped.
    const char* (*debug_text)(const void* session, std::size_t* length, int* truncated);
};

typedef const KelvoGameModule* (*KelvoGameModuleQuery)(std::uint32_t abi_version);

}  // extern "C"
