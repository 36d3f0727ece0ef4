// The whole-AOT ABI probe: loads a title plugin built from the synthetic
// program (mov r0, #1; add r0, r0, #2; str r0, [r1]; ldr r2, [r1]; bx lr at
// guest address 0x1000), runs it in guest memory of the support library and
// prints one JSON object telling which parts of the plugin ABI hold:
//
//   arithmetic      r0 is 3 after the run
//   memory          the store reached guest memory and the load read it back;
//                   a store to unmapped guest memory ends the run as a guest
//                   fault at that address instead of ending the process
//   callback        the return to an untranslated address reached the
//                   runtime's dispatch-miss callback with that address
//   tls             the thread's TLS page, addressed through the thread
//                   pointer, holds what the code stored there, and the TLS
//                   register is left as the runtime set it
//   observable_exit without a dispatch-miss callback the run stops with
//                   KELVO_EXIT_DISPATCH_MISS at the return address
//   abi_rejection   both queries answer ABI 2 with one program for this
//                   guest state layout and refuse every other version
//
// Usage: whole_aot_abi_probe PLUGIN. Exit status 0 when the plugin loaded
// (whatever the checks say), 1 when it could not be loaded.
#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "kelvo_native_a32_memory.h"
#include "velmora_title_aot_abi.h"
#include "velmora_title_whole_aot_abi.h"

