/*
 * Writes whole buffers to raw operating-system handles on Windows and POSIX. Both writers loop,
 * moving the data pointer on by what the system accepted until nothing is left, so a partial write
 * is carried on and a size of 0 makes no system call. A failure throws fs::filesystem_error with
 * the path and the system's code; bytes written before it stay in the file.
 */
#include "foundation/native_file.h"

#include <cerrno>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vornak {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// WriteFile takes a 32-bit length; larger writes go in pieces of 1 GiB.
DWORD piece_of(std::size_t left) {
    // For example, 2.5 GiB goes out as 1 GiB, 1 GiB and 0.5 GiB.
    return left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
}
#endif

}  // namespace

std::error_code last_system_error() {
#ifdef _WIN32
    return std::error_code(static_cast<int>(GetLastError()), std::system_category());
#else
    return std::error_code(errno, std::generic_category());
#endif
}

void write_all(NativeHandle handle, const void* data, std::size_t size, const fs::path& path) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
#ifdef _WIN32
        DWORD written = 0;
        if (!WriteFile(handle, bytes, piece_of(size), &written, nullptr)) {
            throw fs::filesystem_error("cannot write file", path, last_system_error());
        }
#else
        const ssize_t written = ::write(handle, bytes, size);
        if (written < 0) {
            // A signal arrived before anything was written, so the same bytes are tried again.
            if (errno == EINTR) {
                continue;
            }
            throw fs::filesystem_error("cannot write file", path, last_system_error());
        }
#endif
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

void write_all_at(NativeHandle handle, std::uint64_t offset, const void* data, std::size_t size,
                  const fs::path& path) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
#ifdef _WIN32
        OVERLAPPED position{};
        // The 64-bit offset travels as two 32-bit halves: 0x100000010 becomes Offset 0x10 and
        // OffsetHigh 1.
        position.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
        position.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD written = 0;
        if (!WriteFile(handle, bytes, piece_of(size), &written, &position)) {
            throw fs::filesystem_error("cannot write file", path, last_system_error());
        }
#else
        const ssize_t written = ::pwrite(handle, bytes, size, static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw fs::filesystem_error("cannot write file", path, last_system_error());
        }
#endif
        bytes += written;
        // The offset moves with the data; otherwise the next piece would overwrite this one.
        offset += static_cast<std::uint64_t>(written);
        size -= static_cast<std::size_t>(written);
    }
}

// The system call's result is ignored, so this is no proof that data reached storage; durability
// still needs a sync.
void start_write_back(NativeHandle handle, std::uint64_t offset, std::uint64_t length) {
#ifdef __linux__
    ::sync_file_range(handle, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
#else
    (void)handle;
    (void)offset;
    (void)length;
#endif
}

}  // namespace vornak
