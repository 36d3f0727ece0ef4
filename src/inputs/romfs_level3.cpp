/*
 * Loads RomFS Level-3 metadata from an image and turns its directory and file tables into a
 * checked tree. ImageFile finds where Level 3 starts when it is constructed, and its bounded reads
 * yield the raw bytes a caller passes to walk_tree as tables. The walk takes each record through a
 * TableReader, which checks bounds and name and notes the bytes the record occupies, so overlaps
 * can be tested once all links are followed. Faults in the data become ValueError with the
 * caller's wording, while operating system failures become filesystem_error. The path check and
 * the lookups work on the finished tree.
 */
#include "inputs/romfs_level3.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <tuple>
#include <unordered_set>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "foundation/errors.h"

namespace vornak::inputs::level3 {

namespace fs = std::filesystem;

// Assembles little-endian bytes from the highest down, so 78 56 34 12 gives 0x12345678 on any
// host. Nothing checks the range here: the caller must ensure that offset + 4 lies within the
// bytes.
std::uint32_t load_u32(std::string_view bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        // The cast to an unsigned byte keeps values from 0x80 up from sign-extending into the
        // higher bits.
        value = (value << 8) | static_cast<std::uint8_t>(bytes[offset + static_cast<std::size_t>(i)]);
    }
    return value;
}

std::uint64_t load_u64(std::string_view bytes, std::size_t offset) {
    // The low word comes first. The high word is widened before the shift, since shifting a 32-bit
    // value by 32 is undefined.
    return static_cast<std::uint64_t>(load_u32(bytes, offset)) |
           (static_cast<std::uint64_t>(load_u32(bytes, offset + 4)) << 32);
}

void store_u32(std::string& bytes, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[offset + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// ---- positional reads --------------------------------------------------------

ImageFile::ImageFile(const fs::path& path, std::string outside_message, std::string truncated_message)
    : path_(path), outside_message_(std::move(outside_message)), truncated_message_(std::move(truncated_message)) {
#ifdef _WIN32
    handle_ = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
        throw fs::filesystem_error("cannot open file", path,
                                   std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle_, &size)) {
        // The error code is taken before the handle is closed, because closing may replace it. The
        // close is explicit because a throwing constructor never runs the destructor.
        auto error = std::error_code(static_cast<int>(GetLastError()), std::system_category());
        CloseHandle(handle_);
        throw fs::filesystem_error("cannot read file", path, error);
    }
    size_ = static_cast<std::uint64_t>(size.QuadPart);
#else
    descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor_ < 0) {
        throw fs::filesystem_error("cannot open file", path, std::error_code(errno, std::generic_category()));
    }
    struct stat status {};
    if (::fstat(descriptor_, &status) != 0) {
        // Saves errno before close can change it; the destructor will not run after this throw, so
        // the descriptor is closed here.
        auto error = std::error_code(errno, std::generic_category());
        ::close(descriptor_);
        throw fs::filesystem_error("cannot read file", path, error);
    }
    size_ = static_cast<std::uint64_t>(status.st_size);
#endif
    char magic[4] = {};
    std::size_t got = 0;
    // A read may return fewer bytes than asked, so it repeats until four are in or the file ends.
    // A file under four bytes leaves got below 4 and counts as having no IVFC wrapping.
    while (got < sizeof magic) {
        std::size_t piece = read_at(got, magic + got, sizeof magic - got);
        if (piece == 0) {
            break;
        }
        got += piece;
    }
    start_ = got == 4 && std::string_view(magic, 4) == "IVFC" ? IVFC_LEVEL3_START : 0;
}

ImageFile::~ImageFile() {
#ifdef _WIN32
    CloseHandle(handle_);
#else
    ::close(descriptor_);
#endif
}

