// Decodes arbitrary bytes as compressed ExeFS code.
#include <cstddef>
#include <cstdint>
#include <span>

#include "inputs/cartridge.h"
#include "inputs/lzss.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto output = vornak::inputs::decompress_exefs_code(std::span(data, size));
        // The output always begins as a copy of the input and is never shorter.
        if (output.size() < size) {
            __builtin_trap();
        }
    } catch (const vornak::inputs::CtrRomError&) {
    }
    return 0;
}
