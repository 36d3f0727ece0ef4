/*
 * Assembles a QM container as one byte string: header and zeroed record table first, then the
 * payloads appended behind them. The accessors of QmContainer read and patch that string in place
 * through the little-endian helpers, so tests can alter a built container without moving any
 * payload.
 */
#include "support/qm_builder.h"

namespace vornak::testing {

namespace {

// Overwrites four existing bytes; the string must already reach at + 4.
void put32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
    }
}

std::uint32_t get32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

// Skips the header, the earlier records and the record's 16 leading bytes. Record 1, language 2
// lies at 16 + 96 + 16 + 16 = 144.
std::size_t slot_position(std::size_t record, std::size_t language) {
    return 16 + 96 * record + 16 + 8 * language;
}

}  // namespace

std::uint32_t QmContainer::record_count() const {
    return get32(bytes, 8);
}

QmSlot QmContainer::slot(std::size_t record, std::size_t language) const {
    std::size_t at = slot_position(record, language);
    return {get32(bytes, at), get32(bytes, at + 4)};
}

void QmContainer::set_slot(std::size_t record, std::size_t language, QmSlot value) {
    std::size_t at = slot_position(record, language);
    put32(bytes, at, value.offset);
    put32(bytes, at + 4, value.size);
}

void QmContainer::set_header_word(std::size_t index, std::uint32_t value) {
    put32(bytes, 4 * index, value);
}

QmContainer build_qm(const std::vector<QmMessages>& records) {
    QmContainer container;
    std::string& bytes = container.bytes;
    bytes.assign(16 + 96 * records.size(), '\0');
    bytes.replace(0, 4, std::string("QM\0\0", 4));
    put32(bytes, 4, 4);
    put32(bytes, 8, static_cast<std::uint32_t>(records.size()));
    for (std::size_t record = 0; record < records.size(); ++record) {
        const std::size_t base = 16 + 96 * record;
        for (std::size_t i = 0; i < 16; ++i) {
            bytes[base + i] = static_cast<char>(0xA0 + record + i);
        }
        // The trailing pattern starts at 88 because nine 8-byte slots follow the first 16 bytes.
        for (std::size_t i = 0; i < 8; ++i) {
            bytes[base + 88 + i] = static_cast<char>(0x50 + record + i);
        }
        for (std::size_t language = 0; language < QM_LANGUAGES; ++language) {
            const std::string& text = records[record][language];
            if (text.empty()) {
                continue;
            }
            // The offset counts from the start of the container and must be taken before the text
            // is appended. With two records the first payload lies at 208.
            container.set_slot(record, language,
                               {static_cast<std::uint32_t>(bytes.size()), static_cast<std::uint32_t>(text.size())});
            bytes += text;
        }
    }
    return container;
}

}  // namespace vornak::testing
