// The direct LLVM backend: a verified structural program becomes LLVM IR
// text (one call of the game module's block executor per guest block, the
// native control flow between the blocks, the packed instruction words and
// the dispatch table), compiled by llc into COFF objects and linked by
// lld-link into the private title plugin velmora_title_aot.dll. Every product
// is content-addressed under the cache root.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "foundation/json.h"

namespace vornak::aot {

inline constexpr const char* DIRECT_AOT_FORMAT = "velmora_direct_aot_plugin_v1";
inline constexpr const char* DIRECT_AOT_PROFILE = "x86_64-windows-llvm-direct-aot-v1";
inline constexpr const char* DIRECT_AOT_BACKEND = "llvm_direct_aot_plugin";
inline constexpr const char* DIRECT_AOT_TARGET = "x86_64-pc-windows-msvc";
inline constexpr const char* DIRECT_AOT_PLUGIN_NAME = "velmora_title_aot.dll";
// The identity file of this backend in the distribution.
inline constexpr const char* DIRECT_BACKEND_IDENTITY = "tools/velmora_release/direct_aot_backend.sha256";
inline constexpr int DEFAULT_DIRECT_SHARDS = 128;
inline constexpr int DEFAULT_DIRECT_JOBS = 8;

// Opcode numbers shared with the game module's block executor.
enum class DirectOpcode : std::uint8_t {
    MovImm = 0,
    MovReg = 1,
    Add = 2,
    Sub = 3,
    Cmp = 4,
    Ldr32 = 5,
    Str32 = 6,
    Branch = 7,
    BranchReg = 8,
    Svc = 9,
    Core = 10,  // reserved; never emitted
    CoreSystem = 11,
    CoreAlu = 12,
    CoreMemory = 13,
    VfpTransport = 14,
    VfpScalar = 15,
};

// The backend's refusals; part of the invalid-input family.
class DirectAotError : public ValueError {
public:
    using ValueError::ValueError;
};

struct DirectAotToolchain {
    std::filesystem::path llc;
    std::filesystem::path linker;
    std::string target_triple = DIRECT_AOT_TARGET;
    std::string profile = DIRECT_AOT_PROFILE;
};

struct PackedOperation {
    std::uint32_t raw = 0;
    std::uint32_t metadata = 0;
};

struct DirectBlock {
    std::uint32_t pc = 0;
    std::vector<PackedOperation> operations;
};

struct DirectFunction {
    std::uint32_t entry = 0;
    std::string name;
    std::vector<DirectBlock> blocks;
};

struct DirectProgram {
    std::vector<DirectFunction> functions;  // ascending entry
    std::vector<std::uint32_t> dispatch_pcs;  // ascending
    std::vector<std::uint32_t> dispatch_owners;  // function positions, parallel to the pcs
};

// Loads and checks the closure of the selected functions.
DirectProgram load_direct_program(const std::filesystem::path& program_path,
                                  const std::filesystem::path& selection_path,
                                  const std::filesystem::path& code_path);

// Places functions into shard_count shards (stable between builds); gives
// the positions of each shard's functions, ascending by entry.
std::vector<std::vector<std::size_t>> shard_functions(const std::vector<DirectFunction>& functions,
                                                      std::size_t shard_count);

std::string render_function_shard(const std::vector<const DirectFunction*>& functions);
std::string render_registry(const std::vector<DirectFunction>& functions, const std::vector<std::uint32_t>& dispatch_pcs,
                            const std::vector<std::uint32_t>& dispatch_owners);

// One IR file of a build and the key of the object made from it.
struct IrFile {
    std::string name;  // "shard_007" or "registry"
    std::string key;   // SHA-256 of the IR bytes, the raw llc digest and the triple
};

// Renders every shard and the registry into ir_directory on `jobs` threads,
// rewriting a file only when its bytes change; gives the files in link order
// (shards by index, then the registry).
std::vector<IrFile> render_ir_files(const DirectProgram& program, const std::vector<std::vector<std::size_t>>& shards,
                                    const std::filesystem::path& ir_directory, const std::string& llc_sha256,
                                    const std::string& target_triple, unsigned jobs);

struct DirectAotRequest {
    std::filesystem::path program_path;
    std::filesystem::path selection_path;
    std::filesystem::path code_path;
    std::filesystem::path cache_root;
    DirectAotToolchain toolchain;
    int shard_count = DEFAULT_DIRECT_SHARDS;
    int jobs = DEFAULT_DIRECT_JOBS;
    // The distribution root that holds the backend identity file; the
    // running program's when empty.
    std::filesystem::path distribution_root;
};

// Builds or reuses the plugin. Gives format, status, backend, profile,
// toolchain_identity_sha256, translator_identity_sha256, cache_key, plugin,
// plugin_sha256, plugin_bytes, program_sha256, code_sha256, functions,
// dispatch_entries, shards, objects_compiled, objects_reused and
// elapsed_seconds, in this order.
ordered_json build_direct_aot_plugin(const DirectAotRequest& request);

}  // namespace vornak::aot
