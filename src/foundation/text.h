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

// UTF-8 text with every undecodable byte sequence replaced by U+FFFD. Outside
// text (a tool's output, a path, an error quoting foreign bytes) passes
// through here before it is stored in a document or a message.
inline std::string decode_utf8_replacing(std::string_view bytes) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            text += bytes[i++];
            continue;
        }
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
            high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        }
        // The longest valid prefix of a broken sequence becomes one U+FFFD.
        std::size_t valid = length == 0 ? 0 : 1;
        while (valid > 0 && valid < length && i + valid < bytes.size()) {
            const auto next = static_cast<unsigned char>(bytes[i + valid]);
            const unsigned char min = valid == 1 ? low : 0x80;
            const unsigned char max = valid == 1 ? high : 0xBF;
            if (next < min || next > max) {
                break;
            }
            ++valid;
        }
        if (length != 0 && valid == length) {
            text.append(bytes.substr(i, length));
            i += length;
        } else {
            text += REPLACEMENT;
            i += std::max<std::size_t>(valid, 1);
        }
    }
    return text;
}

}  // namespace vornak
