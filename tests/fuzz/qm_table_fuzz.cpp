// Feeds bytes to the QM record table adaptation. An odd first byte takes the
// next four bytes as the container size and the rest as the table; an even
// one builds a well-formed header and fills each slot from the input (empty,
// plausible, a copy of its source slot or raw), which reaches the slot rules.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/errors.h"
#include "inputs/regional_adaptation.h"

namespace {

void put32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) {
        return 0;
    }
    std::size_t at = 1;
    auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
    std::string table;
    std::uint64_t container_size = 0;
    if (data[0] % 2 == 1) {
        for (int i = 0; i < 4; ++i) {
            container_size |= std::uint64_t{next()} << (8 * i);
        }
        table.assign(reinterpret_cast<const char*>(data + at), size - at);
    } else {
        const std::uint32_t count = 1 + next() % 4;
        const std::uint32_t end = 16 + 96 * count;
        table.assign(end, '\0');
        table.replace(0, 4, std::string("QM\0\0", 4));
        put32(table, 4, 4);
        put32(table, 8, count);
        container_size = end + next() * 8u;
        for (std::uint32_t record = 0; record < count; ++record) {
            for (std::uint32_t slot = 0; slot < 9; ++slot) {
                const std::size_t position = 16 + 96 * record + 16 + 8 * slot;
                const std::uint8_t kind = next();
                const std::uint8_t value = next();
                switch (kind % 4) {
                case 0: break;
                case 1:
                    put32(table, position, end + value);
                    put32(table, position + 4, 1 + kind / 4);
                    break;
                case 2:
                    if (slot > 0) {
                        table.replace(position, 8, table.substr(position - 8, 8));
                    }
                    break;
                default:
                    put32(table, position, value | std::uint32_t{next()} << 8);
                    put32(table, position + 4, next());
                }
            }
        }
    }
    try {
        const std::string adapted = vornak::inputs::adapt_qm_table(table, container_size);
        if (adapted.size() != table.size()) {
            __builtin_trap();
        }
    } catch (const vornak::ValueError&) {
    }
    return 0;
}
