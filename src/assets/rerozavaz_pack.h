// The RerOzavaz texture override pack: menu textures of the user's RomFS
// replaced by the mod's versions, keyed by the FNV-1a hash of the original
// payload, plus the mod's two extra atlases. Only textures are ever taken
// from the mod archive.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/errors.h"
#include "foundation/json.h"

namespace vornak::assets {

inline constexpr std::array<std::string_view, 9> LANGUAGES = {
    "00_JP_JAPANESE", "01_US_ENGLISH", "02_EU_ENGLISH", "03_EU_GERMAN",  "04_EU_FRENCH",
    "05_US_FRENCH",   "06_EU_SPANISH", "07_US_SPANISH", "08_EU_ITALIAN",
};
inline constexpr std::array<std::string_view, 2> TEXTURES = {"menu_top_parts00.ctxb", "menu_cursor00.ctxb"};

struct ProfileTexture {
    std::string_view file;
    std::string_view semantic;
};
inline constexpr std::array<ProfileTexture, 2> PROFILE_TEXTURES = {{
    {"custom_menu00.ctxb", "kelvo/rerozavaz/2.1.1/menu_atlas"},
    {"custom_font00.ctxb", "kelvo/rerozavaz/2.1.1/font_atlas"},
}};

// A texture file's payload is everything after its header.
inline constexpr std::size_t CTXB_HEADER_SIZE = 72;
// No texture file the pack takes is larger: the largest PICA200 texture,
// 1024 x 1024 RGBA8 with every mipmap level, is under 6 MiB. Archive members
// and files beyond it are refused before anything is read.
inline constexpr std::uint64_t MAX_TEXTURE_BYTES = 16777216;
// Where the Level-3 part starts in an image that begins with "IVFC".
inline constexpr std::uint64_t NCCH_ROMFS_SUPERBLOCK_SIZE = 4096;
// The end of a RomFS sibling list.
inline constexpr std::uint32_t INVALID_ROMFS_OFFSET = 0xFFFFFFFF;
inline constexpr std::string_view ARCHIVE_NAME = "rerozavaz211.zip";
inline constexpr int IMPORT_VERSION = 1;
inline constexpr std::string_view PACK_NAME = "atlas_overrides.kvtu";
inline constexpr std::string_view IMPORT_RECEIPT_NAME = "import.json";
inline constexpr std::string_view PACK_MAGIC = "KVTU";
inline constexpr std::uint32_t PACK_FORMAT_VERSION = 2;

// The accepted (pixel format, data type) pairs of a profile texture and the
// runtime's native texture format number for each.
struct PicaFormat {
    std::uint16_t pixel_format;
    std::uint16_t data_type;
    std::uint8_t native_format;
    std::string_view name;
};
inline constexpr std::array<PicaFormat, 13> PICA_FORMATS = {{
    {0x6752, 0x1401, 0, "RGBA8"},  {0x6754, 0x1401, 1, "RGB8"},   {0x6752, 0x8034, 2, "RGB5A1"},
    {0x6754, 0x8363, 3, "RGB565"}, {0x6752, 0x8033, 4, "RGBA4"},  {0x6758, 0x1401, 5, "IA8"},
    {0x6757, 0x1401, 7, "I8"},     {0x6756, 0x1401, 8, "A8"},     {0x6758, 0x6760, 9, "IA4"},
    {0x6757, 0x6761, 10, "I4"},    {0x6756, 0x6761, 11, "A4"},    {0x675A, 0, 12, "ETC1"},
    {0x675B, 0, 13, "ETC1A4"},
}};

// A file or archive member that is not there; the message names its path.
class TextureSourceNotFound : public ValueError {
public:
    using ValueError::ValueError;
};

// Where the replacements and the originals come from: exactly one of
// `archive` (the mod archive) and `mod_romfs` (the mod's extracted RomFS
// folder), and exactly one of `original_romfs` (the game's extracted RomFS
// folder) and `original_romfs_image` (a RomFS image file).
struct TexturePackSources {
    std::optional<std::filesystem::path> archive;
    std::optional<std::filesystem::path> mod_romfs;
    std::optional<std::filesystem::path> original_romfs;
    std::optional<std::filesystem::path> original_romfs_image;
};

// The pinned mod archive of a recipe.
struct ArchiveContract {
    std::string url;
    std::int64_t bytes = 0;
    std::string sha256;
};

// Called with a stage key and a message.
using StageReporter = std::function<void(std::string_view stage, std::string_view message)>;

std::uint64_t fnv1a64(std::string_view bytes);

// The bytes of one file of a RomFS image (IVFC-wrapped or bare Level 3), by
// its "/"-separated relative path.
std::string read_level3_romfs_file(const std::filesystem::path& image, std::string_view relative_path);

// The bytes of the texture override pack.
std::string build_texture_pack(const TexturePackSources& sources);

// The contract under the recipe's optional inputs, or nothing when the recipe pins no archive.
std::optional<ArchiveContract> rerozavaz_archive_contract(const json& recipe);

// A verified archive: a local copy beside the package or a download into the data root.
std::filesystem::path acquire_archive(const std::filesystem::path& package_directory,
                                      const std::filesystem::path& data_root, const ArchiveContract& contract,
                                      const StageReporter& report);

// The directory under the data root that holds the import of this archive and RomFS.
std::filesystem::path rerozavaz_import_directory(const std::filesystem::path& data_root,
                                                 std::string_view archive_sha256, std::string_view romfs_sha256);

// The path of the pack for the recipe's archive and the title's RomFS,
// imported when not yet done; nothing when the recipe pins no archive.
std::optional<std::filesystem::path> prepare_rerozavaz_assets(const std::filesystem::path& package_directory,
                                                              const std::filesystem::path& data_root,
                                                              const json& recipe,
                                                              const std::filesystem::path& romfs_input,
                                                              const StageReporter& report);

}  // namespace vornak::assets
