// Files and bytes for the renderer's offline tools (the pass shader compiler
// and the device pipeline helper).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::renderer {

// A failure the tool reports on its error stream before it exits non-zero.
class ToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The whole file, refused with ToolError when it is not a regular file or is
// larger than `limit` bytes (checked before anything is read).
std::string read_bounded(const std::filesystem::path& path, std::uintmax_t limit);

// Writes the bytes beside the target, flushes them to disk and renames them
// over it, so a reader sees the old file or the new one, never a part.
// Creates missing parent directories; throws std::filesystem::filesystem_error.
void write_atomically(const std::filesystem::path& path, std::string_view bytes);

// The raw 32-byte SHA-256 of the bytes, and lower-case hexadecimal text.
std::string sha256(std::string_view bytes);
std::string hex(std::string_view bytes);

void put_u32(std::string& bytes, std::uint32_t value);
std::uint32_t get_u32(std::string_view bytes, std::size_t offset);

// An absolute, lexically normal path with symbolic links of its existing
// part resolved.
std::filesystem::path resolved(const std::filesystem::path& path);

}  // namespace velmora::renderer
