// The run-time records a direct-AOT title plugin shares with the game module
// that loads it, in their x86-64 layout, and the two function types that
// cross between them (both use the Windows x64 calling convention).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vornak::testing {

// Where execution goes next: kinds 0 and 1 continue at pc; any larger kind
// ends the native function and is handed to its caller unchanged.
struct Flow {
    std::uint8_t kind;
    std::uint32_t pc;
    std::uint32_t detail;
};
static_assert(sizeof(Flow) == 12 && offsetof(Flow, pc) == 4 && offsetof(Flow, detail) == 8);

// One guest instruction of a block: its raw word and its metadata word.
struct PackedOp {
    std::uint32_t raw;
    std::uint32_t metadata;
};
static_assert(sizeof(PackedOp) == 8);

using BlockExecutor = void(__attribute__((ms_abi)) *)(Flow* flow, void* frame, void* context, std::uint32_t pc,
                                                        const PackedOp* operations, std::uint32_t count);
using NativeFunction = void(__attribute__((ms_abi)) *)(Flow* output, void* frame, void* context,
                                                         std::uint32_t entry_pc, BlockExecutor execute_block);
using PluginQuery = const void*(__attribute__((ms_abi)) *)(std::uint32_t requested_abi);

// The program record returned by velmora_title_aot_query(1).
struct Program {
    std::uint32_t abi_version;
    std::uint32_t record_size;
    const std::uint32_t* dispatch_pcs;     // ascending
    const std::uint32_t* dispatch_owners;  // function index of each dispatch pc
    std::uint64_t dispatch_count;
    const NativeFunction* functions;  // ordered by entry
    std::uint64_t function_count;
};
static_assert(sizeof(Program) == 48 && offsetof(Program, dispatch_count) == 24 && offsetof(Program, functions) == 32);

constexpr std::uint32_t PLUGIN_ABI = 1;

}  // namespace vornak::testing
