// Runs a program as a child process and captures what it prints.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vornak::testing {

struct ProcessResult {
    int exit_status = -1;  // exit code, or 128 + signal for a killed child
    std::string out;
    std::string err;
};

struct ProcessOptions {
    // The complete environment of the child; the parent's when absent.
    std::optional<std::map<std::string, std::string>> environment;
    std::optional<std::filesystem::path> working_directory;
};

// Runs program with arguments (argv[0] is the program path) and waits for it.
ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                          const ProcessOptions& options = {});

}  // namespace vornak::testing
