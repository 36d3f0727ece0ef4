/*
 * Turns a North American RomFS image into one laid out for the European title module, changing
 * only metadata and message references. normalize_romfs drives the work: it checks the header and
 * table bounds, walks the tree, and finds the two "us" directories and the message container. It
 * passes the container's record table to adapt_qm_table, renames in the in-memory tables, and has
 * rebuild_chains relink them. The renames must come before the relinking, because the hashes cover
 * the names. Each replacement has the length of what it replaces, so no offset moves and the image
 * can be streamed through and then patched in place.
 */
#include "inputs/regional_adaptation.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/files.h"
#include "foundation/paths.h"
#include "inputs/romfs.h"
#include "inputs/romfs_level3.h"

namespace vornak::inputs {

namespace fs = std::filesystem;
using level3::INVALID;
using level3::load_u32;
using level3::store_u32;

namespace {

constexpr std::size_t QM_HEADER_SIZE = 16;
constexpr std::size_t QM_RECORD_SIZE = 96;
constexpr std::uint32_t QM_VERSION = 4;
constexpr std::uint32_t QM_MAX_RECORDS = 100000;
constexpr std::size_t QM_SLOT_COUNT = 9;
// Position of the first slot inside a record. Nine slots of 8 bytes (offset, then size) fill bytes
// 16 to 87 of the 96; the other bytes of a record are carried over unread.
constexpr std::size_t QM_FIRST_SLOT = 16;

// Destination slot <- source slot: EU English, EU French, EU Spanish receive
// US English, US French, US Spanish.
constexpr std::array<std::pair<std::size_t, std::size_t>, 3> LANGUAGE_SLOTS = {{{2, 1}, {4, 5}, {6, 7}}};

const level3::Messages MESSAGES{
    .record = "invalid RomFS record offset",
    .name_bounds = "invalid RomFS record name",
    .directory_name = "invalid RomFS directory ancestry",
    .file_name = "invalid RomFS file ancestry",
    .cyclic_directory = "cyclic or duplicate RomFS directory",
    .directory_ancestry = "invalid RomFS directory ancestry",
    .cyclic_file = "cyclic or duplicate RomFS file",
    .file_ancestry = "invalid RomFS file ancestry",
    .file_bounds = "RomFS file outside image",
    .overlapping_records = "overlapping RomFS records",
};

// Names are UTF-16LE, so they contain zero bytes; the explicit lengths keep the literals from
// ending at the first one.
const std::string EU_DIRECTORY_NAME("e\0u\0", 4);
const std::string EU_CONTAINER_NAME("e\0u\0.\0q\0m\0", 10);

// New chains for every record of the walk, taken in ascending offset order
// and each pushed at the head of its bucket, so every chain runs from the
// highest offset to the lowest. `name_at` and `next_at` are the positions of
// the name and the next-in-bucket field inside a record.
template <typename Record>
std::string rebuild_chains(std::string& metadata, std::vector<const Record*> records, std::uint32_t buckets,
                           std::size_t name_at, std::size_t next_at) {
    // One 4-byte head per bucket, with INVALID marking an empty bucket or the end of a chain. The
    // caller has already refused a zero bucket count, which the modulo below relies on.
    std::string heads(std::size_t{buckets} * 4, '\0');
    for (std::uint32_t bucket = 0; bucket < buckets; ++bucket) {
        store_u32(heads, 4 * std::size_t{bucket}, INVALID);
    }
    std::sort(records.begin(), records.end(), [](const Record* a, const Record* b) { return a->offset < b->offset; });
    for (const Record* record : records) {
        // The bytes come from the metadata, which already holds the new names. The record's old
        // length still fits because a rename keeps the size.
        const std::string_view name(metadata.data() + record->offset + name_at, record->name.size());
        const std::uint32_t bucket = name_hash(record->parent, name) % buckets;
        // The old head must be saved into the record before the record becomes the head, or the
        // rest of the chain is lost. Records at 0, 24 and 60 sharing a bucket end as head 60, then
        // 24, then 0, then INVALID.
        store_u32(metadata, record->offset + next_at, load_u32(heads, 4 * std::size_t{bucket}));
        store_u32(heads, 4 * std::size_t{bucket}, record->offset);
    }
    return heads;
}

}  // namespace

// The rename counts are constants because normalize_romfs either makes all three renames or
// throws. The slot map reads destination to source and has to be kept in step with LANGUAGE_SLOTS
// by hand.
json RegionalAdaptation::to_json() const {
    return json{
        {"files", files},
        {"renamed_directories", 2},
        {"renamed_files", 1},
        {"qm_records", qm_records},
        {"language_slots", {{"2", 1}, {"4", 5}, {"6", 7}}},
        {"output_format", "romfs_level3_service_view"},
        {"payloads_replaced", 0},
    };
}

std::string adapt_qm_table(std::string_view table, std::uint64_t container_size) {
    if (table.size() < QM_HEADER_SIZE) {
        throw ValueError("truncated QM header");
    }
    const std::uint32_t count = load_u32(table, 8);
    if (table.substr(0, 4) != std::string_view("QM\0\0", 4) || load_u32(table, 4) != QM_VERSION ||
        load_u32(table, 12) != 0 || count < 1 || count > QM_MAX_RECORDS) {
        throw ValueError("unsupported QM container");
    }
    // With 3 records the table ends at 16 + 96 * 3 = 304. The caller passes the header and records
    // alone, so the size must match exactly, while payload offsets are judged against the whole
    // container.
    const std::uint64_t table_end = QM_HEADER_SIZE + QM_RECORD_SIZE * std::uint64_t{count};
    if (table.size() != table_end || table_end > container_size) {
        throw ValueError("invalid QM record table");
    }

    std::string adapted(table);
    for (std::uint32_t record = 0; record < count; ++record) {
        const std::size_t slots = QM_HEADER_SIZE + QM_RECORD_SIZE * record + QM_FIRST_SLOT;
        for (std::size_t slot = 0; slot < QM_SLOT_COUNT; ++slot) {
            // The pair is widened to 64 bits so that offset + size cannot wrap. With one record
            // (table end 112) in a container of 1000 bytes, offset 112 with size 888 is accepted
            // and size 889 is refused.
            const std::uint64_t offset = load_u32(adapted, slots + 8 * slot);
            const std::uint64_t size = load_u32(adapted, slots + 8 * slot + 4);
            const bool empty = offset == 0 && size == 0;
            if (!empty && (offset == 0 || size == 0 || offset < table_end || offset + size > container_size)) {
                throw ValueError("QM payload is outside file");
            }
        }
        for (auto [destination, source] : LANGUAGE_SLOTS) {
            const std::string_view from = std::string_view(adapted).substr(slots + 8 * source, 8);
            const std::string_view to = std::string_view(adapted).substr(slots + 8 * destination, 8);
            // A destination may be empty or already equal to its source; anything else would be
            // lost by the copy. For record 0 the slots start at 32, so bytes 40 to 47 (slot 1) are
            // copied over 48 to 55 (slot 2). No slot is both a source and a destination, so the
            // order of the pairs does not matter.
            if (to != std::string_view("\0\0\0\0\0\0\0\0", 8) && to != from) {
                throw ValueError("QM destination language is already populated");
            }
            adapted.replace(slots + 8 * destination, 8, std::string(from));
        }
    }
    return adapted;
}

RegionalAdaptation normalize_romfs(const fs::path& source, const fs::path& destination) {
    // 1. A regular source and a new destination, checked before any read.
    std::error_code error;
    // The symlink test looks at the link itself, so a link to a regular file is refused. A status
    // that cannot be read counts as not regular.
    const bool source_regular =
        !fs::is_symlink(fs::symlink_status(source, error)) && fs::is_regular_file(fs::status(source, error));
    // Not following links means that a dangling symlink also counts as an existing destination.
    const bool destination_exists = fs::exists(fs::symlink_status(destination, error));
    if (!source_regular || destination_exists || resolve_path(source) == resolve_path(destination)) {
        throw ValueError("normalization requires a regular input and a new output");
    }

    // 2-3. Header, metadata tables and data extent.
    const level3::ImageFile image(source, "RomFS extent outside image", "truncated RomFS extent");
    // Clamped at zero, since a negative size would become a huge unsigned limit and defeat the
    // bounds checks below.
    const std::uint64_t usable = static_cast<std::uint64_t>(std::max<std::int64_t>(image.usable(), 0));
    const std::string header = image.read(0, level3::HEADER_LENGTH);
    std::array<std::uint32_t, 4> offsets{};
    std::array<std::uint32_t, 4> lengths{};
    for (std::size_t i = 0; i < 4; ++i) {
        offsets[i] = load_u32(header, 4 + 8 * i);
        lengths[i] = load_u32(header, 8 + 8 * i);
    }
    // Tables 0 and 2 are the hash tables, arrays of 4-byte heads. Their lengths divided by 4
    // become the bucket counts, so they must be whole and nonzero.
    if (load_u32(header, 0) != level3::HEADER_LENGTH || lengths[0] % 4 != 0 || lengths[0] == 0 ||
        lengths[2] % 4 != 0 || lengths[2] == 0) {
        throw ValueError("invalid Level-3 header");
    }
    if (std::any_of(lengths.begin(), lengths.end(), [](std::uint32_t l) { return l > level3::MAX_TABLE_LENGTH; })) {
        throw ValueError("RomFS metadata exceeds limits");
    }
    std::uint64_t previous_end = level3::HEADER_LENGTH;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::uint64_t end = std::uint64_t{offsets[i]} + lengths[i];
        // Tables must follow one another without overlap, though gaps are allowed. The later
        // overwrites depend on this: no table can spill into the next or into the data.
        if (offsets[i] < previous_end || offsets[i] % 4 != 0 || lengths[i] == 0 || end > usable) {
            throw ValueError("invalid or overlapping RomFS metadata extents");
        }
        previous_end = end;
    }
    const std::uint64_t data_offset = load_u32(header, 36);
    if (data_offset < previous_end || data_offset > usable || data_offset % 16 != 0) {
        throw ValueError("invalid RomFS data extent");
    }

