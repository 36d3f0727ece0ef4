#include "entry/output.h"

namespace vornak::entry {

void print_result(std::ostream& out, const ordered_json& result) {
    out << result_json_text(result);
    out.flush();
}

void print_error(std::ostream& out, std::string_view message) {
    ordered_json error;
    error["status"] = "error";
    // A message may carry bytes that are not UTF-8 (a path, an OS text); they
    // are replaced rather than failing the report itself.
    error["error"] = ordered_json(std::string(message));
    out << error.dump(2, ' ', true, ordered_json::error_handler_t::replace) << "\n";
    out.flush();
}

}  // namespace vornak::entry
