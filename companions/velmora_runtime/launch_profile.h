// The launch profile as the runtime reads it: every option known, every
// fixed value exact, every path present, each option at most once.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora {

// Option -> value, ${profile_dir} expanded. Throws std::runtime_error naming
// the first problem.
std::map<std::string, std::string> read_launch_profile(const std::string& profile_path);

// Reads a JSON file of at most `limit` bytes; throws naming the file.
std::string read_small_file(const std::string& path, std::size_t limit, const char* label);

// Parses a document with Vornak's depth bound; a malformed or over-deep
// document gives a discarded value.
nlohmann::json parse_document(const std::string& text);

}  // namespace velmora
