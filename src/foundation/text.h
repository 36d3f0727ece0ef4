// Small text helpers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace vornak {

// ASCII letters lower-cased; other bytes unchanged.
inline std::string ascii_lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return text;
}

// The last `count` characters of UTF-8 text, counting whole characters so
// that the tail never starts inside one.
inline std::string last_characters(std::string_view text, std::size_t count) {
    std::size_t start = text.size();
    for (std::size_t characters = 0; start > 0 && characters < count;) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) {
            ++characters;
        }
    }
    return std::string(text.substr(start));
}

}  // namespace vornak
