// Kelvo translator: the file helpers of the translator's tools (reading,
// atomic writing, quoting for messages). Include as "kelvo_pack/support_files.h".
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvo {

// Invalid input data of a translator tool (malformed CSV, document, argument).
class InputError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The whole file as bytes; a failure to open or read is a
// std::filesystem::filesystem_error.
std::string read_file_bytes(const std::filesystem::path& path);

// Writes a temporary beside `path` through `write` and renames it over
// `path`: the file is complete or absent. The temporary is removed when
// anything fails.
void write_file_atomically(const std::filesystem::path& path, const std::function<void(std::ostream&)>& write);
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// A value inside single quotes with control characters escaped, for messages.
std::string quoted_value(std::string_view value);

// A relative path with forward slashes and without "." components; a path
// that is empty, absolute, names a drive or climbs with ".." is an InputError.
std::string normalize_relative_path(std::string_view value);

std::string ascii_lower(std::string text);

}  // namespace kelvo
