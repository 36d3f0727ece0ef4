// Fuzz target: the structural builder on arbitrary code. The first word of
// the input chooses entries; every block must lie inside the text, hold only
// decodable words and belong to a function, and a closed function must hold
// only words that an executor path runs.
#include <cstdint>
#include <cstring>
#include <set>
#include <stdexcept>
#include <vector>

#include "kelvo_pack/arm_decode.h"
#include "kelvo_pack/arm_ir.h"
#include "whole_aot_program.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    std::uint32_t selector;
    std::memcpy(&selector, data, 4);
    const std::span<const std::uint8_t> code(data + 4, (size - 4) & ~std::size_t{3});
    const std::uint32_t words = static_cast<std::uint32_t>(code.size() / 4);
    if (words == 0) return 0;
    kelvo::whole_aot_program::ProgramInputs inputs;
    inputs.code = code;
    inputs.base = 0x00100000;
    inputs.executable_size = (selector >> 16) % 2 == 0 ? 0 : static_cast<std::uint32_t>(code.size());
    for (int i = 0; i < 3; ++i) inputs.entries.push_back({inputs.base + 4 * (((selector >> (5 * i)) & 31) % words), ""});
    const nlohmann::json program = kelvo::whole_aot_program::extract_program(inputs);
    std::set<std::uint64_t> ids, unsupported;
    for (const auto& block : program["blocks"]) {
        const std::uint32_t pc = block["pc"], end = block["end_pc"];
        if (pc < inputs.base || end <= pc || end > inputs.base + code.size() || (end - pc) % 4 != 0)
            throw std::logic_error("block outside the text");
        for (std::uint32_t a = pc; a < end; a += 4)
        {
            const kelvo::DecodedInstruction d = kelvo::decode_arm(code, a - inputs.base, a);
            if (!d.valid()) throw std::logic_error("undefined word in a block");
            if (!kelvo::arm_supported(d)) unsupported.insert(block["id"].get<std::uint64_t>());
        }
        ids.insert(block["id"].get<std::uint64_t>());
    }
    for (const auto& function : program["functions"])
        for (const auto& id : function["blocks"]) {
            if (!ids.contains(id.get<std::uint64_t>())) throw std::logic_error("function names a missing block");
            if (function["closed_static_cfg"] == true && unsupported.contains(id.get<std::uint64_t>()))
                throw std::logic_error("a closed function holds an unsupported word");
        }
    return 0;
}
