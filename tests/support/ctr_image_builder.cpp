/*
 * Builds synthetic NCCH partitions and NCSD images and reports where their parts ended up.
 * build_head assembles everything before the RomFS in memory, emit_romfs streams the rest, and
 * emit_ncch joins them and turns relative offsets into image offsets. emit_ncsd places such
 * partitions one after another behind a header. Output goes through a Sink in strictly ascending
 * order, so the same code fills a file or a string, and sizes must be known before the first byte
 * is sent.
 */
#include "support/ctr_image_builder.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "foundation/digest.h"
#include "support/lzss_encoder.h"

namespace vornak::testing {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MEDIA_UNIT = 0x200;
constexpr std::uint64_t NCSD_FIRST_PARTITION = 0x4000;
constexpr std::uint64_t EXHEADER_OFFSET = 0x200;
// Follows the 0x200-byte NCCH header and the 0x800-byte ExHeader directly, and stays the same when
// a title has no ExHeader.
constexpr std::uint64_t EXEFS_OFFSET = 0xA00;
constexpr std::uint64_t ROMFS_ALIGNMENT = 0x1000;

using Sink = std::function<void(std::string_view)>;

// Rounds up and leaves multiples alone: with an alignment of 0x200, 0x201 becomes 0x400, while
// 0x200 and 0 stay as they are.
std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// The put functions write the low byte first, so 0x1234 is stored as 34 12. They overwrite in
// place and do not grow the string, so the caller must have sized it.
void put_u16(std::string& bytes, std::size_t offset, std::uint16_t value) {
    for (int i = 0; i < 2; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
}
void put_u32(std::string& bytes, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
}
void put_u64(std::string& bytes, std::size_t offset, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
}
// Longer text is cut at width and no terminator is added. Shorter text leaves the remaining bytes
// untouched, which are zero in the buffers used here.
void put_text(std::string& bytes, std::size_t offset, std::string_view text, std::size_t width) {
    std::memcpy(bytes.data() + offset, text.data(), std::min(text.size(), width));
}
// The division drops a remainder, so callers pass sizes and offsets that are already multiples of
// 0x200.
std::uint32_t media_units(std::uint64_t bytes) {
    return static_cast<std::uint32_t>(bytes / MEDIA_UNIT);
}

std::array<std::uint8_t, 32> raw_sha256(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.digest();
}

// Deterministic noise standing in for ciphertext.
void scramble(std::string& bytes, std::size_t offset, std::size_t count, std::uint64_t seed) {
    // Setting the low bit keeps the state from being zero, from which these shifts and XORs would
    // produce nothing but zeros.
    std::uint64_t state = seed | 1;
    for (std::size_t i = 0; i < count && offset + i < bytes.size(); ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        bytes[offset + i] = static_cast<char>(state);
    }
}

// An explicit page count wins; otherwise the size is rounded up to 4 KiB pages, so 0x1001 bytes
// take 2 pages.
std::uint32_t pages_for(const CodeSegment& segment) {
    return segment.pages != 0 ? segment.pages : static_cast<std::uint32_t>((segment.size + 0xFFF) / 0x1000);
}

// A named file takes precedence over the in-memory RomFS. emit_romfs makes the same choice, and
// the two must agree or the padding would be computed from the wrong size.
std::uint64_t romfs_source_size(const NcchSpec& spec) {
    return spec.romfs_file.empty() ? spec.romfs.size() : fs::file_size(spec.romfs_file);
}

// Everything of one NCCH before its RomFS, with the placement relative to
// the partition base.
struct NcchHead {
    std::string bytes;
    NcchPlacement placement;
};

// Settles the stored form of the code first, because the ExeFS sizes and digests and the ExHeader
// flag all depend on it. It must give the same result for the same spec, since emit_ncsd calls it
// once for the size and emit_ncch again for the bytes.
NcchHead build_head(const NcchSpec& spec) {
    const bool raw_exheader = !spec.exheader_raw.empty();
    // The ExHeader has to fill the gap from 0x200 to 0xA00 exactly; a longer one would run into
    // the ExeFS.
    if (raw_exheader && spec.exheader_raw.size() != 0x800) {
        throw std::invalid_argument("an ExHeader is 2048 bytes, not " + std::to_string(spec.exheader_raw.size()));
    }
    // A given ExHeader cannot be changed to match the stored code, so its flag rules.
    const bool wants_compression = raw_exheader ? (spec.exheader_raw[0x0D] & 0x01) != 0 : spec.compress_code;
    std::string stored = spec.code;
    // Code marked as compressed by the caller is stored unchanged, which prevents it from being
    // packed a second time.
    bool compressed = spec.code_marked_compressed;
    if (wants_compression && !spec.code_marked_compressed) {
        auto packed = compress_exefs_code(
            std::span(reinterpret_cast<const std::uint8_t*>(spec.code.data()), spec.code.size()));
        // Without a result the code is stored plain. A generated ExHeader can then clear its flag,
        // but a given one would contradict the stored bytes, hence the exception.
        if (packed) {
            stored.assign(packed->begin(), packed->end());
            compressed = true;
        } else if (raw_exheader) {
            throw std::invalid_argument("the ExHeader marks the code compressed, but the code does not shrink");
        }
    }

    // ExeFS: header, then each section at a media-unit boundary.
    std::vector<ExeFsSection> sections;
    sections.push_back({".code", stored});
    sections.insert(sections.end(), spec.extra_sections.begin(), spec.extra_sections.end());
    // The header has room for ten 16-byte entries and, from 0xC0 to 0x200, ten 32-byte digests. An
    // eleventh section would also make the digest index 9 - k wrap around.
    if (sections.size() > 10) {
        throw std::invalid_argument("an ExeFS holds at most 10 sections");
    }
    std::string exefs(0x200, '\0');
    std::uint64_t code_entry = 0;
    for (std::size_t k = 0; k < sections.size(); ++k) {
        // Section offsets count from the end of the ExeFS header, so the first is 0. After 0x250
        // bytes of code the next section starts at 0x400.
        const std::uint64_t offset = exefs.size() - 0x200;
        put_text(exefs, 16 * k, sections[k].name, 8);
        put_u32(exefs, 16 * k + 8, static_cast<std::uint32_t>(offset));
        put_u32(exefs, 16 * k + 12, static_cast<std::uint32_t>(sections[k].data.size()));
        const auto digest = raw_sha256(sections[k].data);
        // Digests are stored in reverse order from the end of the header: section 0 goes to 0x1E0,
        // section 1 to 0x1C0. They cover the data without its padding.
        std::memcpy(exefs.data() + 0xC0 + 32 * (9 - k), digest.data(), 32);
        if (k == 0) {
            code_entry = 16 * k;
        }
        exefs += sections[k].data;
        exefs.resize(align_up(exefs.size(), MEDIA_UNIT), '\0');
    }

    const std::uint64_t romfs_size = align_up(romfs_source_size(spec), MEDIA_UNIT);
    const std::uint64_t romfs_offset = align_up(EXEFS_OFFSET + exefs.size(), ROMFS_ALIGNMENT);

    // With a RomFS the head includes the zero padding up to its aligned start, so the RomFS can be
    // sent right after it. Without one the partition ends with the ExeFS.
    std::string head(spec.has_romfs ? romfs_offset : EXEFS_OFFSET + exefs.size(), '\0');
    // NCCH header.
    put_text(head, 0x100, "NCCH", 4);
    const std::uint64_t content_size = spec.has_romfs ? romfs_offset + romfs_size : head.size();
    put_u32(head, 0x104, media_units(content_size));
    put_u64(head, 0x108, spec.program_id);
    put_text(head, 0x110, "00", 2);
    put_u16(head, 0x112, 2);
    put_u64(head, 0x118, spec.program_id);
    put_text(head, 0x150, "CTR-P-VRNK", 16);
    head[0x18C] = 1;                                      // platform: CTR
    head[0x18D] = static_cast<char>(spec.executable ? 0x03 : 0x01);  // data, executable
    head[0x18F] = static_cast<char>(spec.encrypted ? 0x00 : 0x04);   // NoCrypto on decrypted titles

    if (spec.has_exheader) {
        const std::string exheader = raw_exheader ? spec.exheader_raw : exheader_bytes(spec, compressed);
        // The recorded size and the digest cover the first 0x400 bytes, although all 0x800 are
        // copied into the image.
        put_u32(head, 0x180, 0x400);
        const auto digest = raw_sha256(std::string_view(exheader).substr(0, 0x400));
        std::memcpy(head.data() + 0x160, digest.data(), 32);
        std::memcpy(head.data() + EXHEADER_OFFSET, exheader.data(), exheader.size());
    }
    if (spec.has_exefs) {
        put_u32(head, 0x1A0, media_units(EXEFS_OFFSET));
        put_u32(head, 0x1A4, media_units(exefs.size()));
        // One media unit is hashed, which is the ExeFS header; the sections are covered by the
        // digests inside that header.
        put_u32(head, 0x1A8, 1);
        const auto digest = raw_sha256(std::string_view(exefs).substr(0, 0x200));
        std::memcpy(head.data() + 0x1C0, digest.data(), 32);
        std::memcpy(head.data() + EXEFS_OFFSET, exefs.data(), exefs.size());
        // Only the copy in the image is overwritten, so the digests describe the readable
        // contents.
        if (spec.encrypted) {
            scramble(head, EXEFS_OFFSET, exefs.size(), spec.program_id ^ 0x5EED);
        }
    }
    if (spec.has_romfs) {
        put_u32(head, 0x1B0, media_units(romfs_offset));
        put_u32(head, 0x1B4, media_units(romfs_size));
        put_u32(head, 0x1B8, 1);
    }

    // Offsets are relative to the partition here, and emit_ncch adds the base. The code starts
    // right behind the ExeFS header because .code is the first section, and its stored size leaves
    // out the padding.
    NcchHead result;
    result.placement.size = content_size;
    result.placement.exheader_offset = EXHEADER_OFFSET;
    result.placement.exefs_offset = EXEFS_OFFSET;
    result.placement.code_entry_offset = EXEFS_OFFSET + code_entry;
    result.placement.code_offset = EXEFS_OFFSET + 0x200;
    result.placement.code_stored_size = stored.size();
    result.placement.code_compressed = compressed;
    result.placement.romfs_offset = spec.has_romfs ? romfs_offset : 0;
    result.placement.romfs_size = spec.has_romfs ? romfs_size : 0;
    result.bytes = std::move(head);
    return result;
}

// Streams the RomFS region of a title, padded to whole media units.
void emit_romfs(const NcchSpec& spec, const NcchPlacement& placement, const Sink& sink) {
    if (!spec.has_romfs) {
        return;
    }
    std::uint64_t written = 0;
    // The piece is taken by value because scrambling overwrites it and the spec must stay intact.
    // Only the first 0x1000 bytes of an encrypted RomFS are scrambled: a 4 MiB first piece loses
    // its first 4 KiB, and later pieces pass unchanged.
    auto emit = [&](std::string piece) {
        if (spec.encrypted && written < 0x1000) {
            scramble(piece, 0, static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), 0x1000 - written)),
                     spec.program_id ^ 0xC0FFEE ^ written);
        }
        written += piece.size();
        sink(piece);
    };
    if (spec.romfs_file.empty()) {
        emit(spec.romfs);
    } else {
        std::ifstream input(spec.romfs_file, std::ios::binary);
        if (!input) {
            throw std::runtime_error("cannot open " + spec.romfs_file.string());
        }
        std::string chunk(4 << 20, '\0');
        while (input) {
            input.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            // The last read is usually short, so gcount decides how much of the buffer is valid. A
            // file that ends exactly on a chunk boundary yields one harmless empty piece.
            emit(chunk.substr(0, static_cast<std::size_t>(input.gcount())));
        }
    }
    // Fills up to the size announced in the header, which is less than one media unit. The source
    // must still have the size measured in build_head, because the subtraction is unsigned.
    sink(std::string(static_cast<std::size_t>(placement.romfs_size - written), '\0'));
}

