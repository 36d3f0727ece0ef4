// The title plugin wrapper, compiled into every whole-AOT title plugin: it
// exposes the generated program (kelvo_whole_aot_generated.h of the generated
// directory) through the two title queries of ABI 2.
#include <cstddef>
#include <cstring>

#include "kelvo_native_whole_aot_runtime.h"
#include "kelvo_whole_aot_generated.h"
#include "velmora_title_aot_abi.h"
#include "velmora_title_whole_aot_abi.h"

// The record below hands out the generated entry table through a reinterpret_cast, so size and
// both field offsets must agree. A mismatch stops the build instead of letting a runtime read
// wrong addresses or functions.
static_assert(sizeof(VelmoraWholeAotEntryPoint) == sizeof(KelvoWholeAotEntry) &&
                  offsetof(VelmoraWholeAotEntryPoint, address) == offsetof(KelvoWholeAotEntry, address) &&
                  offsetof(VelmoraWholeAotEntryPoint, function) == offsetof(KelvoWholeAotEntry, function),
              "the generated entry table is the ABI's entry table");

namespace {

// Wraps the generated loop in the protected run, so a guest memory fault comes back as an exit
// kind in the state.
void run(KelvoA32State* state) { kelvo_whole_aot_run_protected(state, kelvo_whole_aot_run); }

const VelmoraTitleWholeAotProgram* program() {
    // Built on the first call and then kept, so both queries give the same pointer; the ABI probe
    // compares the two addresses.
    static const VelmoraTitleWholeAotProgram record = {
        VELMORA_TITLE_WHOLE_AOT_ABI,
        KELVO_A32_STATE_LAYOUT_VERSION,
        static_cast<std::uint32_t>(sizeof(KelvoA32State)),
        kelvo_whole_aot_entry_count,
        reinterpret_cast<const VelmoraWholeAotEntryPoint*>(kelvo_whole_aot_entries),
        kelvo_whole_aot_lookup,
        kelvo_whole_aot_dispatch,
        run,
    };
    return &record;
}

}  // namespace

extern "C" VELMORA_TITLE_EXPORT const VelmoraTitleWholeAotProgram* velmora_title_whole_aot_query(std::uint32_t abi_version) {
    return abi_version == VELMORA_TITLE_WHOLE_AOT_ABI ? program() : nullptr;
}

extern "C" VELMORA_TITLE_EXPORT const VelmoraTitleAotModule* velmora_title_aot_query(std::uint32_t abi_version) {
    // The first query builds this even when its version is then refused.
    static const VelmoraTitleAotModule module = {VELMORA_TITLE_AOT_ABI, VELMORA_TITLE_AOT_KIND_WHOLE_AOT,
                                                 "generated_cpp_whole_aot_plugin_v2", program()};
    return abi_version == VELMORA_TITLE_AOT_ABI ? &module : nullptr;
}
