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

namespace vornak {

// Length of the well-formed UTF-8 sequence at the start of text (overlong
// forms, surrogates and values beyond U+10FFFF are not well formed), or 0.
inline std::size_t utf8_sequence_length(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

// Whether the text is well-formed UTF-8.
inline bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        const std::size_t length = utf8_sequence_length(text);
        if (length == 0) {
            return false;
        }
        text.remove_prefix(length);
    }
    return true;
}

// The text as it appears in messages, always valid UTF-8: single-quoted,
// backslashes and quotes escaped, control characters and every byte that is
// not part of a well-formed UTF-8 sequence written as \xNN.
inline std::string quoted_utf8(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string quoted = "'";
    while (!text.empty()) {
        const std::size_t length = utf8_sequence_length(text);
        const auto byte = static_cast<unsigned char>(text.front());
        if (length > 1) {
            quoted.append(text.substr(0, length));
            text.remove_prefix(length);
            continue;
        }
        if (byte == '\\' || byte == '\'') {
            quoted += '\\';
            quoted += static_cast<char>(byte);
        } else if (length == 0 || byte < 0x20 || byte == 0x7F) {
            quoted += "\\x";
            quoted += HEX[byte >> 4];
            quoted += HEX[byte & 0x0F];
        } else {
            quoted += static_cast<char>(byte);
        }
        text.remove_prefix(1);
    }
    return quoted + "'";
}

}  // namespace vornak
