// Libraries that look like title plugins but that the runtime must refuse,
// one per build definition:
//   VORNAK_PLUGIN_NAMES_ONLY     exports both title queries, answers nothing;
//   VORNAK_PLUGIN_EVERY_VERSION  answers a program record for any version;
//   VORNAK_PLUGIN_OTHER_LAYOUT   answers ABI 2 for another guest state layout.
#include "velmora_title_aot_abi.h"
#include "velmora_title_whole_aot_abi.h"

namespace {

void stop(KelvoA32State* state) { state->exit_kind = KELVO_EXIT_REQUESTED; }
KelvoA32Function lookup(std::uint32_t address) { return address == 0x1000 ? stop : nullptr; }

const VelmoraWholeAotEntryPoint ENTRIES[] = {{0x1000, stop}};

#if defined(VORNAK_PLUGIN_OTHER_LAYOUT)
constexpr std::uint32_t LAYOUT = KELVO_A32_STATE_LAYOUT_VERSION + 1;
#else
constexpr std::uint32_t LAYOUT = KELVO_A32_STATE_LAYOUT_VERSION;
#endif

const VelmoraTitleWholeAotProgram PROGRAM = {
    VELMORA_TITLE_WHOLE_AOT_ABI, LAYOUT, sizeof(KelvoA32State), 1, ENTRIES, lookup, stop, stop};
const VelmoraTitleAotModule MODULE = {VELMORA_TITLE_AOT_ABI, VELMORA_TITLE_AOT_KIND_WHOLE_AOT,
                                      "generated_cpp_whole_aot_plugin_v2", &PROGRAM};

bool answers(std::uint32_t version) {
#if defined(VORNAK_PLUGIN_NAMES_ONLY)
    (void)version;
    return false;
#elif defined(VORNAK_PLUGIN_EVERY_VERSION)
    (void)version;
    return true;
#else
    return version == 2;
#endif
}

}  // namespace

extern "C" VELMORA_TITLE_EXPORT const VelmoraTitleAotModule* velmora_title_aot_query(std::uint32_t version) {
    return answers(version) ? &MODULE : nullptr;
}
extern "C" VELMORA_TITLE_EXPORT const VelmoraTitleWholeAotProgram* velmora_title_whole_aot_query(std::uint32_t version) {
    return answers(version) ? &PROGRAM : nullptr;
}
