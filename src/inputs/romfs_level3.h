// Reading RomFS Level-3 metadata: positional reads of an image, the records
// of the directory and file tables and the walk of the tree. Shared by the
// fingerprint and the regional adaptation, which refuse the same faults with
// their own messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornak::inputs::level3 {

inline constexpr std::uint32_t INVALID = 0xFFFFFFFF;
inline constexpr std::uint64_t IVFC_LEVEL3_START = 4096;
inline constexpr std::uint32_t HEADER_LENGTH = 40;
inline constexpr std::uint64_t MAX_TABLE_LENGTH = 16777216;
inline constexpr std::size_t DIRECTORY_FIXED_SIZE = 24;
inline constexpr std::size_t FILE_FIXED_SIZE = 32;

std::uint32_t load_u32(std::string_view bytes, std::size_t offset);
std::uint64_t load_u64(std::string_view bytes, std::size_t offset);
void store_u32(std::string& bytes, std::size_t offset, std::uint32_t value);

// An image opened for positional reads, which may come from several threads.
// Offsets given to read() are relative to the Level-3 start: byte 4096 when
// the image begins with "IVFC", else byte 0.
class ImageFile {
public:
    ImageFile(const std::filesystem::path& path, std::string outside_message, std::string truncated_message);
    ~ImageFile();
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    std::uint64_t start() const { return start_; }
    std::uint64_t size() const { return size_; }
    // Image size minus the Level-3 start; negative for an IVFC image shorter than its start.
    std::int64_t usable() const { return static_cast<std::int64_t>(size_) - static_cast<std::int64_t>(start_); }

    // Exactly `length` bytes at a Level-3 offset; refuses extents beyond the
    // usable size and short reads with the messages given at construction.
    std::string read(std::uint64_t offset, std::uint64_t length) const;
    // Up to `length` bytes at an absolute offset; 0 at the end of the file.
    std::size_t read_at(std::uint64_t absolute, char* buffer, std::size_t length) const;

private:
    std::filesystem::path path_;
    std::string outside_message_;
    std::string truncated_message_;
    std::uint64_t size_ = 0;
    std::uint64_t start_ = 0;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int descriptor_ = -1;
#endif
};

// The messages a caller gives each fault found while reading and walking.
struct Messages {
    std::string record;                // offset not 4-aligned or fixed part outside the table
    std::string name_bounds;           // odd name length or name outside the table
    std::string directory_name;        // a directory name that is no valid path component
    std::string file_name;             // the same for a file
    std::string cyclic_directory;
    std::string directory_ancestry;
    std::string cyclic_file;
    std::string file_ancestry;
    std::string file_bounds;           // payload ends beyond the usable size
    std::string overlapping_records;
};

// Records keep their parent's index, never a path: a path grows with its
// depth, so a path per record would cost memory quadratic in the depth of a
// hostile tree. Paths are composed only where they are needed.
struct DirectoryRecord {
    std::uint32_t offset = 0;
    std::uint32_t parent = 0;
    std::uint32_t sibling = INVALID;
    std::uint32_t child = INVALID;
    std::uint32_t first_file = INVALID;
    std::uint32_t next_in_bucket = INVALID;
    std::size_t parent_index = 0;  // index of the parent in Tree::directories (0 for the root)
    std::string name;              // UTF-16LE bytes as stored
    std::string text;              // the name in UTF-8
};

struct FileRecord {
    std::uint32_t offset = 0;
    std::uint32_t parent = 0;
    std::uint32_t sibling = INVALID;
    std::uint64_t data_offset = 0;
    std::uint64_t size = 0;
    std::uint32_t next_in_bucket = INVALID;
    std::size_t parent_index = 0;  // index of its directory in Tree::directories
    std::string name;
    std::string text;
};

// The records reached from the root, in the order of the walk; the root is
// directories[0].
struct Tree {
    std::vector<DirectoryRecord> directories;
    std::vector<FileRecord> files;
};

// Walks the tree depth first from the root at offset 0 (siblings and children
// from a stack, files along their sibling links), checking every record as it
// is read, and then that the records of each table do not overlap.
// `payload_limit` bounds file data offset + data offset + size.
Tree walk_tree(std::string_view directory_table, std::string_view file_table, std::uint64_t file_data_offset,
               std::uint64_t payload_limit, const Messages& messages);

// Fails with `message` when two records share a path. The walk has checked
// every parent link, so two directories share a path exactly when they share
// a parent and a name; the same holds for files once the directories' paths
// are known to be distinct.
template <typename Record>
void require_unique_paths(const std::vector<Record>& records, const std::string& message);

// The directory at a path given as its components, or nothing.
std::optional<std::size_t> find_directory(const Tree& tree, std::initializer_list<std::string_view> components);
// The file of that name directly in a directory, or nothing.
std::optional<std::size_t> find_file(const Tree& tree, std::size_t directory, std::string_view name);

// UTF-8 text of a UTF-16LE name; false when the units are not valid UTF-16.
bool decode_utf16le(std::string_view units, std::string& text);

}  // namespace vornak::inputs::level3