namespace {

constexpr std::uint32_t ENTRY = 0x1000;
constexpr std::uint32_t DATA = 0x00200000;
constexpr std::uint32_t RETURN_ADDRESS = 0x00300000;  // nothing is translated there
constexpr std::uint32_t UNMAPPED = 0x00400000;
constexpr std::uint32_t THREAD_POINTER = 0x1FF82000;

struct Checks {
    bool arithmetic = false, memory = false, callback = false, tls = false, observable_exit = false, abi_rejection = false;
};

struct Observed {
    std::uint32_t miss_target = 0;
    std::uint32_t fault_address = 0, fault_write = 0;
    bool finished = false;
};

void finish(KelvoA32State* state) {
    static_cast<Observed*>(state->user)->finished = true;
    state->exit_kind = KELVO_EXIT_REQUESTED;
    state->exit_address = state->r[15];
}

KelvoA32Function on_miss(KelvoA32State* state, std::uint32_t target) {
    static_cast<Observed*>(state->user)->miss_target = target;
    return finish;
}

void on_fault(KelvoA32State* state, std::uint32_t address, std::uint32_t write) {
    auto* observed = static_cast<Observed*>(state->user);
    observed->fault_address = address;
    observed->fault_write = write;
}

std::uint32_t word(const KelvoGuestMemory& memory, std::uint32_t address) {
    std::uint32_t value = 0;
    std::memcpy(&value, memory.base + address, 4);
    return value;
}

// Runs the synthetic function with r1 = `pointer`.
KelvoA32State run(const VelmoraTitleWholeAotProgram& program, const KelvoGuestMemory& memory,
                  const KelvoA32Callbacks& callbacks, Observed& observed, std::uint32_t pointer) {
    KelvoA32State state{};
    state.r[1] = pointer;
    state.r[2] = 0xDEADBEEF;
    state.r[13] = DATA + 0x800;
    state.r[14] = RETURN_ADDRESS;
    state.r[15] = ENTRY;
    state.fpscr = 0x03C00010;
    state.fpexc = 0x40000000;
    state.tpidruro = THREAD_POINTER;
    state.memory = memory.base;
    state.callbacks = &callbacks;
    state.user = &observed;
    program.run(&state);
    return state;
}

Checks probe(VelmoraTitleAotQuery title_query, VelmoraTitleWholeAotQuery whole_query) {
    Checks checks;
    const VelmoraTitleWholeAotProgram* program = whole_query(VELMORA_TITLE_WHOLE_AOT_ABI);
    const VelmoraTitleAotModule* module = title_query(VELMORA_TITLE_AOT_ABI);
    if (program == nullptr || module == nullptr || program->abi_version != VELMORA_TITLE_WHOLE_AOT_ABI ||
        program->state_layout_version != KELVO_A32_STATE_LAYOUT_VERSION || program->state_size != sizeof(KelvoA32State) ||
        program->run == nullptr || program->lookup == nullptr || program->lookup(ENTRY) == nullptr)
        return checks;
    checks.abi_rejection = module->abi_version == VELMORA_TITLE_AOT_ABI && module->program == program;
    for (std::uint32_t version : {0u, 1u, 3u, 0xFFFFFFFFu})
        checks.abi_rejection = checks.abi_rejection && whole_query(version) == nullptr && title_query(version) == nullptr;

    KelvoGuestMemory memory{};
    if (kelvo_guest_memory_reserve(&memory) != 0 || kelvo_guest_memory_map(&memory, DATA, 0x1000, 1) != 0 ||
        kelvo_guest_memory_map(&memory, THREAD_POINTER, 0x1000, 1) != 0)
        return checks;
    KelvoA32Callbacks callbacks{};
    callbacks.dispatch_miss = on_miss;
    callbacks.guest_fault = on_fault;

    Observed observed;
    KelvoA32State state = run(*program, memory, callbacks, observed, DATA);
    checks.arithmetic = state.r[0] == 3;
    const bool stored = word(memory, DATA) == 3 && state.r[2] == 3;
    checks.callback = observed.miss_target == RETURN_ADDRESS && observed.finished && state.exit_kind == KELVO_EXIT_REQUESTED;

    Observed faulted;
    state = run(*program, memory, callbacks, faulted, UNMAPPED);
    checks.memory = stored && state.exit_kind == KELVO_EXIT_GUEST_FAULT && state.exit_address == UNMAPPED &&
                    faulted.fault_address == UNMAPPED && faulted.fault_write == 1;

    Observed threaded;
    state = run(*program, memory, callbacks, threaded, THREAD_POINTER);
    checks.tls = word(memory, THREAD_POINTER) == 3 && state.r[2] == 3 && state.tpidruro == THREAD_POINTER &&
                 state.exit_kind == KELVO_EXIT_REQUESTED;

    KelvoA32Callbacks plain{};
    Observed stopped;
    state = run(*program, memory, plain, stopped, DATA);
    checks.observable_exit = state.exit_kind == KELVO_EXIT_DISPATCH_MISS && state.exit_address == RETURN_ADDRESS &&
                             state.r[15] == RETURN_ADDRESS && state.r[0] == 3;
    kelvo_guest_memory_release(&memory);
    return checks;
}

const char* text(bool value) { return value ? "true" : "false"; }

#if defined(_WIN32)
void* open_plugin(const char* path) { return LoadLibraryA(path); }
void* symbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
#else
void* open_plugin(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void* symbol(void* library, const char* name) { return dlsym(library, name); }
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: whole_aot_abi_probe PLUGIN\n");
        return 2;
    }
    void* library = open_plugin(argv[1]);
    if (library == nullptr) {
        std::fprintf(stderr, "cannot load the title plugin: %s\n", argv[1]);
        return 1;
    }
    const auto title_query = reinterpret_cast<VelmoraTitleAotQuery>(symbol(library, "velmora_title_aot_query"));
    const auto whole_query = reinterpret_cast<VelmoraTitleWholeAotQuery>(symbol(library, "velmora_title_whole_aot_query"));
    const Checks checks = title_query && whole_query ? probe(title_query, whole_query) : Checks{};
    std::printf("{\"arithmetic\": %s, \"memory\": %s, \"callback\": %s, \"tls\": %s, \"observable_exit\": %s, "
                "\"abi_rejection\": %s}\n",
                text(checks.arithmetic), text(checks.memory), text(checks.callback), text(checks.tls),
                text(checks.observable_exit), text(checks.abi_rejection));
    return 0;
}