    // 4-6. Records, tree and paths. The input's hash chains are not looked at:
    // they are rebuilt.
    std::string directory_table = image.read(offsets[1], lengths[1]);
    std::string file_table = image.read(offsets[3], lengths[3]);
    const level3::Tree tree = level3::walk_tree(directory_table, file_table, data_offset, usable, MESSAGES);
    level3::require_unique_paths(tree.directories, "duplicate RomFS path");
    level3::require_unique_paths(tree.files, "duplicate RomFS path");

    // 7. The North American layout.
    const auto message_us = level3::find_directory(tree, {"message", "us"});
    const auto misc_us = level3::find_directory(tree, {"misc", "us"});
    if (!message_us || !misc_us) {
        throw ValueError("missing USA resource directories");
    }
    // Renaming beside an existing "eu" would give two directories the same path.
    if (level3::find_directory(tree, {"message", "eu"}) || level3::find_directory(tree, {"misc", "eu"})) {
        throw ValueError("EU resource directories already exist");
    }
    const auto container_index = level3::find_file(tree, *message_us, "us.qm");
    if (!container_index) {
        throw ValueError("missing USA message container");
    }
    const level3::FileRecord* container = &tree.files[*container_index];
    const std::uint64_t container_offset = data_offset + container->data_offset;
    // A container too small for its own header cannot hold a record table.
    if (container->size < QM_HEADER_SIZE) {
        throw ValueError("invalid QM count");
    }
    // The count is read first to learn how much table to load, and bounded before that read: at
    // most 16 + 96 * 100000 = 9600016 bytes. The magic and version are left to adapt_qm_table.
    const std::uint32_t count = load_u32(image.read(container_offset, QM_HEADER_SIZE), 8);
    const std::uint64_t table_size = QM_HEADER_SIZE + QM_RECORD_SIZE * std::uint64_t{count};
    if (count < 1 || count > QM_MAX_RECORDS || table_size > container->size) {
        throw ValueError("invalid QM count");
    }
    const std::string qm_table = adapt_qm_table(image.read(container_offset, table_size), container->size);

