// Small text helpers.
#pragma once

#include <algorithm>
#include <string>

namespace vornak {

// ASCII letters lower-cased; other bytes unchanged.
inline std::string ascii_lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return text;
}

}  // namespace vornak
