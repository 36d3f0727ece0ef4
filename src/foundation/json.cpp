/*
 * Reads and writes JSON text and turns the library's exceptions into ValueError, so callers meet
 * one kind of failure. Loading goes through parse_json and so through the depth limit. The integer
 * helpers treat signed and unsigned values apart because the library stores them as different
 * types.
 */
#include "foundation/json.h"

#include <limits>

#include "foundation/errors.h"
#include "foundation/files.h"
#include "foundation/paths.h"

namespace vornak {

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

}  // namespace

std::string json_error_text(const std::exception& error) {
    // Text without the identifier or its closing bracket is given back whole.
    std::string_view text = error.what();
    if (text.starts_with("[json.exception.")) {
        const std::size_t end = text.find("] ");
        if (end != std::string_view::npos) {
            text.remove_prefix(end + 2);
        }
    }
    return std::string(text);
}

json parse_json(std::string_view text) {
    try {
        return parse_bounded_json<json>(text);
    } catch (const json::exception& error) {
        throw ValueError(json_error_text(error));
    }
}

json load_json_object(const std::filesystem::path& path) {
    std::string text = read_file_bytes(path);
    std::string_view view(text);
    if (view.starts_with(BYTE_ORDER_MARK)) {
        view.remove_prefix(BYTE_ORDER_MARK.size());
    }
    json value = parse_json(view);
    if (!value.is_object()) {
        throw ValueError(path_text(path) + " does not contain a JSON object");
    }
    return value;
}

std::string canonical_json_text(const json& value) {
    // dump throws on strings that are not valid UTF-8, so no text is produced for them.
    try {
        return value.dump(2, ' ', true) + "\n";
    } catch (const json::exception& error) {
        throw ValueError(json_error_text(error));
    }
}

std::string compact_json_text(const json& value) {
    try {
        return value.dump(-1, ' ', true);
    } catch (const json::exception& error) {
        throw ValueError(json_error_text(error));
    }
}

std::string result_json_text(const ordered_json& value) {
    try {
        return value.dump(2, ' ', true) + "\n";
    } catch (const ordered_json::exception& error) {
        throw ValueError(json_error_text(error));
    }
}

bool is_json_integer(const json& value) {
    return value.is_number_integer();
}

std::optional<std::int64_t> json_integer(const json& value) {
    // Unsigned comes first because is_number_integer holds for unsigned values too, and reading
    // those as signed could wrap: 9223372036854775808 gives 9223372036854775807 here instead of a
    // negative number.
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

bool json_size_equals(const json& value, std::uint64_t size) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>() == size;
    }
    // The sign is tested before the cast, since -1 would become 18446744073709551615 and could
    // equal a size.
    return value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
           static_cast<std::uint64_t>(value.get<std::int64_t>()) == size;
}

}  // namespace vornak