    // 8. Renames that keep each name's size, then fresh chains.
    directory_table.replace(tree.directories[*message_us].offset + level3::DIRECTORY_FIXED_SIZE, 4, EU_DIRECTORY_NAME);
    directory_table.replace(tree.directories[*misc_us].offset + level3::DIRECTORY_FIXED_SIZE, 4, EU_DIRECTORY_NAME);
    // Only the name changes; the record's data offset and size stay, so the container remains
    // where it was.
    file_table.replace(container->offset + level3::FILE_FIXED_SIZE, 10, EU_CONTAINER_NAME);
    std::vector<const level3::DirectoryRecord*> directories;
    for (const auto& record : tree.directories) {
        directories.push_back(&record);
    }
    std::vector<const level3::FileRecord*> files;
    for (const auto& record : tree.files) {
        files.push_back(&record);
    }
    // Every record is relinked, not just the renamed ones, since the input's chains were never
    // checked. The bucket counts are unchanged, so the new heads fill exactly the old hash tables.
    // 16 and 24 are the next-in-bucket positions in directory and file records.
    const std::string directory_heads =
        rebuild_chains(directory_table, directories, lengths[0] / 4, level3::DIRECTORY_FIXED_SIZE, 16);
    const std::string file_heads = rebuild_chains(file_table, files, lengths[2] / 4, level3::FILE_FIXED_SIZE, 24);

    // 9. Stream the Level-3 image, then overwrite what changed.
    // The output is written beside the destination under a ".partial" name
    // and renamed over it only when complete and on disk.
    AtomicFile output(resolve_path(destination), ".partial");
    std::vector<char> buffer(std::min<std::uint64_t>(HASH_CHUNK_BYTES, std::max<std::uint64_t>(usable, 1)));
    for (std::uint64_t done = 0; done < usable;) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), usable - done));
        const std::size_t got = image.read_at(image.start() + done, buffer.data(), piece);
        // Short reads are fine because the loop advances by what it got; a read of nothing would
        // otherwise loop forever.
        if (got == 0) {
            throw ValueError("truncated RomFS extent");
        }
        output.write_at(done, std::string_view(buffer.data(), got));
        done += got;
    }
    // These writes must follow the streaming loop, which would otherwise put the old bytes back.
    output.write_at(offsets[0], directory_heads);
    output.write_at(offsets[1], directory_table);
    output.write_at(offsets[2], file_heads);
    output.write_at(offsets[3], file_table);
    output.write_at(container_offset, qm_table);
    output.commit();

    return RegionalAdaptation{.files = tree.files.size(), .qm_records = count};
}

}  // namespace vornak::inputs
