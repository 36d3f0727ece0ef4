// The output convention of the subcommand line: one JSON object on standard
// output per run.
#pragma once

#include <ostream>
#include <string_view>

#include "foundation/json.h"

namespace vornak::entry {

// Prints a result object with its keys in build order.
void print_result(std::ostream& out, const ordered_json& result);

// Prints {"status": "error", "error": message}.
void print_error(std::ostream& out, std::string_view message);

}  // namespace vornak::entry
