// Writes RomFS Level-3 images from an in-memory directory tree, laid out as
// the common 3DS tools lay them out: tables in the order directory hash
// table, directory metadata, file hash table, file metadata; bucket counts by
// the tools' rule; records pushed at the head of their bucket's chain; names
// hashed as UTF-16 units; 16-byte aligned file data. Optionally wrapped in an
// IVFC image (Level 3 at 0x1000, real level hashes). The image can be bent
// afterwards to produce the malformed cases readers must refuse.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vornak::testing {

struct RomfsFile {
    std::string name;  // UTF-8
    std::string data;
    // When above zero the payload is this many pseudo-random bytes derived
    // from `seed`, generated while writing (for images too big to hold).
    std::uint64_t generated_size = 0;
    std::uint64_t seed = 0;

    std::uint64_t size() const { return generated_size > 0 ? generated_size : data.size(); }
};

struct RomfsDirectory {
    std::string name;  // UTF-8; empty for the root
    std::vector<RomfsDirectory> directories;
    std::vector<RomfsFile> files;

    // The directory at a "/"-separated path below this one, created when missing.
    RomfsDirectory& directory(std::string_view path);
    // Adds a file at a path, creating its parent directories.
    RomfsFile& add_file(std::string_view path, std::string data);
    RomfsFile& add_generated_file(std::string_view path, std::uint64_t size, std::uint64_t seed);
};

// The tree of a directory on disk: regular files and directories only (a
// link is refused), names in byte order so that the image does not depend on
// the order the system lists them.
RomfsDirectory romfs_tree_of(const std::filesystem::path& directory);

// A tree as flat records linked by parent index, for trees too deep to nest
// as RomfsDirectory values or to address by path. Directory 0 is the root;
// the walk order of the written image follows the order of the records.
struct RomfsRecords {
    struct Directory {
        std::size_t parent;  // index of the parent directory
        std::string name;    // UTF-8
    };
    struct File {
        std::size_t parent;
        RomfsFile file;
    };
    std::vector<Directory> directories{{0, ""}};
    std::vector<File> files;

    std::size_t add_directory(std::size_t parent, std::string name);
    void add_file(std::size_t parent, RomfsFile file);
};

// Choices real tools differ in; none of them changes the logical content.
struct RomfsLayout {
    bool ivfc = false;
    bool empty_files_at_zero = false;  // else the current aligned data offset
    bool reverse_records = false;      // records placed in reverse order (root still first)
    bool reverse_payloads = false;     // payloads placed in reverse record order
    std::uint32_t table_gap = 0;       // extra bytes before each table and the data (multiple of 16)
    std::uint32_t payload_gap = 0;     // extra bytes after each payload (multiple of 16)
    std::uint32_t directory_buckets = 0;  // 0: the tools' count
    std::uint32_t file_buckets = 0;
};

// The tools' bucket count for n entries: 3 below 3, n | 1 below 19, else the
// smallest value >= n divisible by none of 2, 3, 5, 7, 11, 13, 17.
std::uint32_t romfs_bucket_count(std::uint32_t entries);

// The lookup hash, written independently of the reader under test.
std::uint32_t romfs_name_hash(std::uint32_t parent, std::u16string_view name);
std::u16string utf16_from_utf8(std::string_view text);
std::string utf16le_bytes(std::u16string_view text);

// Byte positions of the fields inside a record.
namespace romfs_field {
inline constexpr std::size_t DIRECTORY_PARENT = 0;
inline constexpr std::size_t DIRECTORY_SIBLING = 4;
inline constexpr std::size_t DIRECTORY_CHILD = 8;
inline constexpr std::size_t DIRECTORY_FILE = 12;
inline constexpr std::size_t DIRECTORY_HASH_NEXT = 16;
inline constexpr std::size_t DIRECTORY_NAME_LENGTH = 20;
inline constexpr std::size_t FILE_PARENT = 0;
inline constexpr std::size_t FILE_SIBLING = 4;
inline constexpr std::size_t FILE_DATA_OFFSET = 8;  // u64
inline constexpr std::size_t FILE_DATA_SIZE = 16;   // u64
inline constexpr std::size_t FILE_HASH_NEXT = 24;
inline constexpr std::size_t FILE_NAME_LENGTH = 28;
}  // namespace romfs_field

