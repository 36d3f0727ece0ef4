/*
 * Lists the child directories of one path inside a RomFS image by walking its directory table on
 * disk. Image gives bounds-checked reads over the open file; Level3 locates the table through it
 * and decodes entries one at a time, following their sibling links. The lookup starts at offset 0,
 * the root, and descends one path component per step. Image must outlive Level3, which holds a
 * reference to it. Data that fails a check throws, while a path that is not there gives an empty
 * list.
 */
#include "romfs_directory.h"

#include <cstdint>
#include <fstream>
#include <stdexcept>

namespace velmora {

namespace {

// Stands in a link field where no further sibling or no child follows.
constexpr std::uint32_t NONE = 0xFFFFFFFF;

class Image {
public:
    explicit Image(const std::filesystem::path& path) : stream_(path, std::ios::binary) {
        if (!stream_) {
            throw std::runtime_error("cannot open RomFS image " + path.string());
        }
        stream_.seekg(0, std::ios::end);
        size_ = static_cast<std::uint64_t>(stream_.tellg());
    }

    std::uint32_t u32(std::uint64_t offset) {
        unsigned char bytes[4];
        read(offset, bytes, 4);
        // Little-endian: 28 00 00 00 reads as 0x28. The top byte is widened first because 0x80 or
        // more shifted by 24 would not fit the int it promotes to.
        return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    }

    void read(std::uint64_t offset, void* out, std::uint64_t length) {
        // Compares with the space left instead of adding, since offset + length could wrap. In a
        // 100-byte file, offset 96 with length 4 passes and offset 97 does not.
        if (offset > size_ || length > size_ - offset) {
            throw std::runtime_error("RomFS image is truncated");
        }
        stream_.seekg(static_cast<std::streamoff>(offset));
        stream_.read(static_cast<char*>(out), static_cast<std::streamsize>(length));
        if (!stream_) {
            throw std::runtime_error("cannot read RomFS image");
        }
    }

private:
    std::ifstream stream_;
    std::uint64_t size_ = 0;
};

// Where Level 3 begins: after the IVFC header and master hash, aligned to the
// Level-3 block size; a bare image begins with it.
std::uint64_t level3_start(Image& image) {
    char magic[4];
    image.read(0, magic, 4);
    if (std::string(magic, 4) != "IVFC") {
        return 0;
    }
    const std::uint32_t master_hash_size = image.u32(0x08);
    const std::uint32_t block_log2 = image.u32(0x4C);
    // Bounds the shift below, which would be undefined for a damaged value of 64 or more.
    if (block_log2 > 30) {
        throw std::runtime_error("RomFS Level-3 block size is invalid");
    }
    const std::uint64_t block = std::uint64_t{1} << block_log2;
    // Rounds up to a whole block: a master hash of 0x120 bytes and block_log2 12 give 0x180, which
    // becomes 0x1000.
    return (0x60 + master_hash_size + block - 1) / block * block;
}

struct Directory {
    std::uint32_t offset;
    std::uint32_t sibling;
    std::uint32_t first_child;
    std::string name;
};

class Level3 {
public:
    explicit Level3(Image& image) : image_(image), start_(level3_start(image)) {
        if (image_.u32(start_) != 0x28) {
            throw std::runtime_error("not a RomFS Level-3 image");
        }
        // The header counts this offset from the start of Level 3, not of the file.
        directories_ = start_ + image_.u32(start_ + 0x0C);
        directories_size_ = image_.u32(start_ + 0x10);
    }

    Directory directory(std::uint32_t offset) {
        // The first test keeps the subtraction from wrapping; the second makes sure the 0x18 fixed
        // bytes of the entry fit.
        if (offset > directories_size_ || directories_size_ - offset < 0x18) {
            throw std::runtime_error("RomFS directory entry lies outside its table");
        }
        const std::uint64_t at = directories_ + offset;
        Directory entry{offset, image_.u32(at + 4), image_.u32(at + 8), {}};
        const std::uint32_t name_length = image_.u32(at + 0x14);
        // The name follows the fixed part and may fill at most the rest of the table. An odd
        // length is refused because the loop below takes two bytes at a time.
        if (name_length > directories_size_ - offset - 0x18 || name_length % 2 != 0) {
            throw std::runtime_error("RomFS directory name lies outside its table");
        }
        std::string utf16(name_length, '\0');
        image_.read(at + 0x18, utf16.data(), name_length);
        for (std::size_t i = 0; i < utf16.size(); i += 2) {
            const unsigned unit = static_cast<unsigned char>(utf16[i]) | static_cast<unsigned char>(utf16[i + 1]) << 8;
            entry.name += unit < 0x80 ? static_cast<char>(unit) : '?';  // directory names here are ASCII
        }
        return entry;
    }

    std::vector<Directory> children(std::uint32_t offset) {
        std::vector<Directory> found;
        // A damaged image could link siblings in a loop; the table bounds the walk.
        for (std::uint32_t child = directory(offset).first_child; child != NONE;) {
            // A table of 0x48 bytes has room for three entries, so the walk fails once four are
            // collected and a link still follows.
            if (found.size() > directories_size_ / 0x18) {
                throw std::runtime_error("RomFS directory siblings form a cycle");
            }
            found.push_back(directory(child));
            child = found.back().sibling;
        }
        return found;
    }

private:
    Image& image_;
    std::uint64_t start_;
    std::uint64_t directories_ = 0;
    std::uint32_t directories_size_ = 0;
};

}  // namespace

std::vector<std::string> romfs_subdirectories(const std::filesystem::path& path, const std::string& directory) {
    Image image(path);
    Level3 level3(image);
    std::uint32_t current = 0;
    std::size_t start = 0;
    // For "a/b" start goes 0, 2, 4 and the lookups are "a", then "b". An empty path skips the loop
    // and lists the root; a trailing slash adds no component.
    while (start < directory.size()) {
        std::size_t end = directory.find('/', start);
        end = end == std::string::npos ? directory.size() : end;
        const std::string name = directory.substr(start, end - start);
        bool found = false;
        for (const Directory& child : level3.children(current)) {
            if (child.name == name) {
                current = child.offset;
                found = true;
                break;
            }
        }
        if (!found) {
            return {};
        }
        start = end + 1;
    }
    std::vector<std::string> names;
    for (const Directory& child : level3.children(current)) {
        names.push_back(child.name);
    }
    return names;
}

}  // namespace velmora
