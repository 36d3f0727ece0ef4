/*
 * Reads a file's size and last write time, by path or from an open handle. Both overloads use one
 * converter per platform, so their stamps are comparable: bytes, and nanoseconds since 1970. A
 * failed system call throws a filesystem_error that carries the path.
 */
#include "foundation/file_stamp.h"

#include <cerrno>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace vornak {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// Windows counts 100 ns intervals since 1601.
FileStamp from_windows(DWORD size_high, DWORD size_low, FILETIME written_at) {
    constexpr std::int64_t EPOCH_DIFFERENCE_100NS = 116444736000000000;
    // The high half is widened before the shift, as a 32-bit value cannot be shifted by 32. High 1
    // and low 5 give 4294967301.
    const std::uint64_t size = (static_cast<std::uint64_t>(size_high) << 32) | size_low;
    const std::int64_t written = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(written_at.dwHighDateTime) << 32) | written_at.dwLowDateTime);
    // The subtraction moves the origin to 1970 and the factor turns intervals into nanoseconds:
    // one interval past the new origin gives 100, and earlier times are negative.
    return {size, (written - EPOCH_DIFFERENCE_100NS) * 100};
}
#else
FileStamp from_status(const struct stat& status) {
    // Seconds are widened before multiplying, so a narrow time_t cannot overflow: 2 s and 5 ns
    // give 2000000005.
    return {static_cast<std::uint64_t>(status.st_size),
            static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}
#endif

}  // namespace

FileStamp file_stamp(const fs::path& path) {
#ifdef _WIN32
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        throw fs::filesystem_error("cannot read file status", path, last_system_error());
    }
    return from_windows(data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime);
#else
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        throw fs::filesystem_error("cannot read file status", path, std::error_code(errno, std::generic_category()));
    }
    return from_status(status);
#endif
}

// Asking the handle stamps the file that is open, even if the path has since been renamed or
// replaced; the path serves only the error.
FileStamp file_stamp(NativeHandle handle, const fs::path& path) {
#ifdef _WIN32
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handle, &information)) {
        throw fs::filesystem_error("cannot read file status", path, last_system_error());
    }
    return from_windows(information.nFileSizeHigh, information.nFileSizeLow, information.ftLastWriteTime);
#else
    struct stat status {};
    if (::fstat(handle, &status) != 0) {
        throw fs::filesystem_error("cannot read file status", path, std::error_code(errno, std::generic_category()));
    }
    return from_status(status);
#endif
}

}  // namespace vornak
