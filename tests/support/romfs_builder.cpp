/*
 * Builds RomFS images from directory trees or flat record lists, lets tests alter the metadata,
 * and writes the result as a bare Level 3 or wrapped in IVFC hash levels. build_romfs lays out
 * header, hash tables and records in metadata_ and keeps the payloads as a separate list, so large
 * generated files take no memory. The editing methods patch metadata_ in place and find records
 * through the path maps filled by the tree overload. emit streams pieces with their offsets to a
 * sink; bytes and write are two such sinks.
 */
#include "support/romfs_builder.h"

#include <algorithm>
#include <deque>
#include <fstream>
#include <stdexcept>

#include "foundation/digest.h"
#include "foundation/files.h"

namespace vornak::testing {

namespace fs = std::filesystem;

namespace {

// Marks an empty bucket and the end of a chain or list. Zero cannot serve for this, because it is
// the offset of the first record in a table.
constexpr std::uint32_t INVALID = 0xFFFFFFFF;
constexpr std::uint32_t HEADER_LENGTH = 40;
constexpr std::uint64_t IVFC_BLOCK = 4096;
constexpr std::uint32_t IVFC_BLOCK_LOG2 = 12;
constexpr std::size_t IVFC_HEADER_SIZE = 0x5C;
constexpr std::size_t IVFC_MASTER_HASH_OFFSET = 0x60;

// Rounds up to a multiple of any nonzero step: 33 to 16 gives 48, while 32 stays 32.
std::uint64_t align(std::uint64_t value, std::uint64_t to) {
    return (value + to - 1) / to * to;
}

// Overwrites four bytes in place, lowest first; the string must already be long enough.
void put32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
    }
}

void put64(std::string& bytes, std::size_t at, std::uint64_t value) {
    put32(bytes, at, static_cast<std::uint32_t>(value));
    put32(bytes, at + 4, static_cast<std::uint32_t>(value >> 32));
}

std::uint32_t get32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

// A pure function of its input, so any word of generated content can be computed without the words
// before it.
std::uint64_t splitmix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Empty parts are dropped: "a//b/" gives a and b, and "" or "/" gives no parts at all. The views
// point into the argument, which must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        std::size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        if (!part.empty()) {
            parts.push_back(part);
        }
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return parts;
}

// The root has the empty path, so its children get no leading slash. The results are the keys
// under which paths are looked up later.
std::string join(const std::string& parent, const std::string& name) {
    return parent.empty() ? name : parent + "/" + name;
}

// SHA-256 of each `IVFC_BLOCK` block of a stream, the last one zero-padded.
class BlockHasher {
public:
    // The pieces may have any size, since a partial block waits in block_ for the next call. After
    // 5000 bytes there is one digest, and 904 bytes are waiting.
    void update(std::string_view bytes) {
        while (!bytes.empty()) {
            std::size_t take = std::min(bytes.size(), static_cast<std::size_t>(IVFC_BLOCK) - block_.size());
            block_.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            if (block_.size() == IVFC_BLOCK) {
                flush();
            }
        }
    }
    // Pads and hashes a waiting partial block; a stream that ended on a block boundary gets no
    // extra digest, and an empty one gives an empty result. The hashes are moved out, so this is
    // the last call on a hasher.
    std::string finish() {
        if (!block_.empty()) {
            block_.resize(IVFC_BLOCK, '\0');
            flush();
        }
        return std::move(hashes_);
    }

private:
    void flush() {
        Sha256 hash;
        hash.update(block_);
        auto digest = hash.digest();
        hashes_.append(reinterpret_cast<const char*>(digest.data()), digest.size());
        block_.clear();
    }
    std::string block_;
    std::string hashes_;
};

std::string hash_blocks(std::string_view bytes) {
    BlockHasher hasher;
    hasher.update(bytes);
    return hasher.finish();
}

}  // namespace

// ---- tree --------------------------------------------------------------------

RomfsDirectory& RomfsDirectory::directory(std::string_view path) {
    // Walks down one part at a time and creates what is missing, so repeating a path leads to the
    // same directory. An empty path returns this directory.
    RomfsDirectory* current = this;
    for (std::string_view part : split_path(path)) {
        auto found = std::find_if(current->directories.begin(), current->directories.end(),
                                  [&](const RomfsDirectory& d) { return d.name == part; });
        if (found == current->directories.end()) {
            current->directories.push_back(RomfsDirectory{std::string(part), {}, {}});
            current = &current->directories.back();
        } else {
            current = &*found;
        }
    }
    return *current;
}

