// COPY programs from untrusted recipes: validation must refuse cleanly, and
// any program that validates must apply within its bounds. Programs built
// from two byte strings must rebuild the canonical bytes exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/errors.h"
#include "inputs/input_adapter.h"

using namespace vornak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const inputs::CopyProgram program = inputs::validate_program(parse_json(bytes));
        try {
            inputs::apply_program(program, std::string(static_cast<std::size_t>(program.source.bytes), 'x'));
        } catch (const ValueError&) {
            // Identity mismatches are refusals, not faults.
        }
    } catch (const ValueError&) {
    }

    if (size >= 2) {
        const std::string_view source = bytes.substr(0, size / 2);
        const std::string_view canonical = bytes.substr(size / 2);
        try {
            const inputs::CopyProgram program = inputs::build_program(source, canonical);
            if (inputs::apply_program(inputs::validate_program(program.to_json()), source) != canonical) {
                std::abort();
            }
        } catch (const ValueError&) {
        }
    }
    return 0;
}
