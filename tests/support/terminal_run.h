// Runs a program whose error stream is a terminal (the slave of a fresh
// pseudo-terminal) while its standard output stays a pipe, for tests of what
// a program draws only on a terminal.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vornak::testing {

struct TerminalRun {
    int exit_status = -1;  // exit code, or 128 + signal
    std::string out;       // the standard output, from its pipe
    std::string terminal;  // everything written to the terminal
};

TerminalRun run_with_terminal_stderr(const std::filesystem::path& program, const std::vector<std::string>& arguments);

}  // namespace vornak::testing
