// Maps arbitrary bytes as a Windows DLL with the tests' PE loader. Nothing of
// the image is ever called; every export it accepts must lie in the mapping.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "foundation/errors.h"
#include "support/pe_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto image = vornak::testing::PeImage::load(
            std::string_view(reinterpret_cast<const char*>(data), size));
        for (const std::string& name : image.export_names()) {
            const auto address = reinterpret_cast<std::uintptr_t>(image.symbol(name));
            if (address < image.base() || address >= image.base() + image.size()) {
                __builtin_trap();
            }
        }
    } catch (const vornak::ValueError&) {
    } catch (const std::system_error&) {
        // The declared image size could not be mapped.
    }
    return 0;
}
