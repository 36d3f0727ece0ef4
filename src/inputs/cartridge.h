// Reading decrypted cartridge images (NCSD or bare NCCH) and extracted
// folders into the three title inputs, and publishing them under a name
// derived from their contents.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/errors.h"
#include "foundation/file_stamp.h"

namespace vornak::inputs {

inline constexpr std::uint64_t MEDIA_UNIT = 512;
inline constexpr std::uint64_t NCSD_HEADER_SIZE = 512;
inline constexpr std::uint64_t NCCH_HEADER_SIZE = 512;
inline constexpr std::uint64_t EXEFS_HEADER_SIZE = 512;
inline constexpr std::uint64_t EXHEADER_SIZE = 2048;
inline constexpr int EXEFS_SECTION_COUNT = 8;
inline constexpr std::uint64_t COPY_CHUNK_SIZE = 4194304;
// Image names accepted, compared in lower case.
inline constexpr std::array<std::string_view, 2> SUPPORTED_ROM_SUFFIXES = {".3ds", ".cci"};

// A refusal of an image, a folder or a publication.
class CtrRomError : public ValueError {
public:
    using ValueError::ValueError;
};

// One extracted input.
struct ExtractedFile {
    std::filesystem::path path;  // absolute and resolved
    std::uint64_t bytes = 0;
    std::string sha256;  // lower-case hexadecimal
    // The file's stamp when the digest was taken, if this process wrote or
    // hashed it: the digest holds while the file keeps this stamp.
    std::optional<FileStamp> written;
};

// The three inputs of one title.
struct ExtractedTitleInputs {
    std::string container_kind;  // "NCSD", "NCCH" or "EXTRACTED"
    int partition_index = 0;
    std::uint64_t program_id = 0;
    ExtractedFile code;      // code.bin, decompressed
    ExtractedFile exheader;  // exheader.bin, 2048 bytes
    ExtractedFile romfs;     // romfs.bin

    // "code", "exheader", "romfs": the order in which every consumer walks them.
    std::map<std::string, ExtractedFile> by_kind() const;
};

// Whether the path ends in ".3ds" or ".cci", in any letter case.
bool is_supported_rom_path(const std::filesystem::path& path);

// Extracts exheader.bin, code.bin and romfs.bin from a decrypted image into
// output_directory, which must not exist yet. Leaves no directory on failure.
ExtractedTitleInputs extract_decrypted_rom(const std::filesystem::path& rom_path,
                                           const std::filesystem::path& output_directory,
                                           bool require_rom_suffix = true);

// Copies an extracted folder's three files into output, which must not exist
// yet and must lie outside the folder. Leaves no directory on failure.
ExtractedTitleInputs stage_directory(const std::filesystem::path& source, const std::filesystem::path& output);

// The content-derived name of an input set: 64 lower-case hexadecimal digits.
std::string input_identity(const ExtractedTitleInputs& inputs);

// Moves the staging directory holding the inputs to source_root/{identity},
// or, when an identical copy is already published there, deletes the staging
// directory and keeps that copy. Returns the record pointing at the published files.
ExtractedTitleInputs publish_extracted_inputs(const ExtractedTitleInputs& inputs,
                                              const std::filesystem::path& source_root);

}  // namespace vornak::inputs
