// What tells whether a file is still as it was: its size and modification
// time in nanoseconds since 1970.
#pragma once

#include <cstdint>
#include <filesystem>

#include "foundation/native_file.h"

namespace vornak {

struct FileStamp {
    std::uint64_t bytes = 0;
    std::int64_t mtime_ns = 0;

    bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at a path (links followed).
FileStamp file_stamp(const std::filesystem::path& path);
// The stamp of an open file; the path names it in failures.
FileStamp file_stamp(NativeHandle handle, const std::filesystem::path& path);

}  // namespace vornak
