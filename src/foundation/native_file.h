// The few operations on an operating-system file handle that every writer of
// files shares, with the platform branches kept here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace vornak {

#ifdef _WIN32
using NativeHandle = void*;  // HANDLE
#else
using NativeHandle = int;  // file descriptor
#endif

// The calling thread's last operating-system error.
std::error_code last_system_error();

// Writes every byte at the handle's position; failures name the path.
void write_all(NativeHandle handle, const void* data, std::size_t size, const std::filesystem::path& path);

// Writes every byte at an absolute offset, leaving the position alone.
void write_all_at(NativeHandle handle, std::uint64_t offset, const void* data, std::size_t size,
                  const std::filesystem::path& path);

// Asks the system to start writing a range of the file to storage without
// waiting for it, so that a later sync finds little left to do. A hint only:
// it does nothing where the system offers no such call, and never fails.
void start_write_back(NativeHandle handle, std::uint64_t offset, std::uint64_t length);

}  // namespace vornak
