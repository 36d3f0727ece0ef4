// Writes genuine Nintendo 3DS cartridge images for tests and demos: NCSD
// containers with up to 8 partitions, or bare NCCH titles, each with an
// ExHeader, an ExeFS holding .code (backwards-LZSS compressed when asked and
// when it helps) and a RomFS taken as given bytes.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vornak::testing {

// One code segment as the ExHeader describes it.
struct CodeSegment {
    std::uint32_t address = 0;
    std::uint32_t pages = 0;  // physical region size in 4 KiB pages; derived from size when 0
    std::uint32_t size = 0;
};

struct ExHeaderSpec {
    std::string title = "VORNAK";
    // Text, read-only data and data; all zero means "text spans the whole code at 0x100000".
    CodeSegment text{};
    CodeSegment rodata{};
    CodeSegment data{};
    std::uint32_t bss_size = 0;
    std::uint32_t stack_size = 0x4000;
    // Byte 0x0D besides the compressed-code bit, which the builder sets itself.
    std::uint8_t flags = 0;
};

struct ExeFsSection {
    std::string name;
    std::string data;
};

// One NCCH title.
struct NcchSpec {
    std::uint64_t program_id = 0x0004000000F00D00;
    bool executable = true;
    bool has_exheader = true;
    ExHeaderSpec exheader;
    // A ready-made 2048-byte ExHeader written unchanged instead of one built
    // from `exheader`; its compressed-code bit (byte 0x0D, bit 0) then decides
    // how .code is stored, and code that does not shrink is refused.
    std::string exheader_raw;
    // The plain .code bytes.
    std::string code;
    // Compress .code; code that does not shrink is stored raw with the flag clear.
    bool compress_code = false;
    // Store .code as given but mark it compressed (for hand-made compressed streams).
    bool code_marked_compressed = false;
    std::vector<ExeFsSection> extra_sections;
    bool has_exefs = true;
    // The RomFS region's bytes as given, padded to whole media units; or,
    // when romfs_file is set, that file's bytes (streamed, never held whole).
    std::string romfs;
    std::filesystem::path romfs_file;
    bool has_romfs = true;
    // Leaves the ExeFS header and RomFS unreadable, as in a still-encrypted image.
    bool encrypted = false;
};

// Where things ended up in an image written by the builder (absolute offsets).
struct NcchPlacement {
    std::uint64_t base = 0;
    std::uint64_t size = 0;
    std::uint64_t exheader_offset = 0;
    std::uint64_t exefs_offset = 0;  // the ExeFS header
    std::uint64_t code_entry_offset = 0;  // the .code entry inside the ExeFS header
    std::uint64_t code_offset = 0;
    std::uint64_t code_stored_size = 0;
    bool code_compressed = false;
    std::uint64_t romfs_offset = 0;
    std::uint64_t romfs_size = 0;
};

// Partitions by slot; an empty slot leaves its table entry zero.
using NcsdPartitions = std::array<std::optional<NcchSpec>, 8>;

// Writes an image file and says where each present partition lies.
std::vector<NcchPlacement> write_ncsd_image(const std::filesystem::path& path, const NcsdPartitions& partitions);
NcchPlacement write_ncch_image(const std::filesystem::path& path, const NcchSpec& spec);

// The same images in memory (the RomFS must then be given as bytes).
std::string ncsd_image_bytes(const NcsdPartitions& partitions, std::vector<NcchPlacement>* placements = nullptr);
std::string ncch_image_bytes(const NcchSpec& spec, NcchPlacement* placement = nullptr);

// The 2048-byte ExHeader the builder writes for a title.
std::string exheader_bytes(const NcchSpec& spec, bool code_compressed);

// A small RomFS region: an IVFC header followed by the given payload.
std::string ivfc_stub(std::string_view payload);

}  // namespace vornak::testing