// Level-3 header word indexes.
namespace romfs_header {
inline constexpr std::size_t LENGTH = 0;
inline constexpr std::size_t DIRECTORY_HASH_OFFSET = 1;
inline constexpr std::size_t DIRECTORY_HASH_LENGTH = 2;
inline constexpr std::size_t DIRECTORY_TABLE_OFFSET = 3;
inline constexpr std::size_t DIRECTORY_TABLE_LENGTH = 4;
inline constexpr std::size_t FILE_HASH_OFFSET = 5;
inline constexpr std::size_t FILE_HASH_LENGTH = 6;
inline constexpr std::size_t FILE_TABLE_OFFSET = 7;
inline constexpr std::size_t FILE_TABLE_LENGTH = 8;
inline constexpr std::size_t DATA_OFFSET = 9;
}  // namespace romfs_header

enum class RomfsKind { DIRECTORY, FILE };

class RomfsImage {
public:
    // Level-3 header words.
    std::uint32_t header(std::size_t index) const;
    void set_header(std::size_t index, std::uint32_t value);

    // Offsets of records inside their metadata table, by path ("" is the root).
    std::uint32_t directory_offset(std::string_view path) const;
    std::uint32_t file_offset(std::string_view path) const;
    // Data offset of a file, relative to the file data.
    std::uint64_t data_offset(std::string_view path) const;

    std::uint32_t field(RomfsKind kind, std::string_view path, std::size_t position) const;
    void set_field(RomfsKind kind, std::string_view path, std::size_t position, std::uint32_t value);
    void set_field64(RomfsKind kind, std::string_view path, std::size_t position, std::uint64_t value);
    // Overwrites a record's name with one of the same UTF-16 length.
    void rename(RomfsKind kind, std::string_view path, std::string_view name);

    // Raw bytes of a metadata table, at offsets inside the table.
    std::string table_bytes(RomfsKind kind, std::uint32_t offset, std::uint32_t length) const;
    void overwrite(RomfsKind kind, std::uint32_t offset, std::string_view bytes);

    // Faults in the lookup tables.
    void move_to_wrong_bucket(RomfsKind kind, std::string_view path);  // filed under the next bucket
    void drop_from_chains(RomfsKind kind, std::string_view path);      // reachable, in no chain
    void unlink_file(std::string_view path);  // out of its directory's list, still in its chain

    // Where Level 3 starts in the written image.
    std::uint32_t level3_start() const { return ivfc_ ? 0x1000 : 0; }
    bool ivfc() const { return ivfc_; }

    // The whole image, or streamed to a file (constant memory for generated payloads).
    std::string bytes() const;
    void write(const std::filesystem::path& path) const;
    // Positional sink: called with offsets from the image start, not in
    // ascending order (an IVFC header comes last); lets a container builder
    // place the image inside a larger file.
    void emit(const std::function<void(std::uint64_t offset, std::string_view bytes)>& sink) const;

private:
    friend RomfsImage build_romfs(const RomfsDirectory& root, const RomfsLayout& layout);
    friend RomfsImage build_romfs(const RomfsRecords& records, const RomfsLayout& layout);

    std::size_t record_position(RomfsKind kind, std::string_view path) const;
    std::uint32_t table_offset(RomfsKind kind) const;
    std::uint32_t hash_table_offset(RomfsKind kind) const;
    std::uint32_t bucket_count(RomfsKind kind) const;
    std::uint32_t load(std::size_t position) const;
    void store(std::size_t position, std::uint32_t value);
    void unlink_from_chain(RomfsKind kind, std::uint32_t record);
    void emit_level3(const std::function<void(std::uint64_t, std::string_view)>& sink) const;

    struct Payload {
        std::uint64_t offset;  // from the file data offset
        std::size_t file;      // index into files_
    };

    bool ivfc_ = false;
    std::string metadata_;  // Level-3 bytes before the file data
    std::uint64_t data_size_ = 0;
    std::vector<Payload> payloads_;
    std::vector<RomfsFile> files_;  // owned copies of the payload sources
    std::map<std::string, std::uint32_t, std::less<>> directories_;
    std::map<std::string, std::uint32_t, std::less<>> file_records_;
    // Record offsets by index of the records the image was built from.
    std::vector<std::uint32_t> directory_offsets_;
    std::vector<std::uint32_t> file_offsets_;
};

RomfsImage build_romfs(const RomfsDirectory& root, const RomfsLayout& layout = {});
// The same from flat records; the path-addressed editing below then finds no
// records, since such an image keeps no paths.
RomfsImage build_romfs(const RomfsRecords& records, const RomfsLayout& layout = {});

// Fills `out` with the pseudo-random bytes at `offset` of a generated payload.
void generated_bytes(std::uint64_t seed, std::uint64_t offset, char* out, std::size_t length);

}  // namespace vornak::testing