RomfsFile& RomfsDirectory::add_file(std::string_view path, std::string data) {
    std::size_t slash = path.rfind('/');
    RomfsDirectory& parent = slash == std::string_view::npos ? *this : directory(path.substr(0, slash));
    // Without a slash, npos + 1 wraps to 0 and the whole path is the name. Existing names are not
    // looked for, so adding a path twice gives two entries.
    parent.files.push_back(RomfsFile{std::string(path.substr(slash + 1)), std::move(data), 0, 0});
    return parent.files.back();
}

RomfsFile& RomfsDirectory::add_generated_file(std::string_view path, std::uint64_t size, std::uint64_t seed) {
    // The data stays empty; size and seed are enough to produce the content when the image is
    // emitted.
    RomfsFile& file = add_file(path, std::string());
    file.generated_size = size;
    file.seed = seed;
    return file;
}

// The content depends on seed and absolute offset alone, so reading a file in pieces of any size
// gives the same bytes. Offset 13 starts in word 1 and skips its first 5 bytes; later words are
// used from their first byte.
void generated_bytes(std::uint64_t seed, std::uint64_t offset, char* out, std::size_t length) {
    std::uint64_t word_index = offset / 8;
    std::size_t skip = static_cast<std::size_t>(offset % 8);
    while (length > 0) {
        std::uint64_t word = splitmix64(seed * 0x100000001B3ull ^ word_index);
        for (std::size_t i = skip; i < 8 && length > 0; ++i, --length) {
            *out++ = static_cast<char>(word >> (8 * i));
        }
        skip = 0;
        ++word_index;
    }
}

// ---- names and hashing -----------------------------------------------------------

std::uint32_t romfs_bucket_count(std::uint32_t entries) {
    // Small counts become at least 3 and then odd: 2 gives 3, 4 gives 5, 18 gives 19. Larger ones
    // grow until no prime up to 17 divides them, so 20 passes over 21 and 22 to 23.
    if (entries < 3) {
        return 3;
    }
    if (entries < 19) {
        return entries | 1;
    }
    // The result need not be prime: 361 is 19 times 19 and is kept.
    std::uint32_t count = entries;
    auto divisible = [](std::uint32_t n) {
        for (std::uint32_t p : {2u, 3u, 5u, 7u, 11u, 13u, 17u}) {
            if (n % p == 0) {
                return true;
            }
        }
        return false;
    };
    while (divisible(count)) {
        ++count;
    }
    return count;
}

// The parent's record offset seeds the hash, so equal names in different directories usually get
// different values. Each UTF-16 unit is mixed in after a rotation right by 5 bits. An empty name
// under parent 0 gives 123456789, which falls into bucket 0 of 3.
std::uint32_t romfs_name_hash(std::uint32_t parent, std::u16string_view name) {
    std::uint32_t hash = parent ^ 123456789u;
    for (char16_t unit : name) {
        hash = ((hash >> 5) | (hash << 27)) ^ static_cast<std::uint32_t>(unit);
    }
    return hash;
}

std::u16string utf16_from_utf8(std::string_view text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        auto byte = static_cast<std::uint8_t>(text[i]);
        std::uint32_t code = byte;
        // The lead byte tells the length of the sequence, and the mask below keeps its payload
        // bits. For C3 A9 the length is 2 and the mask 0x1F, leaving 3; adding the low six bits of
        // A9 gives 0xE9.
        std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        if (length > 1) {
            code = byte & (0x7F >> length);
        }
        // The second condition keeps a sequence that is cut off by the end of the text from
        // reading past it.
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
            code = (code << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
        }
        i += length;
        // Code points beyond 16 bits become a surrogate pair. 0x1F600 leaves 0xF600 after the
        // subtraction, which splits into 0xD83D and 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (code >> 10));
            out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            out += static_cast<char16_t>(code);
        }
    }
    return out;
}

