#include "support/lzss_encoder.h"

#include <algorithm>
#include <cstring>

namespace vornak::testing {

namespace {

constexpr std::size_t MIN_MATCH = 3;
constexpr std::size_t MAX_MATCH = 18;
// The decoder copies from (write position + distance + 1), distance 2..4097.
constexpr std::size_t MIN_GAP = 3;
constexpr std::size_t MAX_GAP = 4098;
constexpr std::size_t HASH_BITS = 16;
constexpr int CHAIN_DEPTH = 64;
// The footer's encoded size has 24 bits; leave room for padding and footer.
constexpr std::size_t MAX_STREAM = 0xFFFFFF - 16;

std::size_t key_hash(const std::uint8_t* p) {
    const std::uint32_t value = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                static_cast<std::uint32_t>(p[2]) << 16;
    return (value * 2654435761u) >> (32 - HASH_BITS);
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> compress_exefs_code(std::span<const std::uint8_t> code) {
    const std::size_t size = code.size();
    if (size < 16) {
        return std::nullopt;
    }
    const std::uint8_t* data = code.data();

    // Positions q count the bytes not yet encoded; the decoder fills the output
    // from the end, so q walks down from size. A match at q copies the bytes
    // ending at q from the bytes ending at q + gap. Candidates are indexed by
    // the three bytes that end at them.
    std::vector<std::int32_t> head(std::size_t{1} << HASH_BITS, -1);
    std::vector<std::int32_t> next(size + 1, -1);
    auto insert = [&](std::size_t q) {
        if (q >= MIN_MATCH) {
            const std::size_t h = key_hash(data + q - MIN_MATCH);
            next[q] = head[h];
            head[h] = static_cast<std::int32_t>(q);
        }
    };

    // Tokens in the order the decoder reads them (from the highest address down).
    std::vector<std::uint8_t> stream;
    stream.reserve(size / 2 + 16);
    std::size_t q = size;
    std::size_t control_at = 0;
    int bits_used = 8;
    while (q > 0 && stream.size() + 3 <= MAX_STREAM) {
        if (bits_used == 8) {
            control_at = stream.size();
            stream.push_back(0);
            bits_used = 0;
        }
        std::size_t best_length = 0;
        std::size_t best_gap = 0;
        if (q >= MIN_MATCH) {
            int depth = 0;
            for (std::int32_t candidate = head[key_hash(data + q - MIN_MATCH)]; candidate >= 0 && depth < CHAIN_DEPTH;
                 candidate = next[static_cast<std::size_t>(candidate)], ++depth) {
                const std::size_t gap = static_cast<std::size_t>(candidate) - q;
                if (gap > MAX_GAP) {
                    break;
                }
                if (gap < MIN_GAP) {
                    continue;
                }
                const std::size_t limit = std::min(MAX_MATCH, q);
                std::size_t length = 0;
                while (length < limit && data[q - 1 - length] == data[q - 1 - length + gap]) {
                    ++length;
                }
                if (length > best_length) {
                    best_length = length;
                    best_gap = gap;
                    if (length == MAX_MATCH) {
                        break;
                    }
                }
            }
        }
        if (best_length >= MIN_MATCH) {
            const unsigned value = static_cast<unsigned>((best_length - 3) << 12 | (best_gap - 1 - 2));
            stream[control_at] |= static_cast<std::uint8_t>(0x80 >> bits_used);
            stream.push_back(static_cast<std::uint8_t>(value >> 8));
            stream.push_back(static_cast<std::uint8_t>(value));
            for (std::size_t i = 0; i < best_length; ++i) {
                insert(q);
                --q;
            }
        } else {
            stream.push_back(data[q - 1]);
            insert(q);
            --q;
        }
        ++bits_used;
    }

    // Bytes below q stay as an uncompressed prefix; the stream follows it in
    // address order, then padding to four bytes, then the footer.
    const std::size_t prefix = q;
    std::vector<std::uint8_t> out(data, data + prefix);
    out.insert(out.end(), stream.rbegin(), stream.rend());
    std::size_t footer_size = 8;
    while ((out.size() + footer_size) % 4 != 0) {
        ++footer_size;
    }
    out.resize(out.size() + footer_size - 8, 0xFF);
    const std::size_t encoded_size = stream.size() + footer_size;
    put_u32(out, static_cast<std::uint32_t>(footer_size << 24 | encoded_size));
    if (out.size() + 4 >= size) {
        return std::nullopt;
    }
    put_u32(out, static_cast<std::uint32_t>(size - (out.size() + 4)));
    return out;
}

}  // namespace vornak::testing
