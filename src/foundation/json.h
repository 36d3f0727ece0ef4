// JSON documents: reading objects and the exact serialisations Vornak writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/errors.h"

namespace vornak {

// Persistent documents keep their keys sorted; command-line results keep the
// order in which they were built.
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects a document may have. Documents
// of Vornak nest a few levels; the limit keeps hostile ones from exhausting
// the stack of every later walk over the value.
inline constexpr int MAX_JSON_DEPTH = 512;

// Parses text as Json (json or ordered_json). A document nested deeper than
// MAX_JSON_DEPTH is refused with ValueError while it is read, before any
// deeper value is built; malformed text fails with the decoder's exception.
// Every JSON text Vornak and its companions read goes through here.
template <typename Json>
Json parse_bounded_json(std::string_view text) {
    const auto refuse_deep = [](int depth, typename Json::parse_event_t event, Json&) {
        if (depth >= MAX_JSON_DEPTH &&
            (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start)) {
            throw ValueError("JSON document is nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
        }
        return true;
    };
    return Json::parse(text, refuse_deep);
}

// The decoder's message without its bracketed identifier
// ("[json.exception.parse_error.101] parse error ..." gives "parse error ...").
std::string json_error_text(const std::exception& error);

// Reads a UTF-8 file (one leading byte-order mark dropped) and gives its
// top-level object. Malformed text fails with the decoder's own message and
// any other top-level value with "{path} does not contain a JSON object";
// both are ValueError.
json load_json_object(const std::filesystem::path& path);

// Parses text as JSON (parse_bounded_json), turning decoder failures into
// ValueError with json_error_text.
json parse_json(std::string_view text);

// Canonical text of persistent documents: two-space indentation, keys sorted
// by code point, ": " between key and value, ASCII escapes, final line feed.
std::string canonical_json_text(const json& value);

// Compact form with sorted keys and ASCII escapes: no blanks, no line feed.
std::string compact_json_text(const json& value);

// Command-line result form: the canonical layout with keys in build order.
std::string result_json_text(const ordered_json& value);

// True for JSON integers (signed or unsigned); false for booleans and floats.
bool is_json_integer(const json& value);

// A true JSON integer as a signed value; unsigned values beyond the signed
// range saturate, which keeps them out of every smaller range. Nothing for
// booleans, fractions and other values.
std::optional<std::int64_t> json_integer(const json& value);

// Whether the value is a true JSON integer equal to a file size.
bool json_size_equals(const json& value, std::uint64_t size);

}  // namespace vornak
