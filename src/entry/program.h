// The edge of the program: what happens around the chosen mode. A mode whose
// result is printed needs standard output; a failure of any kind ends with a
// diagnostic on the error stream; a result that cannot be written fails the
// run.
#pragma once

#include <exception>
#include <ostream>
#include <string>
#include <vector>

#include "entry/dispatch.h"

namespace vornak::entry {

// Runs the entry with the arguments after the program name and gives the
// process exit status. output_open tells whether standard output (out) was
// open at start: the modes that print results refuse to run without it.
int run_program(const std::vector<std::string>& arguments, bool output_open, std::ostream& out,
                std::ostream& err, const WindowModes& window_modes = {});

// The diagnostic for a failure that reached the edge of the program, naming
// what happened in words (never a library's type name alone).
std::string unexpected_failure_text(std::exception_ptr failure);

// Makes std::terminate (an exception that escapes a thread) print the
// diagnostic before the program aborts.
void install_terminate_diagnostic();

}  // namespace vornak::entry
