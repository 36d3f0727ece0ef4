// The title plugin entry point every Velmora title plugin exports, whatever
// backend built it: velmora_title_aot_query tells the runtime which kind of
// program the plugin carries for the ABI version it asks for (null for any
// version the plugin does not speak).
#pragma once

#include <cstdint>

#if defined(_WIN32)
#define VELMORA_TITLE_EXPORT __declspec(dllexport)
#else
#define VELMORA_TITLE_EXPORT __attribute__((visibility("default")))
#endif

#define VELMORA_TITLE_AOT_ABI 2u
#define VELMORA_TITLE_AOT_KIND_WHOLE_AOT 1u

extern "C" {

struct VelmoraTitleAotModule {
    std::uint32_t abi_version;  // VELMORA_TITLE_AOT_ABI
    std::uint32_t kind;         // VELMORA_TITLE_AOT_KIND_WHOLE_AOT
    const char* backend;        // "generated_cpp_whole_aot_plugin_v2"
    // The kind's own record: for whole-AOT plugins the same record that
    // velmora_title_whole_aot_query gives for this version.
    const void* program;
};

typedef const VelmoraTitleAotModule* (*VelmoraTitleAotQuery)(std::uint32_t abi_version);

}  // extern "C"
