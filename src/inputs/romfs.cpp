#include "inputs/romfs.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <numeric>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/thread_pool.h"
#include "inputs/romfs_level3.h"

namespace vornak::inputs {

namespace fs = std::filesystem;
using level3::INVALID;
using level3::load_u32;

json RomfsFingerprint::to_json() const {
    return json{{"sha256", sha256}, {"files", files}, {"directories", directories}, {"payload_bytes", payload_bytes}};
}

std::uint32_t name_hash(std::uint32_t parent_offset, std::string_view name_utf16le) {
    std::uint32_t hash = parent_offset ^ 123456789u;
    for (std::size_t i = 0; i + 1 < name_utf16le.size(); i += 2) {
        std::uint32_t unit = static_cast<std::uint8_t>(name_utf16le[i]) |
                             (static_cast<std::uint32_t>(static_cast<std::uint8_t>(name_utf16le[i + 1])) << 8);
        hash = ((hash >> 5) | (hash << 27)) ^ unit;
    }
    return hash;
}

namespace {

const level3::Messages MESSAGES{
    .record = "Invalid RomFS record",
    .name_bounds = "Invalid RomFS name bounds",
    .directory_name = "Invalid RomFS name",
    .file_name = "Invalid RomFS name",
    .cyclic_directory = "Cyclic RomFS directory",
    .directory_ancestry = "Invalid RomFS ancestry",
    .cyclic_file = "Cyclic RomFS file",
    .file_ancestry = "Invalid RomFS file bounds or ancestry",
    .file_bounds = "Invalid RomFS file bounds or ancestry",
    .overlapping_records = "Overlapping RomFS records",
};

struct Table {
    std::uint32_t offset;
    std::uint32_t length;
    std::string bytes;
};

// Follows every bucket's chain and requires the chains to hold exactly the
// records of the walk, each in the bucket its name hashes to.
template <typename Record>
void check_hash_chains(const std::string& table, const std::vector<Record>& records) {
    std::unordered_map<std::uint32_t, const Record*> by_offset;
    by_offset.reserve(records.size());
    for (const Record& record : records) {
        by_offset.emplace(record.offset, &record);
    }
    const std::uint32_t buckets = static_cast<std::uint32_t>(table.size() / 4);
    std::unordered_set<std::uint32_t> visited;
    visited.reserve(records.size());
    for (std::uint32_t bucket = 0; bucket < buckets; ++bucket) {
        for (std::uint32_t link = load_u32(table, 4 * std::size_t{bucket}); link != INVALID;) {
            auto found = by_offset.find(link);
            if (found == by_offset.end() || !visited.insert(link).second) {
                throw ValueError("Invalid RomFS hash chain");
            }
            const Record& record = *found->second;
            if (name_hash(record.parent, record.name) % buckets != bucket) {
                throw ValueError("Incorrect RomFS hash bucket");
            }
            link = record.next_in_bucket;
        }
    }
    if (visited.size() != records.size()) {
        throw ValueError("RomFS traversal and lookup differ");
    }
}

// The inside of a JSON string holding UTF-8 text, escaped to pure ASCII.
// Escaping works character by character and leaves "/" as it is, so the
// escaped path is the escaped names joined by "/".
void append_escaped(std::string& out, std::string_view text) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    auto escape_unit = [&](std::uint32_t unit) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) {
            out += DIGITS[(unit >> shift) & 0xF];
        }
    };
    for (std::size_t i = 0; i < text.size();) {
        auto byte = static_cast<std::uint8_t>(text[i]);
        std::uint32_t code = byte;
        std::size_t length = 1;
        if (byte >= 0xF0) {
            code = byte & 0x07;
            length = 4;
        } else if (byte >= 0xE0) {
            code = byte & 0x0F;
            length = 3;
        } else if (byte >= 0xC0) {
            code = byte & 0x1F;
            length = 2;
        }
        for (std::size_t k = 1; k < length; ++k) {
            code = (code << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
        }
        i += length;
        switch (code) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (code >= 0x20 && code <= 0x7E) {
                out += static_cast<char>(code);
            } else if (code > 0xFFFF) {
                escape_unit(0xD800 + ((code - 0x10000) >> 10));
                escape_unit(0xDC00 + ((code - 0x10000) & 0x3FF));
            } else {
                escape_unit(code);
            }
        }
    }
}

// The canonical text streamed into a hash through a small buffer: the text
// repeats every directory's path in each entry below it, so it can be far
// larger than the tables it comes from and is never held whole.
class HashedText {
public:
    explicit HashedText(Sha256& hash) : hash_(hash) {}

    void append(std::string_view text) {
        if (buffer_.size() + text.size() > CAPACITY) {
            flush();
        }
        if (text.size() >= CAPACITY) {
            hash_.update(text);
        } else {
            buffer_ += text;
        }
    }
    void flush() {
        hash_.update(buffer_);
        buffer_.clear();
    }

private:
    static constexpr std::size_t CAPACITY = 1 << 16;
    Sha256& hash_;
    std::string buffer_;
};