// Writes the low byte first whatever the byte order of the host.
std::string utf16le_bytes(std::u16string_view text) {
    std::string bytes;
    for (char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

// ---- building ------------------------------------------------------------------

std::size_t RomfsRecords::add_directory(std::size_t parent, std::string name) {
    // The returned index is what later calls pass as parent. It is a position in the list, not a
    // record offset, which does not exist before build_romfs places the records.
    directories.push_back({parent, std::move(name)});
    return directories.size() - 1;
}

void RomfsRecords::add_file(std::size_t parent, RomfsFile file) {
    files.push_back({parent, std::move(file)});
}

RomfsImage build_romfs(const RomfsDirectory& root, const RomfsLayout& layout) {
    // Directories breadth first, the way the tools add them; files directory by directory.
    RomfsRecords records;
    // Serves as the queue of the breadth-first walk and grows while the loop runs, hence the loop
    // by index. Position i here, in directory_paths and in the records must mean the same
    // directory, with the root at 0. A root holding a and c, where a holds b, gives root, a, c, b.
    std::vector<const RomfsDirectory*> sources{&root};
    std::vector<std::string> directory_paths{""};
    std::vector<std::string> file_paths;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        for (const RomfsDirectory& child : sources[i]->directories) {
            records.add_directory(i, child.name);
            sources.push_back(&child);
            directory_paths.push_back(join(directory_paths[i], child.name));
        }
        for (const RomfsFile& file : sources[i]->files) {
            records.add_file(i, file);
            file_paths.push_back(join(directory_paths[i], file.name));
        }
    }
    // The other overload returns offsets in the order of the records, so they pair up with the
    // collected paths by index. Images built straight from records do not get these maps, and
    // lookups by path do not work on them.
    RomfsImage image = build_romfs(records, layout);
    for (std::size_t i = 0; i < directory_paths.size(); ++i) {
        image.directories_.emplace(directory_paths[i], image.directory_offsets_[i]);
    }
    for (std::size_t i = 0; i < file_paths.size(); ++i) {
        image.file_records_.emplace(file_paths[i], image.file_offsets_[i]);
    }
    return image;
}

// Works in passes, because records refer to each other by offset: first all records are placed,
// then payloads and tables, then the links are computed, and only then are the records written.
// Names and files are borrowed from records until the payloads are copied.
RomfsImage build_romfs(const RomfsRecords& records, const RomfsLayout& layout) {
    struct DirectoryEntry {
        const std::string* name;
        std::size_t parent;  // index into directories
        // Byte offset within the directory table, not within the image.
        std::uint32_t offset = 0;
    };
    struct FileEntry {
        const RomfsFile* source;
        std::size_t parent;
        std::uint32_t offset = 0;
        // Relative to the start of the file data.
        std::uint64_t data_offset = 0;
    };
    std::vector<DirectoryEntry> directories;
    directories.reserve(records.directories.size());
    for (const RomfsRecords::Directory& directory : records.directories) {
        directories.push_back({&directory.name, directory.parent});
    }
    std::vector<FileEntry> files;
    files.reserve(records.files.size());
    for (const RomfsRecords::File& file : records.files) {
        files.push_back({&file.file, file.parent});
    }

    // Record placement.
    std::vector<std::size_t> directory_order(directories.size());
    for (std::size_t i = 0; i < directory_order.size(); ++i) {
        directory_order[i] = i;
    }
    if (layout.reverse_records) {
        // The root stays in front, since a RomFS reader expects it at offset 0 of the directory
        // table.
        std::reverse(directory_order.begin() + 1, directory_order.end());
    }
    std::vector<std::size_t> file_order(files.size());
    for (std::size_t i = 0; i < file_order.size(); ++i) {
        file_order[i] = i;
    }
    if (layout.reverse_records) {
        std::reverse(file_order.begin(), file_order.end());
    }
    std::uint32_t directory_table_length = 0;
    for (std::size_t index : directory_order) {
        directories[index].offset = directory_table_length;
        // A record takes 24 fixed bytes plus the UTF-16 name padded to a multiple of 4. The name
        // "abc" needs 6 bytes, padded to 8, so its record takes 32.
        directory_table_length +=
            24 + static_cast<std::uint32_t>(align(utf16_from_utf8(*directories[index].name).size() * 2, 4));
    }
    std::uint32_t file_table_length = 0;
    for (std::size_t index : file_order) {
        files[index].offset = file_table_length;
        // File records have 32 fixed bytes, so "abc" takes 40 here.
        file_table_length += 32 + static_cast<std::uint32_t>(align(utf16_from_utf8(files[index].source->name).size() * 2, 4));
    }

    RomfsImage image;
    image.ivfc_ = layout.ivfc;

    // Payload placement: 16-byte aligned, in record order (or reversed).
    std::vector<std::size_t> payload_order = file_order;
    if (layout.reverse_payloads) {
        std::reverse(payload_order.begin(), payload_order.end());
    }
    std::uint64_t running = 0;
    for (std::size_t index : payload_order) {
        FileEntry& file = files[index];
        running = align(running, 16);
        // An empty file gets an offset but no payload entry and takes no space, so the next file
        // can share its offset.
        if (file.source->size() == 0) {
            file.data_offset = layout.empty_files_at_zero ? 0 : running;
            continue;
        }
        file.data_offset = running;
        // The file is copied, so the image does not depend on the records after this function
        // returns.
        image.files_.push_back(*file.source);
        image.payloads_.push_back({running, image.files_.size() - 1});
        // The gap is added before the next alignment. After a 10-byte file at 0, the next one
        // starts at 16 without a gap and at 32 with a gap of 16.
        running += file.source->size() + layout.payload_gap;
    }
    image.data_size_ = align(running, 16);

    // Zero in the layout asks for the computed bucket count; any other value is used as given,
    // which lets a test force long chains.
    const std::uint32_t directory_buckets =
        layout.directory_buckets != 0 ? layout.directory_buckets
                                      : romfs_bucket_count(static_cast<std::uint32_t>(directories.size()));
    const std::uint32_t file_buckets =
        layout.file_buckets != 0 ? layout.file_buckets : romfs_bucket_count(static_cast<std::uint32_t>(files.size()));

    // Header and table positions.
    const std::uint32_t gap = layout.table_gap;
    // The gap stands before each table and after the last. With no gap, a lone root and no files,
    // the directory hashes lie at 40, the directory table at 52, the file hashes at 76, the file
    // table at 88 and the data at 96.
    const std::uint32_t directory_hash_offset = HEADER_LENGTH + gap;
    const std::uint32_t directory_table_offset = directory_hash_offset + directory_buckets * 4 + gap;
    const std::uint32_t file_hash_offset = directory_table_offset + directory_table_length + gap;
    const std::uint32_t file_table_offset = file_hash_offset + file_buckets * 4 + gap;
    const std::uint32_t data_offset = static_cast<std::uint32_t>(align(file_table_offset + file_table_length + gap, 16));
    std::string& meta = image.metadata_;
    // The metadata ends exactly where the file data begins, and emit_level3 relies on that. Zero
    // filling also provides the gaps and the padding after names.
    meta.assign(data_offset, '\0');
    const std::uint32_t words[10] = {HEADER_LENGTH,          directory_hash_offset, directory_buckets * 4,
                                     directory_table_offset, directory_table_length, file_hash_offset,
                                     file_buckets * 4,       file_table_offset,      file_table_length,
                                     data_offset};
    for (std::size_t i = 0; i < 10; ++i) {
        put32(meta, 4 * i, words[i]);
    }
    // Buckets must be marked empty before any record is added, because a record takes over the old
    // bucket value as its chain link.
    for (std::uint32_t b = 0; b < directory_buckets; ++b) {
        put32(meta, directory_hash_offset + 4 * b, INVALID);
    }
    for (std::uint32_t b = 0; b < file_buckets; ++b) {
        put32(meta, file_hash_offset + 4 * b, INVALID);
    }

    // Links: first child / next sibling / first file in tree order.
    std::vector<std::uint32_t> first_child(directories.size(), INVALID);
    std::vector<std::uint32_t> next_sibling(directories.size(), INVALID);
    std::vector<std::uint32_t> first_file(directories.size(), INVALID);
    std::vector<std::uint32_t> next_file(files.size(), INVALID);
    // Walking backwards and inserting at the front leaves each list in forward order. Index 0 is
    // left out so that the root does not become a child of its own. The lists hold record offsets,
    // not indexes.
    for (std::size_t i = directories.size(); i-- > 1;) {
        std::size_t parent = directories[i].parent;
        next_sibling[i] = first_child[parent];
        first_child[parent] = directories[i].offset;
    }
    for (std::size_t i = files.size(); i-- > 0;) {
        std::size_t parent = files[i].parent;
        next_file[i] = first_file[parent];
        first_file[parent] = files[i].offset;
    }

    // Records in offset order, each pushed at the head of its bucket.
    for (std::size_t index : directory_order) {
        const DirectoryEntry& entry = directories[index];
        const std::u16string name = utf16_from_utf8(*entry.name);
        const std::uint32_t parent = directories[entry.parent].offset;
        const std::size_t at = directory_table_offset + entry.offset;
        // Position of the bucket word for this name. The hash takes the parent's offset, which is
        // why all records had to be placed first.
        const std::size_t head = directory_hash_offset + 4 * (romfs_name_hash(parent, name) % directory_buckets);
        put32(meta, at + 0, parent);
        put32(meta, at + 4, next_sibling[index]);
        put32(meta, at + 8, first_child[index]);
        put32(meta, at + 12, first_file[index]);
        // The old head becomes this record's successor, and the record then becomes the head
        // below. In a shared bucket the record placed last is therefore found first.
        put32(meta, at + 16, get32(meta, head));
        // Counts bytes, not characters, and leaves out the padding.
        put32(meta, at + 20, static_cast<std::uint32_t>(name.size() * 2));
        meta.replace(at + 24, name.size() * 2, utf16le_bytes(name));
        put32(meta, head, entry.offset);
    }
    for (std::size_t index : file_order) {
        const FileEntry& entry = files[index];
        const std::u16string name = utf16_from_utf8(entry.source->name);
        const std::uint32_t parent = directories[entry.parent].offset;
        const std::size_t at = file_table_offset + entry.offset;
        const std::size_t head = file_hash_offset + 4 * (romfs_name_hash(parent, name) % file_buckets);
        put32(meta, at + 0, parent);
        put32(meta, at + 4, next_file[index]);
        // Stored relative to the data offset in the header, so it stays valid wherever Level 3
        // lies within an IVFC image.
        put64(meta, at + 8, entry.data_offset);
        put64(meta, at + 16, entry.source->size());
        put32(meta, at + 24, get32(meta, head));
        put32(meta, at + 28, static_cast<std::uint32_t>(name.size() * 2));
        meta.replace(at + 32, name.size() * 2, utf16le_bytes(name));
        put32(meta, head, entry.offset);
    }
    // Listed by index as the caller added them, even when the records were placed in reverse.
    for (const DirectoryEntry& entry : directories) {
        image.directory_offsets_.push_back(entry.offset);
    }
    for (const FileEntry& entry : files) {
        image.file_offsets_.push_back(entry.offset);
    }
    return image;
}

// ---- editing -------------------------------------------------------------------

std::uint32_t RomfsImage::load(std::size_t position) const {
    return get32(metadata_, position);
}

void RomfsImage::store(std::size_t position, std::uint32_t value) {
    put32(metadata_, position, value);
}

std::uint32_t RomfsImage::header(std::size_t index) const {
    return load(4 * index);
}

void RomfsImage::set_header(std::size_t index, std::uint32_t value) {
    store(4 * index, value);
}

std::uint32_t RomfsImage::directory_offset(std::string_view path) const {
    // Returns an offset within the directory table; record_position turns it into a position in
    // the metadata. The root is found under the empty path.
    auto found = directories_.find(path);
    if (found == directories_.end()) {
        throw std::invalid_argument("no such directory in the fixture: " + std::string(path));
    }
    return found->second;
}

std::uint32_t RomfsImage::file_offset(std::string_view path) const {
    auto found = file_records_.find(path);
    if (found == file_records_.end()) {
        throw std::invalid_argument("no such file in the fixture: " + std::string(path));
    }
    return found->second;
}

std::uint64_t RomfsImage::data_offset(std::string_view path) const {
    // Reads the record as it stands, edits included. Changing that field moves no payload, since
    // emission goes by the payload list.
    std::size_t at = record_position(RomfsKind::FILE, path) + romfs_field::FILE_DATA_OFFSET;
    return static_cast<std::uint64_t>(load(at)) | (static_cast<std::uint64_t>(load(at + 4)) << 32);
}

std::uint32_t RomfsImage::table_offset(RomfsKind kind) const {
    // Table positions come from the header on each call. After set_header changes one of these
    // words, later edits and lookups go to the new place, so record edits usually belong before
    // header edits.
    return header(kind == RomfsKind::DIRECTORY ? romfs_header::DIRECTORY_TABLE_OFFSET : romfs_header::FILE_TABLE_OFFSET);
}

std::uint32_t RomfsImage::hash_table_offset(RomfsKind kind) const {
    return header(kind == RomfsKind::DIRECTORY ? romfs_header::DIRECTORY_HASH_OFFSET : romfs_header::FILE_HASH_OFFSET);
}

std::uint32_t RomfsImage::bucket_count(RomfsKind kind) const {
    // The header holds the table's length in bytes, with 4 bytes to a bucket.
    return header(kind == RomfsKind::DIRECTORY ? romfs_header::DIRECTORY_HASH_LENGTH : romfs_header::FILE_HASH_LENGTH) / 4;
}

std::size_t RomfsImage::record_position(RomfsKind kind, std::string_view path) const {
    return table_offset(kind) + (kind == RomfsKind::DIRECTORY ? directory_offset(path) : file_offset(path));
}

std::uint32_t RomfsImage::field(RomfsKind kind, std::string_view path, std::size_t position) const {
    return load(record_position(kind, path) + position);
}

void RomfsImage::set_field(RomfsKind kind, std::string_view path, std::size_t position, std::uint32_t value) {
    store(record_position(kind, path) + position, value);
}

void RomfsImage::set_field64(RomfsKind kind, std::string_view path, std::size_t position, std::uint64_t value) {
    put64(metadata_, record_position(kind, path) + position, value);
}

void RomfsImage::rename(RomfsKind kind, std::string_view path, std::string_view name) {
    // Changes the name bytes and nothing else: the record stays in the bucket of its old name. The
    // length is compared in UTF-16 bytes, so "é" can replace "e". It is the last fixed word, at 20
    // for directories and 28 for files.
    const std::string bytes = utf16le_bytes(utf16_from_utf8(name));
    const std::size_t fixed = kind == RomfsKind::DIRECTORY ? 24 : 32;
    const std::size_t at = record_position(kind, path);
    if (load(at + fixed - 4) != bytes.size()) {
        throw std::invalid_argument("a rename must keep the name's length");
    }
    metadata_.replace(at + fixed, bytes.size(), bytes);
}

std::string RomfsImage::table_bytes(RomfsKind kind, std::uint32_t offset, std::uint32_t length) const {
    return metadata_.substr(table_offset(kind) + offset, length);
}

void RomfsImage::overwrite(RomfsKind kind, std::uint32_t offset, std::string_view bytes) {
    // Replaces as many bytes as it is given, so nothing behind them shifts as long as they fit in
    // the metadata.
    metadata_.replace(table_offset(kind) + offset, bytes.size(), bytes);
}

void RomfsImage::unlink_from_chain(RomfsKind kind, std::uint32_t record) {
    const std::size_t next_at = kind == RomfsKind::DIRECTORY ? romfs_field::DIRECTORY_HASH_NEXT : romfs_field::FILE_HASH_NEXT;
    const std::uint32_t table = table_offset(kind);
    // Searches the buckets in turn instead of hashing the name, so it also finds a record that was
    // renamed or moved to another bucket.
    for (std::uint32_t bucket = 0; bucket < bucket_count(kind); ++bucket) {
        // Position of the word that points to the current record, either a bucket or the link of
        // the record before it. Both cases are handled alike: in a chain A, B, C, removing B
        // writes C's offset into A's link.
        std::size_t link_at = hash_table_offset(kind) + 4 * bucket;
        while (load(link_at) != INVALID) {
            if (load(link_at) == record) {
                store(link_at, load(table + record + next_at));
                store(table + record + next_at, INVALID);
                return;
            }
            link_at = table + load(link_at) + next_at;
        }
    }
    throw std::invalid_argument("record is in no hash chain");
}

void RomfsImage::move_to_wrong_bucket(RomfsKind kind, std::string_view path) {
    const std::uint32_t record = kind == RomfsKind::DIRECTORY ? directory_offset(path) : file_offset(path);
    const std::size_t next_at = kind == RomfsKind::DIRECTORY ? romfs_field::DIRECTORY_HASH_NEXT : romfs_field::FILE_HASH_NEXT;
    const std::size_t fixed = kind == RomfsKind::DIRECTORY ? 24 : 32;
    const std::size_t at = table_offset(kind) + record;
    // Name and parent are read back from the metadata, so the bucket is worked out for the record
    // as edited, not as built.
    const std::string name = metadata_.substr(at + fixed, load(at + fixed - 4));
    std::u16string units;
    for (std::size_t i = 0; i + 1 < name.size(); i += 2) {
        // The unsigned casts keep bytes from 0x80 up from being sign-extended into the other half
        // of the unit.
        units += static_cast<char16_t>(static_cast<std::uint8_t>(name[i]) | (static_cast<std::uint8_t>(name[i + 1]) << 8));
    }
    const std::uint32_t right = romfs_name_hash(load(at), units) % bucket_count(kind);
    // The next bucket, wrapping at the end: with 3 buckets, 2 becomes 0. A table with a single
    // bucket has no wrong one, and the record stays in it.
    const std::uint32_t wrong = (right + 1) % bucket_count(kind);
    // Must come before the new head is read. On a second call the record already heads that bucket
    // and would otherwise be linked to itself.
    unlink_from_chain(kind, record);
    const std::size_t head = hash_table_offset(kind) + 4 * wrong;
    store(at + next_at, load(head));
    store(head, record);
}

void RomfsImage::drop_from_chains(RomfsKind kind, std::string_view path) {
    // The record keeps its place in the table and in its directory's list, so a walk through the
    // tree still finds it while a hash lookup does not.
    unlink_from_chain(kind, kind == RomfsKind::DIRECTORY ? directory_offset(path) : file_offset(path));
}

void RomfsImage::unlink_file(std::string_view path) {
    // The counterpart of drop_from_chains: the file leaves its directory's list but stays in its
    // hash chain.
    const std::uint32_t record = file_offset(path);
    const std::uint32_t files = table_offset(RomfsKind::FILE);
    const std::uint32_t parent = load(files + record + romfs_field::FILE_PARENT);
    // Starts at the directory's first-file word and then follows sibling words, so removing the
    // first file needs no case of its own.
    std::size_t link_at = table_offset(RomfsKind::DIRECTORY) + parent + romfs_field::DIRECTORY_FILE;
    while (load(link_at) != record) {
        if (load(link_at) == INVALID) {
            throw std::invalid_argument("file is not in its directory's list");
        }
        link_at = files + load(link_at) + romfs_field::FILE_SIBLING;
    }
    store(link_at, load(files + record + romfs_field::FILE_SIBLING));
}

// ---- writing -------------------------------------------------------------------

void RomfsImage::emit_level3(const std::function<void(std::uint64_t, std::string_view)>& sink) const {
    // Sends Level 3 from start to end without holes or steps back. emit depends on this, because
    // its hasher ignores the offsets.
    sink(0, metadata_);
    const std::uint64_t base = metadata_.size();
    std::vector<Payload> ordered = payloads_;
    // Filling moves only forward, so payloads have to come in ascending order.
    std::sort(ordered.begin(), ordered.end(), [](const Payload& a, const Payload& b) { return a.offset < b.offset; });
    std::string chunk;
    std::uint64_t written = 0;  // within the file data
    const std::string zeros(4096, '\0');
    // Fills with zeros up to end in pieces of at most 4096 bytes, and does nothing if that point
    // is already reached.
    auto pad_to = [&](std::uint64_t end) {
        while (written < end) {
            std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), end - written));
            sink(base + written, std::string_view(zeros).substr(0, piece));
            written += piece;
        }
    };
    for (const Payload& payload : ordered) {
        const RomfsFile& file = files_[payload.file];
        pad_to(payload.offset);
        if (file.generated_size == 0) {
            sink(base + written, file.data);
            written += file.data.size();
            continue;
        }
        for (std::uint64_t done = 0; done < file.generated_size;) {
            // Pieces of at most 1 MiB keep memory use low however large the file is; 2.5 MiB goes
            // out as 1, 1 and 0.5 MiB.
            std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(1 << 20, file.generated_size - done));
            chunk.resize(piece);
            generated_bytes(file.seed, done, chunk.data(), piece);
            sink(base + written, chunk);
            written += piece;
            done += piece;
        }
    }
    // Fills up to the aligned size, so that the stream has the length emit computes for Level 3.
    pad_to(data_size_);
}

