// Reading integers from documents: booleans and fractions are never integers.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "foundation/json.h"

namespace vornak::content {

// A true JSON integer as a signed value; unsigned values beyond the signed
// range saturate, which keeps them out of every 32-bit range.
inline std::optional<std::int64_t> json_integer(const json& value) {
    if (value.is_number_unsigned()) {
        const std::uint64_t number = value.get<std::uint64_t>();
        constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        return static_cast<std::int64_t>(number > largest ? largest : number);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    return std::nullopt;
}

// Whether the value is a true JSON integer equal to a file size.
inline bool json_size_equals(const json& value, std::uint64_t size) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>() == size;
    }
    return value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
           static_cast<std::uint64_t>(value.get<std::int64_t>()) == size;
}

}  // namespace vornak::content