// One step of the canonical order below a directory: a record of it (a child
// directory or a file), or the block of everything below a child directory,
// whose paths all begin with the child's name and "/".
struct OrderItem {
    std::string_view text;  // the record's name in UTF-8
    bool block = false;
    std::size_t index = 0;  // into the tree's directories (blocks, directory records) or files
};

// Whether `a` (followed by "/" when a block) sorts before `b` in code point
// order; UTF-8 bytes compared as unsigned values keep that order. Names hold
// no "/", so no record's name begins with a block's key.
bool item_less(const OrderItem& a, const OrderItem& b) {
    const std::size_t common = std::min(a.text.size(), b.text.size());
    const int compared = std::memcmp(a.text.data(), b.text.data(), common);
    if (compared != 0) {
        return compared < 0;
    }
    if (a.text.size() == b.text.size()) {
        return !a.block && b.block;
    }
    if (a.text.size() < b.text.size()) {
        return !a.block || '/' < static_cast<unsigned char>(b.text[common]);
    }
    return b.block && static_cast<unsigned char>(a.text[common]) < '/';
}

// Records grouped by their directory: the records of directory d are
// members[first[d]] to members[first[d + 1] - 1], in walk order.
struct Groups {
    std::vector<std::size_t> first;
    std::vector<std::size_t> members;
};

Groups group_by_directory(std::size_t directories, std::size_t records,
                          const std::function<std::optional<std::size_t>(std::size_t)>& parent_of) {
    Groups groups{std::vector<std::size_t>(directories + 1, 0), {}};
    for (std::size_t i = 0; i < records; ++i) {
        if (auto parent = parent_of(i)) {
            ++groups.first[*parent + 1];
        }
    }
    for (std::size_t d = 0; d < directories; ++d) {
        groups.first[d + 1] += groups.first[d];
    }
    std::vector<std::size_t> next(groups.first.begin(), groups.first.end() - 1);
    groups.members.resize(groups.first[directories]);
    for (std::size_t i = 0; i < records; ++i) {
        if (auto parent = parent_of(i)) {
            groups.members[next[*parent]++] = i;
        }
    }
    return groups;
}

// Visits the directories (or the files) in the order of their paths without
// composing a path per record: at each directory its records and the blocks
// of its child directories are sorted by name, and a block is visited in
// place of its key. `visit` receives a record's index and the escaped path of
// its directory followed by "/" (empty under the root).
void visit_in_path_order(const level3::Tree& tree, bool files,
                         const std::function<void(std::size_t, std::string_view)>& visit) {
    const auto [directory_first, directory_members] = group_by_directory(
        tree.directories.size(), tree.directories.size(),
        [&](std::size_t i) { return i == 0 ? std::nullopt : std::optional(tree.directories[i].parent_index); });
    const auto [file_first, file_members] = group_by_directory(
        tree.directories.size(), tree.files.size(),
        [&](std::size_t i) { return std::optional(tree.files[i].parent_index); });

    auto items_of = [&](std::size_t directory) {
        std::vector<OrderItem> items;
        for (std::size_t k = directory_first[directory]; k < directory_first[directory + 1]; ++k) {
            const std::size_t child = directory_members[k];
            if (!files) {
                items.push_back({tree.directories[child].text, false, child});
            }
            items.push_back({tree.directories[child].text, true, child});
        }
        if (files) {
            for (std::size_t k = file_first[directory]; k < file_first[directory + 1]; ++k) {
                items.push_back({tree.files[file_members[k]].text, false, file_members[k]});
            }
        }
        std::sort(items.begin(), items.end(), item_less);
        return items;
    };

    struct Frame {
        std::vector<OrderItem> items;
        std::size_t next = 0;
        std::size_t prefix_length = 0;  // of `prefix` when this frame began
    };
    std::string prefix;
    std::vector<Frame> frames;
    frames.push_back({items_of(0), 0, 0});
    while (!frames.empty()) {
        Frame& frame = frames.back();
        if (frame.next == frame.items.size()) {
            prefix.resize(frame.prefix_length);
            frames.pop_back();
            continue;
        }
        const OrderItem item = frame.items[frame.next++];
        if (!item.block) {
            visit(item.index, prefix);
            continue;
        }
        const std::size_t length = prefix.size();
        append_escaped(prefix, item.text);
        prefix += '/';
        frames.push_back({items_of(item.index), 0, length});
    }
}

}  // namespace

