// Feeds arbitrary bytes to the image reader as an image file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <unistd.h>

#include "inputs/cartridge.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Each input gets a fresh directory that is gone again when it returns.
    static const fs::path work = fs::temp_directory_path() / ("vornak-cartridge-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(work);
    const fs::path image = work / "image.3ds";
    const fs::path output = work / "out";
    {
        std::ofstream file(image, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        vornak::inputs::extract_decrypted_rom(image, output);
    } catch (const vornak::inputs::CtrRomError&) {
        // Refusals are the expected outcome for most inputs; they leave nothing behind.
        if (fs::exists(output)) {
            __builtin_trap();
        }
    }
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return 0;
}