// Each call carries its own position instead of relying on a shared file pointer, which is what
// lets several threads read through one object. Callers must expect short reads and loop.
std::size_t ImageFile::read_at(std::uint64_t absolute, char* buffer, std::size_t length) const {
    for (;;) {
#ifdef _WIN32
        OVERLAPPED position{};
        // The 64-bit position is split into two 32-bit halves: 0x100001000 becomes Offset 0x1000
        // and OffsetHigh 1.
        position.Offset = static_cast<DWORD>(absolute & 0xFFFFFFFFu);
        position.OffsetHigh = static_cast<DWORD>(absolute >> 32);
        // ReadFile takes a 32-bit count, so a larger request is cut to 1 GiB and the caller's loop
        // fetches the rest.
        DWORD piece = length > (1u << 30) ? (1u << 30) : static_cast<DWORD>(length);
        DWORD got = 0;
        if (!ReadFile(handle_, buffer, piece, &got, &position)) {
            DWORD error = GetLastError();
            // A positioned read at the end of the file is reported as an error on Windows;
            // returning 0 matches what pread does.
            if (error == ERROR_HANDLE_EOF) {
                return 0;
            }
            throw fs::filesystem_error("cannot read file", path_,
                                       std::error_code(static_cast<int>(error), std::system_category()));
        }
        return got;
#else
        ssize_t got = ::pread(descriptor_, buffer, length, static_cast<off_t>(absolute));
        if (got < 0) {
            // A signal interrupted the call before any data arrived, so the same read is tried
            // again.
            if (errno == EINTR) {
                continue;
            }
            throw fs::filesystem_error("cannot read file", path_, std::error_code(errno, std::generic_category()));
        }
        return static_cast<std::size_t>(got);
#endif
    }
}

std::string ImageFile::read(std::uint64_t offset, std::uint64_t length) const {
    const std::int64_t limit = usable();
    // The negative limit is tested first, as its unsigned cast would be huge. Length is compared
    // with the remaining room because offset + length could wrap: with a limit of 100 and offset
    // 90, length 20 exceeds 10 and is refused. An empty read exactly at the limit passes.
    if (limit < 0 || offset > static_cast<std::uint64_t>(limit) || length > static_cast<std::uint64_t>(limit) - offset) {
        throw ValueError(outside_message_);
    }
    // Allocated only after the bounds check, so a corrupt length cannot request more memory than
    // the image's usable size.
    std::string bytes(static_cast<std::size_t>(length), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        std::size_t got = read_at(start_ + offset + done, bytes.data() + done, bytes.size() - done);
        // The extent fitted the size recorded at construction, so an early end means the file has
        // since become shorter.
        if (got == 0) {
            throw ValueError(truncated_message_);
        }
        done += got;
    }
    return bytes;
}

// ---- names ---------------------------------------------------------------------

bool decode_utf16le(std::string_view units, std::string& text) {
    text.clear();
    // An odd trailing byte would be dropped here; TableReader::read refuses odd lengths before
    // decoding. On failure the text keeps whatever was decoded so far.
    const std::size_t count = units.size() / 2;
    auto unit_at = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<std::uint8_t>(units[2 * i])) |
               (static_cast<std::uint32_t>(static_cast<std::uint8_t>(units[2 * i + 1])) << 8);
    };
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t code = unit_at(i);
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (i + 1 >= count) {
                return false;
            }
            std::uint32_t low = unit_at(i + 1);
            if (low < 0xDC00 || low > 0xDFFF) {
                return false;
            }
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
            // extra increment skips the low half already consumed.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return false;
        }
        // From here the code point is written as one to four UTF-8 bytes; U+00E9, for example,
        // takes the two-byte branch and becomes C3 A9.
        if (code < 0x80) {
            text += static_cast<char>(code);
        } else if (code < 0x800) {
            text += static_cast<char>(0xC0 | (code >> 6));
            text += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            text += static_cast<char>(0xE0 | (code >> 12));
            text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            text += static_cast<char>(0xF0 | (code >> 18));
            text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return true;
}

