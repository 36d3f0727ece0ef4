// Facts about the running host. Functions that depend on them take them as
// optional parameters so that tests can play any host.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace vornak {

using Environment = std::map<std::string, std::string>;

// A snapshot of the process environment.
Environment process_environment();

// The processor name as the host reports it ("x86_64", "AMD64", "arm64").
std::string host_machine();

// The operating system's short lower-case name ("linux", "windows").
std::string host_system();

// The running executable, links resolved.
std::filesystem::path executable_path();

// The running process's id.
long current_process_id();

}  // namespace vornak
