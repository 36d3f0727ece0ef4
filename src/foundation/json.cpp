#include "foundation/json.h"

#include <limits>

#include "foundation/errors.h"
#include "foundation/files.h"

namespace vornak {

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

}  // namespace

json parse_json(std::string_view text) {
    try {
        return json::parse(text);
    } catch (const json::exception& error) {
        throw ValueError(error.what());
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
        throw ValueError(path.string() + " does not contain a JSON object");
    }
    return value;
}

std::string canonical_json_text(const json& value) {
    try {
        return value.dump(2, ' ', true) + "\n";
    } catch (const json::exception& error) {
        throw ValueError(error.what());
    }
}

std::string compact_json_text(const json& value) {
    try {
        return value.dump(-1, ' ', true);
    } catch (const json::exception& error) {
        throw ValueError(error.what());
    }
}

std::string result_json_text(const ordered_json& value) {
    try {
        return value.dump(2, ' ', true) + "\n";
    } catch (const ordered_json::exception& error) {
        throw ValueError(error.what());
    }
}

bool is_json_integer(const json& value) {
    return value.is_number_integer();
}

std::optional<std::int64_t> json_integer(const json& value) {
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
    return value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
           static_cast<std::uint64_t>(value.get<std::int64_t>()) == size;
}

}  // namespace vornak