namespace {

// A name that can stand as one path component.
bool valid_component(const std::string& name) {
    // The explicit length 3 keeps the NUL in the searched set. An empty name passes, because the
    // root has one; walk_tree refuses it for other records.
    return name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

// A half-open byte range within one table.
struct Extent {
    std::uint64_t start;
    std::uint64_t end;
};

// Reads the fixed part and the name of one record, noting its extent.
class TableReader {
public:
    TableReader(std::string_view table, std::size_t fixed_size, const std::string& record_message,
                const std::string& bounds_message, const std::string& name_message)
        : table_(table), fixed_(fixed_size), record_message_(record_message), bounds_message_(bounds_message),
          name_message_(name_message) {}

    // The fixed part as a view into the table, the name (UTF-16LE) and its text.
    std::string_view read(std::uint32_t offset, std::string& name, std::string& text) {
        // The offset is compared with the table size before the subtraction, which would otherwise
        // wrap.
        if (offset % 4 != 0 || offset > table_.size() || fixed_ > table_.size() - offset) {
            throw ValueError(record_message_);
        }
        std::string_view fixed = table_.substr(offset, fixed_);
        // The name length is the last word of the fixed part in both record kinds, at byte 20 for
        // directories and 28 for files, so one reader serves both.
        const std::uint32_t length = load_u32(fixed, fixed_ - 4);
        const std::uint64_t name_start = static_cast<std::uint64_t>(offset) + fixed_;
        if (length % 2 != 0 || length > table_.size() - name_start) {
            throw ValueError(bounds_message_);
        }
        name.assign(table_.substr(name_start, length));
        if (!decode_utf16le(name, text) || !valid_component(text)) {
            throw ValueError(name_message_);
        }
        // The end is rounded up to the next multiple of 4: a directory at 24 with a 6-byte name
        // ends at 54, noted as 56.
        extents_.push_back({offset, (name_start + length + 3) / 4 * 4});
        return fixed;
    }

    void require_disjoint(const std::string& message) {
        // Once sorted by start, comparing neighbours is enough: if each record ends before the
        // next begins, no two can overlap.
        std::sort(extents_.begin(), extents_.end(), [](const Extent& a, const Extent& b) { return a.start < b.start; });
        for (std::size_t i = 1; i < extents_.size(); ++i) {
            if (extents_[i].start < extents_[i - 1].end) {
                throw ValueError(message);
            }
        }
    }

private:
    std::string_view table_;
    std::size_t fixed_;
    // The messages are held by reference, so the strings given to the constructor must outlive the
    // reader.
    const std::string& record_message_;
    const std::string& bounds_message_;
    const std::string& name_message_;
    std::vector<Extent> extents_;
};

}  // namespace

Tree walk_tree(std::string_view directory_table, std::string_view file_table, std::uint64_t file_data_offset,
               std::uint64_t payload_limit, const Messages& messages) {
    TableReader directories(directory_table, DIRECTORY_FIXED_SIZE, messages.record, messages.name_bounds,
                            messages.directory_name);
    TableReader files(file_table, FILE_FIXED_SIZE, messages.record, messages.name_bounds, messages.file_name);
    Tree tree;
    std::unordered_set<std::uint32_t> seen_directories;
    std::unordered_set<std::uint32_t> seen_files;

    // A directory still to be read, with the parent offset its record must state for the link to
    // be consistent.
    struct Pending {
        std::uint32_t offset;
        std::size_t parent_index;
        std::uint32_t expected_parent;
    };
    // The root is its own parent: offset, parent index and expected parent are all 0.
    std::vector<Pending> stack{{0, 0, 0}};
    while (!stack.empty()) {
        const Pending entry = stack.back();
        stack.pop_back();
        // An explicit stack and this set bound the walk: each offset is read at most once, so both
        // loops and a directory linked from two places are refused.
        if (!seen_directories.insert(entry.offset).second) {
            throw ValueError(messages.cyclic_directory);
        }
        const std::size_t index = tree.directories.size();
        // The reference stays valid for the whole iteration, as nothing else is added to
        // tree.directories until the next one.
        DirectoryRecord& directory = tree.directories.emplace_back();
        directory.offset = entry.offset;
        directory.parent_index = entry.parent_index;
        std::string_view fixed = directories.read(entry.offset, directory.name, directory.text);
        directory.parent = load_u32(fixed, 0);
        directory.sibling = load_u32(fixed, 4);
        directory.child = load_u32(fixed, 8);
        directory.first_file = load_u32(fixed, 12);
        directory.next_in_bucket = load_u32(fixed, 16);
        const bool root = entry.offset == 0;
        // The root must have an empty name and no sibling, every other directory a non-empty name,
        // and each must name the parent it was reached from.
        if (directory.parent != entry.expected_parent ||
            (root && (!directory.text.empty() || directory.sibling != INVALID)) || (!root && directory.text.empty())) {
            throw ValueError(messages.directory_ancestry);
        }
        // The sibling is pushed before the child, so the child is popped first and a whole subtree
        // precedes the next sibling. If the root holds A and B, and A holds C, the order is root,
        // A, C, B.
        if (directory.sibling != INVALID) {
            stack.push_back({directory.sibling, entry.parent_index, entry.expected_parent});
        }
        if (directory.child != INVALID) {
            stack.push_back({directory.child, index, directory.offset});
        }

        for (std::uint32_t link = directory.first_file; link != INVALID;) {
            // The set spans all directories, so a file record linked from two of them is refused
            // as well as a looping chain.
            if (!seen_files.insert(link).second) {
                throw ValueError(messages.cyclic_file);
            }
            FileRecord& file = tree.files.emplace_back();
            file.offset = link;
            file.parent_index = index;
            std::string_view fields = files.read(link, file.name, file.text);
            file.parent = load_u32(fields, 0);
            file.sibling = load_u32(fields, 4);
            file.data_offset = load_u64(fields, 8);
            file.size = load_u64(fields, 16);
            file.next_in_bucket = load_u32(fields, 24);
            if (file.parent != directory.offset || file.text.empty()) {
                throw ValueError(messages.file_ancestry);
            }
            // Checked piecewise so that huge stored values cannot wrap around.
            if (file_data_offset > payload_limit || file.data_offset > payload_limit - file_data_offset ||
                file.size > payload_limit - file_data_offset - file.data_offset) {
                // With a limit of 1000, file data at 200 and a data offset of 700, sizes up to 100
                // are accepted and 101 lands here.
                throw ValueError(messages.file_bounds);
            }
            link = file.sibling;
        }
    }

    // Distinct offsets may still overlap, such as records at 0 and 8, which the seen sets cannot
    // notice. This must follow the walk, when every extent is known.
    directories.require_disjoint(messages.overlapping_records);
    files.require_disjoint(messages.overlapping_records);
    return tree;
}

template <typename Record>
void require_unique_paths(const std::vector<Record>& records, const std::string& message) {
    // Pointers are sorted rather than the records, whose order must stay because parent_index
    // refers to positions in it.
    std::vector<const Record*> sorted;
    sorted.reserve(records.size());
    for (const Record& record : records) {
        sorted.push_back(&record);
    }
    // Ties references, so no name is copied; names compare as their stored UTF-16LE bytes.
    auto key = [](const Record* record) { return std::tie(record->parent, record->name); };
    std::sort(sorted.begin(), sorted.end(), [&](const Record* a, const Record* b) { return key(a) < key(b); });
    auto same = std::adjacent_find(sorted.begin(), sorted.end(),
                                   [&](const Record* a, const Record* b) { return key(a) == key(b); });
    if (same != sorted.end()) {
        throw ValueError(message);
    }
}

// The template body is visible only here, so other sources can link against just these two
// instantiations.
template void require_unique_paths(const std::vector<DirectoryRecord>&, const std::string&);
template void require_unique_paths(const std::vector<FileRecord>&, const std::string&);

std::optional<std::size_t> find_directory(const Tree& tree, std::initializer_list<std::string_view> components) {
    std::size_t current = 0;
    for (std::string_view component : components) {
        // The search starts after the root, whose parent index is 0 and whose empty name would
        // match an empty component. It needs a tree that has a root, as walk_tree returns. An
        // empty component list yields index 0.
        auto found = std::find_if(tree.directories.begin() + 1, tree.directories.end(), [&](const DirectoryRecord& d) {
            return d.parent_index == current && d.text == component;
        });
        if (found == tree.directories.end()) {
            return std::nullopt;
        }
        current = static_cast<std::size_t>(found - tree.directories.begin());
    }
    return current;
}

std::optional<std::size_t> find_file(const Tree& tree, std::size_t directory, std::string_view name) {
    // A linear scan that returns the first match, so the answer is unambiguous only when paths are
    // unique.
    auto found = std::find_if(tree.files.begin(), tree.files.end(),
                              [&](const FileRecord& f) { return f.parent_index == directory && f.text == name; });
    if (found == tree.files.end()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(found - tree.files.begin());
}

}  // namespace vornak::inputs::level3
