/*
 * Loads a title plugin and hands out its program record only after cross-checking it. The two
 * exported queries are asked first for the supported ABI and must agree on one program, then for
 * other versions, which they must refuse. The record's own contents come last, so its entry table
 * is walked only once its version, layout and pointers have passed.
 */
#include "title_plugin.h"

#include <dlfcn.h>

#include <cstring>
#include <stdexcept>

#include "velmora_title_aot_abi.h"

namespace velmora {
namespace {

// Versions a plugin of ABI 2 must refuse: its neighbours and the extremes.
constexpr std::uint32_t OTHER_VERSIONS[] = {0, 1, 3, 0xFFFFFFFFu};

void* symbol(void* library, const char* name) {
    void* address = dlsym(library, name);
    if (address == nullptr) throw std::runtime_error(std::string("the plugin does not export ") + name);
    return address;
}

void check_program(const VelmoraTitleWholeAotProgram& program) {
    if (program.abi_version != VELMORA_TITLE_WHOLE_AOT_ABI)
        throw std::runtime_error("the plugin's program record is not of ABI 2");
    // The size is compared as well as the version, so a state struct that changed without a new
    // version number is still refused.
    if (program.state_layout_version != KELVO_A32_STATE_LAYOUT_VERSION || program.state_size != sizeof(KelvoA32State))
        throw std::runtime_error("the plugin was built for another guest state layout (version " +
                                 std::to_string(program.state_layout_version) + ")");
    if (program.entry_count == 0 || program.entries == nullptr || program.lookup == nullptr ||
        program.dispatch == nullptr || program.run == nullptr)
        throw std::runtime_error("the plugin's program record is incomplete");
    // Addresses must rise strictly, so a duplicate fails too: 0x100000, 0x100040, 0x100040 stops
    // at the third. Each address is also sent through lookup, which must give back the very
    // function in the table.
    for (std::uint32_t i = 0; i < program.entry_count; ++i) {
        const VelmoraWholeAotEntryPoint& entry = program.entries[i];
        if (entry.function == nullptr || (i > 0 && entry.address <= program.entries[i - 1].address))
            throw std::runtime_error("the plugin's entry table is not ascending");
        if (program.lookup(entry.address) != entry.function)
            throw std::runtime_error("the plugin's dispatch does not find its own entry points");
    }
}

}  // namespace

const VelmoraTitleWholeAotProgram& load_title_plugin(const std::string& path) {
    // RTLD_NOW resolves function references here, so a missing one fails the load instead of the
    // running title. The handle is not closed because the returned record lies in the plugin.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) throw std::runtime_error(dlerror());
    const auto title_query = reinterpret_cast<VelmoraTitleAotQuery>(symbol(library, "velmora_title_aot_query"));
    const auto whole_query = reinterpret_cast<VelmoraTitleWholeAotQuery>(symbol(library, "velmora_title_whole_aot_query"));

    const VelmoraTitleWholeAotProgram* program = whole_query(VELMORA_TITLE_WHOLE_AOT_ABI);
    if (program == nullptr) throw std::runtime_error("the plugin answers no whole-AOT program for ABI 2");
    const VelmoraTitleAotModule* module = title_query(VELMORA_TITLE_AOT_ABI);
    if (module == nullptr) throw std::runtime_error("the plugin answers no title module for ABI 2");
    // The backend is compared as text, but the program by pointer: both queries must name the same
    // record, not two equal ones.
    if (module->abi_version != VELMORA_TITLE_AOT_ABI || module->kind != VELMORA_TITLE_AOT_KIND_WHOLE_AOT ||
        module->backend == nullptr || std::strcmp(module->backend, "generated_cpp_whole_aot_plugin_v2") != 0 ||
        module->program != program)
        throw std::runtime_error("the plugin's title module is not its whole-AOT program");
    for (std::uint32_t version : OTHER_VERSIONS) {
        if (whole_query(version) != nullptr || title_query(version) != nullptr)
            throw std::runtime_error("the plugin does not refuse ABI version " + std::to_string(version));
    }
    check_program(*program);
    return *program;
}

}  // namespace velmora