void RomfsImage::emit(const std::function<void(std::uint64_t, std::string_view)>& sink) const {
    if (!ivfc_) {
        emit_level3(sink);
        return;
    }
    // IVFC: header and master hash, Level 3 at 0x1000, then Levels 1 and 2.
    // Level 2 holds the hashes of Level 3's blocks, Level 1 those of Level 2's,
    // the master hash those of Level 1's.
    const std::uint64_t level3_physical = 0x1000;
    const std::uint64_t level3_size = metadata_.size() + data_size_;
    BlockHasher level3_hashes;
    // Hashes the stream while passing it on, so Level 3 is never held in memory as a whole.
    emit_level3([&](std::uint64_t offset, std::string_view bytes) {
        level3_hashes.update(bytes);
        sink(level3_physical + offset, bytes);
    });
    // Each level shrinks by 128, as 32 bytes stand for 4096. For 4 MiB of Level 3, Level 2 has
    // 32768 bytes, Level 1 has 256 and the master hash 32.
    const std::string level2 = level3_hashes.finish();
    const std::string level1 = hash_blocks(level2);
    const std::string master = hash_blocks(level1);
    // The master hash has to fit between 0x60 and 0x1000, which leaves room for 125 digests. Level
    // 3 has already gone to the sink when this is thrown.
    if (IVFC_MASTER_HASH_OFFSET + master.size() > level3_physical) {
        throw std::invalid_argument("image too large for Level 3 at 0x1000");
    }
    // In the 4 MiB case Level 1 lies at 0x401000, Level 2 at 0x402000 and the image ends at
    // 0x40A000. The space between levels is not sent, so a sink has to supply those zeros itself.
    const std::uint64_t level1_physical = align(level3_physical + level3_size, IVFC_BLOCK);
    const std::uint64_t level2_physical = align(level1_physical + level1.size(), IVFC_BLOCK);
    sink(level1_physical, level1);
    sink(level2_physical, level2);
    const std::uint64_t end = align(level2_physical + level2.size(), IVFC_BLOCK);
    if (end > level2_physical + level2.size()) {
        sink(level2_physical + level2.size(), std::string(end - level2_physical - level2.size(), '\0'));
    }

    // Logical offsets count the levels in the order 1, 2, 3, unlike their physical order. The same
    // case gives 0, 0x1000 and 0x9000.
    const std::uint64_t level1_logical = 0;
    const std::uint64_t level2_logical = align(level1_logical + level1.size(), IVFC_BLOCK);
    const std::uint64_t level3_logical = align(level2_logical + level2.size(), IVFC_BLOCK);
    std::string header(level3_physical, '\0');
    header.replace(0, 4, "IVFC");
    put32(header, 0x04, 0x10000);
    put32(header, 0x08, static_cast<std::uint32_t>(master.size()));
    const std::uint64_t levels[3][2] = {
        {level1_logical, level1.size()}, {level2_logical, level2.size()}, {level3_logical, level3_size}};
    // Each level's entry takes 0x18 bytes, so they start at 0x0C, 0x24 and 0x3C. The block size is
    // stored as a power of two.
    for (std::size_t i = 0; i < 3; ++i) {
        put64(header, 0x0C + 0x18 * i, levels[i][0]);
        put64(header, 0x14 + 0x18 * i, levels[i][1]);
        put32(header, 0x1C + 0x18 * i, IVFC_BLOCK_LOG2);
    }
    put32(header, 0x58, 0);  // optional information size
    static_assert(IVFC_HEADER_SIZE <= IVFC_MASTER_HASH_OFFSET);
    header.replace(IVFC_MASTER_HASH_OFFSET, master.size(), master);
    // The header goes out last, because the master hash depends on all the data before it. A sink
    // must therefore accept offsets that jump back.
    sink(0, header);
}

