// Kelvo translator JSON helpers, on nlohmann/json.
#include "kelvo_pack/support_json.h"

#include <ostream>

#include "kelvo_pack/support_files.h"

namespace kelvo {

// Loads a document by reading the whole file, parsing it and insisting on an object at the top,
// and writes single strings as JSON text. Exceptions of the JSON library are rethrown as
// InputError, so callers need not know the library's types; file errors pass through unchanged.
nlohmann::json load_json_object(const std::filesystem::path& path) {
    const std::string text = read_file_bytes(path);
    std::string_view view(text);
    if (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(view);
    } catch (const nlohmann::json::exception& error) {
        throw InputError(error.what());
    }
    if (!value.is_object()) throw InputError(path.string() + " does not contain a JSON object");
    return value;
}

bool is_json_integer(const nlohmann::json& value) { return value.is_number_integer(); }

void write_json_string(std::ostream& out, std::string_view text) {
    try {
        // The arguments ask for no indentation and for ASCII output; the default strict error
        // handler throws on invalid UTF-8.
        out << nlohmann::json(text).dump(-1, ' ', true);
    } catch (const nlohmann::json::exception& error) {
        throw InputError(error.what());
    }
}

}  // namespace kelvo
