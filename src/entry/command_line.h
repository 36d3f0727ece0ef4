// The subcommand line: eleven subcommands that each print one JSON object.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vornak::entry {

inline constexpr const char* PROGRAM_DESCRIPTION =
    "Verify user-owned title inputs and prepare a private Velmora content index.";

// The value of an integer option: decimal digits with an optional leading
// minus sign that fit an int ("010" is ten); nothing for anything else
// ("0x10", "+1", "1.5", "").
std::optional<int> decimal_integer(std::string_view text);

// Parses the arguments (without the program name), runs the subcommand and
// prints its result. Returns 0 on success, 1 when the subcommand fails with a
// reported failure, 2 on a malformed line.
int run_command_line(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace vornak::entry
