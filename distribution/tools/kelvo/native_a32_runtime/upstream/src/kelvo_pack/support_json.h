// Kelvo translator: reading JSON documents and writing JSON text pieces.
// Include as "kelvo_pack/support_json.h".
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelvo {

// The file's JSON object (a UTF-8 byte-order mark is skipped). Text that is
// not JSON, or JSON that is not an object, is an InputError.
nlohmann::json load_json_object(const std::filesystem::path& path);

// A true integer: never a boolean or a floating-point number.
bool is_json_integer(const nlohmann::json& value);

// Writes `text` as a JSON string with ASCII escapes (UTF-8 sequences become
// \u escapes; bytes that are not UTF-8 are an InputError).
void write_json_string(std::ostream& out, std::string_view text);

}  // namespace kelvo