NcchPlacement emit_ncch(const NcchSpec& spec, std::uint64_t base, const Sink& sink) {
    NcchHead head = build_head(spec);
    NcchPlacement placement = head.placement;
    sink(head.bytes);
    emit_romfs(spec, placement, sink);
    placement.base = base;
    for (std::uint64_t* offset : {&placement.exheader_offset, &placement.exefs_offset, &placement.code_entry_offset,
                                  &placement.code_offset}) {
        *offset += base;
    }
    // A title without a RomFS keeps offset 0 instead of getting the partition base.
    if (spec.has_romfs) {
        placement.romfs_offset += base;
    }
    return placement;
}

// Makes two passes over the partitions, because a sink cannot go back to fill in the header once
// partition bytes have been sent.
std::vector<NcchPlacement> emit_ncsd(const NcsdPartitions& partitions, const Sink& sink) {
    // Partition sizes come first: the header's table needs them.
    std::array<std::uint64_t, 8> sizes{};
    std::uint64_t image_size = NCSD_FIRST_PARTITION;
    std::uint64_t media_id = 0;
    for (std::size_t i = 0; i < partitions.size(); ++i) {
        if (partitions[i]) {
            NcchHead head = build_head(*partitions[i]);
            sizes[i] = head.placement.size;
            image_size += sizes[i];
            // Takes the first nonzero program id among the partitions present.
            if (media_id == 0) {
                media_id = partitions[i]->program_id;
            }
        }
    }
    std::string header(NCSD_FIRST_PARTITION, '\0');
    put_text(header, 0x100, "NCSD", 4);
    put_u32(header, 0x104, media_units(image_size));
    put_u64(header, 0x108, media_id);
    std::uint64_t offset = NCSD_FIRST_PARTITION;
    for (std::size_t i = 0; i < partitions.size(); ++i) {
        if (partitions[i]) {
            // Table entries are 8 bytes, an offset and a size in media units. A first partition of
            // 0x2000 bytes is written as 0x20 and 0x10, and the next one starts at 0x6000. Empty
            // slots stay zero and take no space in the image.
            put_u32(header, 0x120 + 8 * i, media_units(offset));
            put_u32(header, 0x124 + 8 * i, media_units(sizes[i]));
            offset += sizes[i];
        }
    }
    header[0x18D] = 1;  // media type: CARD1
    header[0x18E] = 1;  // platform: CTR
    sink(header);

    std::vector<NcchPlacement> placements;
    offset = NCSD_FIRST_PARTITION;
    for (const auto& partition : partitions) {
        if (partition) {
            // Absent partitions add no entry, so an index into the result is not a partition
            // number. The offset advances by the same sizes as in the header loop, which keeps the
            // table true.
            placements.push_back(emit_ncch(*partition, offset, sink));
            offset += placements.back().size;
        }
    }
    return placements;
}

