// Writes QM message containers: a 16-byte header ("QM\0\0", version 4, record
// count, reserved 0), 96-byte records of nine language slots (payload offset
// and size) and the payloads after the record table.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vornak::testing {

inline constexpr std::size_t QM_LANGUAGES = 9;

// One record's message per language slot; an empty text leaves the slot empty.
using QmMessages = std::array<std::string, QM_LANGUAGES>;

struct QmSlot {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    bool operator==(const QmSlot&) const = default;
};

struct QmContainer {
    std::string bytes;

    std::uint32_t record_count() const;
    std::size_t table_size() const { return 16 + 96 * std::size_t{record_count()}; }
    QmSlot slot(std::size_t record, std::size_t language) const;
    void set_slot(std::size_t record, std::size_t language, QmSlot value);
    void set_header_word(std::size_t index, std::uint32_t value);
};

// Payloads follow the table in record and slot order; the 16 leading and 8
// trailing bytes of each record carry a recognisable pattern.
QmContainer build_qm(const std::vector<QmMessages>& records);

}  // namespace vornak::testing