RomfsFingerprint fingerprint(const fs::path& image_path, unsigned threads) {
    const level3::ImageFile image(image_path, "RomFS extent outside image", "Truncated RomFS");

    const std::string header = image.read(0, level3::HEADER_LENGTH);
    if (load_u32(header, 0) != level3::HEADER_LENGTH) {
        throw ValueError("Invalid RomFS Level-3 header");
    }

    // Directory hash table, directory metadata, file hash table, file
    // metadata: in this order, disjoint, each read whole.
    std::array<Table, 4> tables{};
    std::uint64_t previous_end = level3::HEADER_LENGTH;
    for (std::size_t i = 0; i < tables.size(); ++i) {
        Table& table = tables[i];
        table.offset = load_u32(header, 4 + 8 * i);
        table.length = load_u32(header, 8 + 8 * i);
        if (table.offset < previous_end || table.offset % 4 != 0 || table.length == 0 ||
            table.length > level3::MAX_TABLE_LENGTH) {
            throw ValueError("Invalid RomFS metadata bounds");
        }
        table.bytes = image.read(table.offset, table.length);
        previous_end = std::uint64_t{table.offset} + table.length;
    }
    const Table& directory_hashes = tables[0];
    const Table& directory_table = tables[1];
    const Table& file_hashes = tables[2];
    const Table& file_table = tables[3];

    const std::uint64_t data_offset = load_u32(header, 36);
    const std::uint64_t usable = static_cast<std::uint64_t>(image.usable());
    if (directory_hashes.length % 4 != 0 || file_hashes.length % 4 != 0 || data_offset < previous_end ||
        data_offset > usable || data_offset % 16 != 0) {
        throw ValueError("Invalid RomFS data bounds");
    }

    const level3::Tree tree = level3::walk_tree(directory_table.bytes, file_table.bytes, data_offset, usable, MESSAGES);

    level3::require_unique_paths(tree.directories, "Duplicate RomFS path");
    check_hash_chains(directory_hashes.bytes, tree.directories);
    level3::require_unique_paths(tree.files, "Duplicate RomFS path");
    check_hash_chains(file_hashes.bytes, tree.files);

    // Empty files may share an offset; stored payloads may not overlap.
    std::vector<const level3::FileRecord*> stored;
    for (const level3::FileRecord& file : tree.files) {
        if (file.size > 0) {
            stored.push_back(&file);
        }
    }
    std::sort(stored.begin(), stored.end(),
              [](const auto* a, const auto* b) { return a->data_offset < b->data_offset; });
    for (std::size_t i = 1; i < stored.size(); ++i) {
        if (stored[i]->data_offset < stored[i - 1]->data_offset + stored[i - 1]->size) {
            throw ValueError("Overlapping RomFS payloads");
        }
    }

    // Payloads are independent: hash them on several threads, the largest
    // first so that one big file does not finish last. Each digest lands in
    // its file's slot, so the order of completion does not matter.
    std::vector<std::string> digests(tree.files.size());
    std::vector<std::size_t> order(tree.files.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return tree.files[a].size != tree.files[b].size ? tree.files[a].size > tree.files[b].size : a < b;
    });
    const unsigned workers = threads == 0 ? default_thread_count() : threads;
    std::vector<std::vector<char>> buffers(workers);
    parallel_for(order.size(), workers, [&](std::size_t position, unsigned worker) {
        const level3::FileRecord& file = tree.files[order[position]];
        std::vector<char>& buffer = buffers[worker];
        if (buffer.size() < std::min<std::uint64_t>(file.size, HASH_CHUNK_BYTES)) {
            buffer.resize(std::min<std::uint64_t>(std::max<std::uint64_t>(file.size, 1 << 16), HASH_CHUNK_BYTES));
        }
        Sha256 hash;
        std::uint64_t at = image.start() + data_offset + file.data_offset;
        for (std::uint64_t left = file.size; left > 0;) {
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
            const std::size_t got = image.read_at(at, buffer.data(), piece);
            if (got == 0) {
                throw ValueError("Truncated RomFS file");
            }
            hash.update(std::string_view(buffer.data(), got));
            at += got;
            left -= got;
        }
        digests[order[position]] = hash.hex_digest();
    });

    // The canonical tree: directories, then files, each in the code point
    // order of their paths, streamed into the hash.
    Sha256 tree_hash;
    tree_hash.update(std::string_view("velmora-romfs-tree-v1\0", 22));
    HashedText text(tree_hash);
    RomfsFingerprint result;
    std::string entry;
    text.append("[[\"directory\",\"\"]");
    visit_in_path_order(tree, false, [&](std::size_t index, std::string_view prefix) {
        entry = ",[\"directory\",\"";
        text.append(entry);
        text.append(prefix);
        entry.clear();
        append_escaped(entry, tree.directories[index].text);
        entry += "\"]";
        text.append(entry);
    });
    visit_in_path_order(tree, true, [&](std::size_t index, std::string_view prefix) {
        const level3::FileRecord& file = tree.files[index];
        text.append(",[\"file\",\"");
        text.append(prefix);
        entry.clear();
        append_escaped(entry, file.text);
        entry += "\"," + std::to_string(file.size) + ",\"" + digests[index] + "\"]";
        text.append(entry);
        result.payload_bytes += file.size;
    });
    text.append("]");
    text.flush();
    result.sha256 = tree_hash.hex_digest();
    result.files = tree.files.size();
    result.directories = tree.directories.size();
    return result;
}

}  // namespace vornak::inputs