// The sink refers to the stream without owning it, so the stream must outlive it.
Sink file_sink(std::ofstream& output) {
    return [&output](std::string_view bytes) { output.write(bytes.data(), static_cast<std::streamsize>(bytes.size())); };
}

std::ofstream open_output(const fs::path& path) {
    // A bare file name has no parent directory to create.
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    std::ofstream output(path, std::ios::binary | std::ios::trunc);
    if (!output) {
        throw std::runtime_error("cannot write " + path.string());
    }
    return output;
}

// The sink does not check its writes. A failed write leaves the stream in a failed state, and
// closing flushes what is buffered, so this one check catches both.
void close_output(std::ofstream& output, const fs::path& path) {
    output.close();
    if (!output) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

}  // namespace

std::string exheader_bytes(const NcchSpec& spec, bool code_compressed) {
    std::string bytes(0x800, '\0');
    const ExHeaderSpec& ex = spec.exheader;
    put_text(bytes, 0x00, ex.title, 8);
    // Bit 0 follows how the code was actually stored and overrides the caller's flag; the other
    // bits pass through.
    bytes[0x0D] = static_cast<char>((ex.flags & ~0x01) | (code_compressed ? 0x01 : 0x00));
    CodeSegment text = ex.text;
    // If no segment has a size, all of the code becomes one text segment at 0x00100000. Its size
    // is that of the code in the spec, not of the packed form: 0x1800 bytes give 2 pages.
    if (text.size == 0 && ex.rodata.size == 0 && ex.data.size == 0) {
        text = {0x00100000, 0, static_cast<std::uint32_t>(spec.code.size())};
    }
    // A segment takes 12 bytes, so the stack size at 0x1C and the bss size at 0x3C fit directly
    // behind the text and data segments.
    auto put_segment = [&](std::size_t offset, const CodeSegment& segment) {
        put_u32(bytes, offset, segment.address);
        put_u32(bytes, offset + 4, pages_for(segment));
        put_u32(bytes, offset + 8, segment.size);
    };
    put_segment(0x10, text);
    put_u32(bytes, 0x1C, ex.stack_size);
    put_segment(0x20, ex.rodata);
    put_segment(0x30, ex.data);
    put_u32(bytes, 0x3C, ex.bss_size);
    put_u64(bytes, 0x1C8, spec.program_id);  // jump id
    put_u64(bytes, 0x200, spec.program_id);  // access control: program id
    put_u64(bytes, 0x600, spec.program_id);  // access descriptor copy
    return bytes;
}

