// Kelvo translator: SHA-256 as 64 lower-case hexadecimal digits.
// Include as "kelvo_pack/support_digest.h".
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace kelvo {

std::string sha256_hex(std::span<const std::uint8_t> bytes);
// Streams the file in pieces; a failure to read is a std::system_error.
std::string sha256_file(const std::filesystem::path& path);

}  // namespace kelvo
