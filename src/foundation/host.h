// Facts about the running host. Functions that depend on them take them as
// optional parameters so that tests can play any host.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vornak {

using Environment = std::map<std::string, std::string>;

// A snapshot of the process environment.
Environment process_environment();

// The processor name as the host reports it ("x86_64", "AMD64", "arm64").
std::string host_machine();

// The operating system's short lower-case name ("linux", "windows").
std::string host_system();

// The command-line arguments after the program name, as UTF-8. On Windows
// they come from the wide command line (argv is in the ANSI code page, which
// cannot hold every user's paths); on Linux they are argv as given.
std::vector<std::string> program_arguments(int argc, char** argv);

// Prepares the standard streams at start: a closed stream gets the null
// device, so that no file opened later takes its number and receives output
// meant for the stream; a Windows console prints UTF-8. Gives whether
// standard output was open.
bool prepare_standard_streams();

// The running executable, links resolved.
std::filesystem::path executable_path();

// The running process's id.
long current_process_id();

}  // namespace vornak