// The payload starts at 0x60, and apart from the magic and the word after it the header stays
// zero.
std::string ivfc_stub(std::string_view payload) {
    std::string bytes(0x60, '\0');
    put_text(bytes, 0, "IVFC", 4);
    put_u32(bytes, 4, 0x10000);
    return bytes + std::string(payload);
}

std::vector<NcchPlacement> write_ncsd_image(const fs::path& path, const NcsdPartitions& partitions) {
    std::ofstream output = open_output(path);
    auto placements = emit_ncsd(partitions, file_sink(output));
    close_output(output, path);
    return placements;
}

// With a base of 0 the returned offsets are file offsets.
NcchPlacement write_ncch_image(const fs::path& path, const NcchSpec& spec) {
    std::ofstream output = open_output(path);
    NcchPlacement placement = emit_ncch(spec, 0, file_sink(output));
    close_output(output, path);
    return placement;
}

// Gives the same bytes as the file version but holds the whole image in memory. Pass null when the
// placements are not needed.
std::string ncsd_image_bytes(const NcsdPartitions& partitions, std::vector<NcchPlacement>* placements) {
    std::string image;
    auto found = emit_ncsd(partitions, [&](std::string_view bytes) { image += bytes; });
    if (placements) {
        *placements = std::move(found);
    }
    return image;
}

std::string ncch_image_bytes(const NcchSpec& spec, NcchPlacement* placement) {
    std::string image;
    NcchPlacement found = emit_ncch(spec, 0, [&](std::string_view bytes) { image += bytes; });
    if (placement) {
        *placement = found;
    }
    return image;
}

}  // namespace vornak::testing
