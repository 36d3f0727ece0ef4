// Relative paths, atomic publication of files, and the catalog file check.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

#include "foundation/json.h"

namespace vornak {

// Opens a file for binary reading; failures name the file and the system's
// reason (std::filesystem::filesystem_error).
std::ifstream open_input_file(const std::filesystem::path& path);

// The whole file's bytes.
std::string read_file_bytes(const std::filesystem::path& path);

// Forward slashes, no empty, "." or ".." components, no colon, no leading
// slash. Refuses with "unsafe relative path: {value}" (ValueError).
std::string normalize_relative_path(std::string_view value);

// The value as it appears in messages: single-quoted, backslashes doubled,
// control characters escaped.
std::string quoted_value(std::string_view value);

// A file being written beside its target under a temporary name
// ".{name}.{random}{suffix}" (".tmp" unless told; created exclusively, 0600 on
// Linux). Nothing is
// visible at the target until commit(), which syncs the data and renames the
// temporary over the target in one step. A file that is never committed is
// removed, so a failed write leaves the target as it was.
class AtomicFile {
public:
    explicit AtomicFile(const std::filesystem::path& target, std::string_view suffix = ".tmp");
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    void write(std::span<const std::uint8_t> bytes);
    void write(std::string_view bytes);
    // Writes at an absolute offset of the temporary, past or over what is there.
    void write_at(std::uint64_t offset, std::string_view bytes);
    // Not durable: skips forcing the data to stable storage first, for cache
    // files whose contents are compared before every use (a crash may then
    // leave the target empty or short, never mixed).
    void commit(bool durable = true);

    const std::filesystem::path& temporary_path() const { return temporary_; }

private:
    void discard() noexcept;

    std::filesystem::path target_;
    std::filesystem::path temporary_;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int descriptor_ = -1;
#endif
    bool committed_ = false;
};

void atomic_write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
void atomic_write_bytes(const std::filesystem::path& path, std::string_view bytes);
// Writes the canonical JSON text of the value.
void atomic_write_json(const std::filesystem::path& path, const json& value);
// atomic_write_json, unless the path is a regular file (no link) that already
// holds exactly that text: then nothing is written or synced. Gives whether
// it wrote.
bool atomic_write_json_if_changed(const std::filesystem::path& path, const json& value);

// Checks a catalog file record ({path, bytes, sha256}) against the file under
// the package root and gives its path. Refuses linked paths, missing files and
// files whose size or digest differ, each with its own message (ValueError).
std::filesystem::path checked_file(const std::filesystem::path& root, const json& record);

// A directory "{parent}/{prefix}{12 random letters and digits}" that one step
// creates exclusively for its own files and that is removed with everything
// in it when the step ends. The parent must exist. A killed step leaves it
// behind; the owner of the prefix sweeps such leftovers.
class ScopedDirectory {
public:
    ScopedDirectory(const std::filesystem::path& parent, std::string_view prefix);
    ~ScopedDirectory();
    ScopedDirectory(const ScopedDirectory&) = delete;
    ScopedDirectory& operator=(const ScopedDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace vornak
