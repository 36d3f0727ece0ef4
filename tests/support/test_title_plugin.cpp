// A title plugin for tests: exports the title query entry points and answers
// no ABI version. Built without them (VORNAK_PLUGIN_WITHOUT_QUERIES) it is a
// plugin the runtime must reject.
#include <cstdint>

#ifndef VORNAK_PLUGIN_WITHOUT_QUERIES
extern "C" __attribute__((visibility("default"))) const void* velmora_title_aot_query(std::uint32_t) {
    return nullptr;
}
extern "C" __attribute__((visibility("default"))) const void* velmora_title_whole_aot_query(std::uint32_t) {
    return nullptr;
}
#else
extern "C" __attribute__((visibility("default"))) int velmora_unrelated_entry() {
    return 0;
}
#endif