std::string RomfsImage::bytes() const {
    std::string image;
    emit([&](std::uint64_t offset, std::string_view bytes) {
        // Grows with zeros when a piece lies beyond the current end, which also fills the space
        // between levels; the final header overwrites the start.
        if (image.size() < offset + bytes.size()) {
            image.resize(offset + bytes.size(), '\0');
        }
        image.replace(offset, bytes.size(), bytes);
    });
    return image;
}

void RomfsImage::write(const fs::path& path) const {
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    std::uint64_t position = 0;
    emit([&](std::uint64_t offset, std::string_view bytes) {
        // Seeks just when a piece does not continue the one before, as with the hash levels and
        // the header.
        if (offset != position) {
            stream.seekp(static_cast<std::streamoff>(offset));
        }
        stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        position = offset + bytes.size();
    });
    // Closing first flushes the buffer, so the check below also catches a failure of the last
    // write. A file that could not be opened is reported here too.
    stream.close();
    if (!stream) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

namespace {

void read_tree(const fs::path& directory, RomfsDirectory& into) {
    std::vector<fs::directory_entry> entries{fs::directory_iterator(directory), fs::directory_iterator()};
    // Directory iteration has no specified order; sorting by name makes equal trees give equal
    // images.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const fs::directory_entry& entry : entries) {
        const std::string name = entry.path().filename().string();
        // Must be tested first, since the two checks below follow links and would accept what the
        // link points to.
        if (entry.is_symlink()) {
            throw std::invalid_argument("a RomFS tree holds no links: " + entry.path().string());
        }
        if (entry.is_directory()) {
            into.directories.push_back({.name = name});
            // The reference to the new entry stays valid during the recursion, which adds to the
            // child's lists and not to this one.
            read_tree(entry.path(), into.directories.back());
        } else if (entry.is_regular_file()) {
            into.files.push_back({.name = name, .data = read_file_bytes(entry.path())});
        } else {
            throw std::invalid_argument("not a regular file or directory: " + entry.path().string());
        }
    }
}

}  // namespace

RomfsDirectory romfs_tree_of(const fs::path& directory) {
    // The root keeps an empty name; the name of the directory on disk does not enter the image.
    RomfsDirectory root;
    read_tree(directory, root);
    return root;
}

}  // namespace vornak::testing
