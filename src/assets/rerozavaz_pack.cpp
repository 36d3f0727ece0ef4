/*
 * Builds a binary pack of replacement textures from a mod and the original RomFS, and keeps it in
 * a directory named after its inputs. prepare_rerozavaz_assets leads: it reads the contract from
 * the recipe, reuses a pack whose receipt still agrees, and otherwise gets the archive, builds the
 * pack and writes pack and receipt in that order. build_texture_pack reads each menu texture from
 * both sides and stores the replacement under the hash of the original payload. Originals come
 * from a folder or straight from a Level-3 RomFS image, whose offsets are checked against the
 * image before use.
 */
#include "assets/rerozavaz_pack.h"

#include <zip.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "assets/verified_download.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/platform.h"
#include "foundation/text.h"
#include "inputs/romfs_level3.h"

#if !defined(VORNAK_REROZAVAZ_ATTRIBUTION) || !defined(VORNAK_REROZAVAZ_SOURCE_URL)
#error "the RerOzavaz credit text and page URL are build settings"
#endif

namespace vornak::assets {

namespace fs = std::filesystem;
namespace level3 = vornak::inputs::level3;

namespace {

// The published parameters of 64-bit FNV-1a. The hashes go into the pack, so other values would
// make packs that no longer match hashes computed the standard way.
constexpr std::uint64_t FNV_OFFSET_BASIS = 14695981039346656037ull;
constexpr std::uint64_t FNV_PRIME = 1099511628211ull;
constexpr std::string_view CONTRACT_KEY = "rerozavaz_2_1_1_archive";
constexpr std::string_view STAGE = "rerozavaz";
// The file looked for under each known prefix to find out how an archive is laid out. The prefixes
// are tried in order and the first that holds it is used.
constexpr std::string_view ROMFS_PROBE = "menu/01_US_ENGLISH/menu_cursor00.ctxb";
constexpr std::array<std::string_view, 3> ARCHIVE_ROMFS_PREFIXES = {
    "RerOzavazMod/romfs/",
    "RerOzavaz2.1.1/EUR/Emulator/load/mods/0004000000051C00/romfs/",
    "RerOzavaz2.1.1/EUR/3DS Hardware/luma/titles/0004000000051C00/romfs/",
};

// ---- RomFS image ---------------------------------------------------------------

struct Table {
    std::uint64_t offset = 0;  // from the Level-3 start
    std::uint64_t length = 0;
};

// Holds either kind of metadata entry. A field that does not belong to the kind read keeps its
// default, and INVALID_ROMFS_OFFSET marks the end of a list or an empty one.
struct Record {
    std::uint32_t sibling = INVALID_ROMFS_OFFSET;
    std::uint32_t child = INVALID_ROMFS_OFFSET;       // directories
    std::uint32_t first_file = INVALID_ROMFS_OFFSET;  // directories
    std::uint64_t data_offset = 0;                    // files
    std::uint64_t size = 0;                           // files
    std::string name;
};

// Exactly `length` bytes at an absolute offset, or `truncated` on a short read.
std::string read_exact(const level3::ImageFile& image, std::uint64_t absolute, std::uint64_t length,
                       const char* truncated) {
    // Written as a subtraction after the first test, so a huge length cannot wrap the sum. In an
    // image of 1000 bytes, offset 900 with length 200 is refused because 200 exceeds the 100 left.
    if (absolute > image.size() || length > image.size() - absolute) {
        throw ValueError(truncated);
    }
    std::string bytes(static_cast<std::size_t>(length), '\0');
    std::size_t done = 0;
    // read_at may give fewer bytes than asked, so the rest is asked for again; 0 bytes before the
    // end means the image is cut short.
    while (done < bytes.size()) {
        std::size_t got = image.read_at(absolute + done, bytes.data() + done, bytes.size() - done);
        if (got == 0) {
            throw ValueError(truncated);
        }
        done += got;
    }
    return bytes;
}

// One directory or file record at an offset of its metadata table.
Record read_record(const level3::ImageFile& image, const Table& table, std::uint32_t offset, bool directory) {
    const std::size_t fixed = directory ? level3::DIRECTORY_FIXED_SIZE : level3::FILE_FIXED_SIZE;
    // The offset is compared first, so the subtraction after it cannot wrap below zero.
    if (offset >= table.length || fixed > table.length - offset) {
        throw ValueError("RomFS metadata offset is outside its table");
    }
    // Table offsets count from the Level-3 start, while reads use positions in the whole image
    // file; both are added to the entry's own offset here.
    const std::uint64_t position = image.start() + table.offset + offset;
    const std::string bytes = read_exact(image, position, fixed, "truncated RomFS metadata");
    Record record;
    record.sibling = level3::load_u32(bytes, 4);
    if (directory) {
        record.child = level3::load_u32(bytes, 8);
        record.first_file = level3::load_u32(bytes, 12);
    } else {
        record.data_offset = level3::load_u64(bytes, 8);
        record.size = level3::load_u64(bytes, 16);
    }
    // The name length is the last field of the fixed part for both kinds, and the name follows
    // directly. It is counted in bytes of UTF-16, hence even. With a table of 100 bytes, an entry
    // at 60 and a fixed part of 24, at most 16 bytes of name fit.
    const std::uint32_t name_length = level3::load_u32(bytes, fixed - 4);
    if (name_length % 2 != 0 || name_length > table.length - offset - fixed) {
        throw ValueError(directory ? "invalid RomFS directory name" : "invalid RomFS file name");
    }
    const std::string units = read_exact(image, position + fixed, name_length,
                                         directory ? "truncated RomFS directory name" : "truncated RomFS file name");
    if (!level3::decode_utf16le(units, record.name)) {
        throw ValueError(directory ? "invalid RomFS directory name" : "invalid RomFS file name");
    }
    return record;
}

// ---- replacement sources -------------------------------------------------------

std::string read_folder_file(const fs::path& root, std::string_view relative) {
    const fs::path path = root / fs::path(std::string(relative));
    std::error_code error;
    // A missing file has its own exception type, so a caller can tell it from a file that is
    // present but not acceptable.
    if (!fs::is_regular_file(path, error)) {
        throw TextureSourceNotFound("texture file not found: " + decode_utf8_replacing(path.string()));
    }
    if (fs::file_size(path) > MAX_TEXTURE_BYTES) {
        throw ValueError("texture file is too large: " + decode_utf8_replacing(path.string()));
    }
    return read_file_bytes(path);
}

// A mod archive opened read-only; closed when the object goes, whether or not
// the build got through.
class ModArchive {
public:
    explicit ModArchive(const fs::path& path) : path_(path) {
        int code = 0;
        // ZIP_CHECKCONS asks libzip for extra consistency checks while opening, so an archive that
        // contradicts itself is refused here rather than at a later read.
        archive_ = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
        if (archive_ == nullptr) {
            zip_error_t error;
            zip_error_init_with_code(&error, code);
            // The text is copied into the message before zip_error_fini, which releases what
            // zip_error_strerror returned.
            std::string message =
                "cannot open archive " + decode_utf8_replacing(path.string()) + ": " + zip_error_strerror(&error);
            zip_error_fini(&error);
            throw ValueError(message);
        }
    }
    // zip_discard closes without writing anything back. Copies are deleted because two objects
    // would discard the same handle.
    ~ModArchive() { zip_discard(archive_); }
    ModArchive(const ModArchive&) = delete;
    ModArchive& operator=(const ModArchive&) = delete;

    bool contains(const std::string& name) const { return zip_name_locate(archive_, name.c_str(), 0) >= 0; }

    // A member's bytes: exactly its declared size, which must be within the
    // texture bound. Data running past the declared size is refused, not read.
    std::string read(const std::string& name) const {
        const zip_int64_t index = zip_name_locate(archive_, name.c_str(), 0);
        if (index < 0) {
            throw TextureSourceNotFound("archive member not found: " + name);
        }
        zip_stat_t stat;
        zip_stat_init(&stat);
        // libzip flags which stat fields it filled, so the size may be used only when
        // ZIP_STAT_SIZE is set.
        if (zip_stat_index(archive_, static_cast<zip_uint64_t>(index), 0, &stat) != 0 ||
            (stat.valid & ZIP_STAT_SIZE) == 0) {
            throw ValueError("cannot read archive member " + name + ": " + zip_strerror(archive_));
        }
        if (stat.size > MAX_TEXTURE_BYTES) {
            throw ValueError("archive member is too large: " + name);
        }
        zip_file_t* file = zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0);
        if (file == nullptr) {
            throw ValueError("cannot read archive member " + name + ": " + zip_strerror(archive_));
        }
        // Closes the member on the throwing paths below as well, and before the archive itself can
        // be discarded.
        std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(file, zip_fclose);
        std::string bytes(static_cast<std::size_t>(stat.size), '\0');
        std::size_t done = 0;
        char beyond = 0;
        // One byte more than declared is asked for, to see whether there is any.
        for (;;) {
            // For a declared size of 10 the reads fill 10 bytes, then one more byte is asked for
            // into beyond. Getting 0 there ends the loop; getting 1 means the declared size was
            // wrong. An empty member goes straight to that extra byte.
            char* into = done < bytes.size() ? bytes.data() + done : &beyond;
            const std::size_t wanted = done < bytes.size() ? bytes.size() - done : 1;
            const zip_int64_t got = zip_fread(file, into, wanted);
            if (got < 0) {
                throw ValueError("cannot read archive member " + name + ": " + zip_file_strerror(file));
            }
            if (got == 0) {
                break;
            }
            if (done == bytes.size()) {
                throw ValueError("archive member holds more than its declared size: " + name);
            }
            done += static_cast<std::size_t>(got);
        }
        // The loop also ends when the data stops early, so a short member is caught here instead
        // of being returned with zero bytes at its end.
        if (done != bytes.size()) {
            throw ValueError("archive member holds less than its declared size: " + name);
        }
        return bytes;
    }

private:
    fs::path path_;
    zip_t* archive_ = nullptr;
};

// Reads the mod's RomFS files by relative path, from the archive or a folder.
class ReplacementSource {
public:
    // The caller must have made sure that exactly one source is set, as build_texture_pack does:
    // without an archive, mod_romfs is dereferenced unchecked. The prefix found here stays fixed
    // for all later reads.
    explicit ReplacementSource(const TexturePackSources& sources) {
        if (sources.archive) {
            archive_ = std::make_unique<ModArchive>(*sources.archive);
            for (std::string_view candidate : ARCHIVE_ROMFS_PREFIXES) {
                if (archive_->contains(std::string(candidate) + std::string(ROMFS_PROBE))) {
                    prefix_ = candidate;
                    return;
                }
            }
            throw ValueError("archive has no supported EUR RerOzavaz RomFS");
        }
        folder_ = *sources.mod_romfs;
    }

    std::string read(std::string_view relative) const {
        if (archive_) {
            // With the first prefix, menu/a.ctxb is looked up as RerOzavazMod/romfs/menu/a.ctxb.
            return archive_->read(prefix_ + std::string(relative));
        }
        return read_folder_file(folder_, relative);
    }

private:
    std::unique_ptr<ModArchive> archive_;
    std::string prefix_;
    fs::path folder_;
};

// Relies on the same kind of check by the caller: one of the two originals is set. The image form
// opens the image and walks its tables again for each file.
std::string read_original(const TexturePackSources& sources, std::string_view relative) {
    if (sources.original_romfs) {
        return read_folder_file(*sources.original_romfs, relative);
    }
    return read_level3_romfs_file(*sources.original_romfs_image, relative);
}

// ---- pack ----------------------------------------------------------------------

std::uint16_t load_u16(std::string_view bytes, std::size_t offset) {
    // Little-endian: the bytes 40 01 give 0x0140, which is 320. Going through uint8_t keeps a byte
    // of 0x80 or more from being sign-extended where char is signed.
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[offset]) |
                                      (static_cast<std::uint8_t>(bytes[offset + 1]) << 8));
}

// The writers emit the lowest byte first by shifting, so the pack is the same on hosts of either
// byte order. put_u32 of 0x0102 appends 02 01 00 00.
void put_u8(std::string& out, std::uint8_t value) { out.push_back(static_cast<char>(value)); }
void put_u16(std::string& out, std::uint16_t value) {
    for (int i = 0; i < 2; ++i) put_u8(out, static_cast<std::uint8_t>(value >> (8 * i)));
}
void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) put_u8(out, static_cast<std::uint8_t>(value >> (8 * i)));
}
void put_u64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) put_u8(out, static_cast<std::uint8_t>(value >> (8 * i)));
}

// A length field of the pack; the format has 32 bits for it.
std::uint32_t length_field(std::size_t length, std::string_view label) {
    // build_texture_pack calls this for the check alone and ignores the result; it makes the plain
    // casts to 32 bits at the writing stage lossless.
    if (length > std::numeric_limits<std::uint32_t>::max()) {
        throw ValueError("texture payload is too large for the override pack: " + std::string(label));
    }
    return static_cast<std::uint32_t>(length);
}

// The replacement is the payload without its CTXB header. The label is for error messages and is
// not written to the pack.
struct OverrideEntry {
    std::uint64_t original_hash;
    std::uint64_t replacement_hash;
    std::string replacement;
    std::string label;
};

// semantic is a view, so the text it points at has to stay alive until the pack is written; the
// payload is an owned copy.
struct ProfileEntry {
    std::string_view semantic;
    std::uint16_t width;
    std::uint16_t height;
    std::uint8_t native_format;
    std::string payload;
};

// Four lower-case digits with leading zeros, so 0x80 becomes 0080; the buffer has room for these
// and the terminator.
std::string hex4(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

ProfileEntry profile_entry(const ProfileTexture& texture, const std::string& file) {
    const std::string semantic(texture.semantic);
    // The length is tested before the fields are read. The last load reaches byte 51, so
    // CTXB_HEADER_SIZE must not be less than 52.
    if (file.size() < CTXB_HEADER_SIZE || file.compare(0, 4, "ctxb") != 0) {
        throw ValueError("invalid profile CTXB: " + semantic);
    }
    const std::uint16_t width = load_u16(file, 44);
    const std::uint16_t height = load_u16(file, 46);
    const std::uint16_t pixel_format = load_u16(file, 48);
    const std::uint16_t data_type = load_u16(file, 50);
    const PicaFormat* format = nullptr;
    for (const PicaFormat& candidate : PICA_FORMATS) {
        // Both codes have to match one table row; the pack stores the single native_format of that
        // row in their place.
        if (candidate.pixel_format == pixel_format && candidate.data_type == data_type) {
            format = &candidate;
            break;
        }
    }
    if (format == nullptr) {
        throw ValueError("unsupported profile CTXB format: " + semantic + ": 0x" + hex4(pixel_format) + "/0x" +
                         hex4(data_type));
    }
    // A file of exactly the header size passed the first test but carries no pixels, so it is
    // refused together with zero dimensions.
    if (width == 0 || height == 0 || file.size() == CTXB_HEADER_SIZE) {
        throw ValueError("empty profile CTXB: " + semantic);
    }
    return {texture.semantic, width, height, format->native_format, file.substr(CTXB_HEADER_SIZE)};
}

// The digest of this text names the import directory. Changing even a space in it changes the
// name, and finished imports would no longer be found; raising IMPORT_VERSION has that effect on
// purpose.
std::string import_key(std::string_view archive_sha256, std::string_view romfs_sha256) {
    // The identity's members sorted by name, each written as a ('name', value) pair.
    const std::string text = "[('archive_sha256', '" + std::string(archive_sha256) + "'), ('import_version', " +
                             std::to_string(IMPORT_VERSION) + "), ('romfs_sha256', '" + std::string(romfs_sha256) +
                             "')]";
    return sha256_bytes(text);
}

// Digests are compared as text and hashed into the import key, so just one spelling is accepted:
// 64 characters, no capitals.
bool is_lower_hex_digest(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

// Each byte is xored in before the multiplication, which wraps modulo 2^64. Empty input gives the
// offset basis. The cast to uint8_t matters: a signed char of 0x80 would otherwise flip the upper
// 56 bits too.
std::uint64_t fnv1a64(std::string_view bytes) {
    std::uint64_t hash = FNV_OFFSET_BASIS;
    for (char byte : bytes) {
        hash ^= static_cast<std::uint8_t>(byte);
        hash *= FNV_PRIME;
    }
    return hash;
}

// Splits the path and goes down from the root directory, one sibling list per component, then
// searches the file list of the last directory. For menu/01_US_ENGLISH/menu_cursor00.ctxb that is
// two directory searches and one file search. Names are compared exactly, including case.
std::string read_level3_romfs_file(const fs::path& path, std::string_view relative_path) {
    // The sibling lists alone lead to the file; the hash tables are not needed.
    const level3::ImageFile image(path, "truncated original RomFS image", "truncated original RomFS image");
    if (image.start() + level3::HEADER_LENGTH > image.size()) {
        throw ValueError("truncated original RomFS image");
    }
    const std::string header = read_exact(image, image.start(), level3::HEADER_LENGTH, "truncated original RomFS image");
    if (level3::load_u32(header, 0) != level3::HEADER_LENGTH) {
        throw ValueError("original RomFS has no Level-3 header");
    }
    // The header gives an offset and a length for each metadata table, and at byte 36 the offset
    // of the file data. All of them count from the Level-3 start, not from the start of the image
    // file.
    const Table directories{level3::load_u32(header, 12), level3::load_u32(header, 16)};
    const Table files{level3::load_u32(header, 28), level3::load_u32(header, 32)};
    const std::uint64_t file_data = level3::load_u32(header, 36);

    std::vector<std::string> components;
    std::size_t begin = 0;
    // Empty components are dropped, so /menu//a gives menu and a. The loop runs while begin equals
    // the size as well, and stepping past the separator is what ends it.
    while (begin <= relative_path.size()) {
        std::size_t end = relative_path.find('/', begin);
        if (end == std::string_view::npos) end = relative_path.size();
        if (end > begin) components.emplace_back(relative_path.substr(begin, end - begin));
        begin = end + 1;
    }
    if (components.empty()) {
        throw ValueError("empty RomFS path");
    }
    const auto not_found = [&] { return TextureSourceNotFound("RomFS file not found: " + std::string(relative_path)); };

    // The root directory is the entry at offset 0 of its table; its name is not compared with
    // anything.
    Record current = read_record(image, directories, 0, true);
    // The last component names the file, so the loop stops one short of it. The set of seen
    // offsets starts empty for each directory level.
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        std::unordered_set<std::uint32_t> seen;
        std::uint32_t child = current.child;
        bool found = false;
        while (child != INVALID_ROMFS_OFFSET) {
            // A damaged image can link siblings in a ring, for example 24 to 64 and back to 24.
            // The repeated offset stops the search, which would otherwise not end.
            if (!seen.insert(child).second) {
                throw ValueError("cyclic RomFS directory list");
            }
            Record record = read_record(image, directories, child, true);
            if (record.name == components[i]) {
                current = std::move(record);
                found = true;
                break;
            }
            child = record.sibling;
        }
        if (!found) {
            throw not_found();
        }
    }

    std::unordered_set<std::uint32_t> seen;
    for (std::uint32_t offset = current.first_file; offset != INVALID_ROMFS_OFFSET;) {
        if (!seen.insert(offset).second) {
            throw ValueError("cyclic RomFS file list");
        }
        const Record record = read_record(image, files, offset, false);
        if (record.name == components.back()) {
            const std::uint64_t base = image.start() + file_data;
            // data_offset is a full 64-bit value from the image, so it is bounded before it is
            // used in a sum. In an image of 1000 bytes, base 300 with data_offset 800 is refused
            // because 300 exceeds the remaining 200.
            if (record.data_offset > image.size() || base > image.size() - record.data_offset) {
                throw ValueError("RomFS file payload is outside the image");
            }
            const std::uint64_t absolute = base + record.data_offset;
            if (record.size > image.size() - absolute) {
                throw ValueError("RomFS file payload is outside the image");
            }
            return read_exact(image, absolute, record.size, "truncated RomFS file payload");
        }
        offset = record.sibling;
    }
    throw not_found();
}

std::string build_texture_pack(const TexturePackSources& sources) {
    // Two equal has_value results mean both or neither are set. ReplacementSource and
    // read_original depend on these two checks.
    if (sources.archive.has_value() == sources.mod_romfs.has_value()) {
        throw ValueError("provide exactly one replacement source");
    }
    if (sources.original_romfs.has_value() == sources.original_romfs_image.has_value()) {
        throw ValueError("provide exactly one original RomFS source");
    }

    // Entries are collected before anything is written, because the pack starts with their counts
    // and repeats are known only after the comparison.
    std::vector<OverrideEntry> entries;
    std::vector<ProfileEntry> profiles;
    {
        // The archive stays open only inside this block, and closes on failure too.
        const ReplacementSource replacements(sources);
        for (std::string_view language : LANGUAGES) {
            for (std::string_view texture : TEXTURES) {
                const std::string relative = "menu/" + std::string(language) + "/" + std::string(texture);
                const std::string label = std::string(language) + "/" + std::string(texture);
                std::string replacement = replacements.read(relative);
                const std::string original = read_original(sources, relative);
                // An override entry stores hashes and payload but no dimensions or format. The
                // replacement must therefore have the original's header byte for byte, and below
                // also its size, to stand in for it.
                if (original.size() < CTXB_HEADER_SIZE || replacement.size() < CTXB_HEADER_SIZE ||
                    original.compare(0, CTXB_HEADER_SIZE, replacement, 0, CTXB_HEADER_SIZE) != 0) {
                    throw ValueError("CTXB header mismatch: " + label);
                }
                if (original.size() != replacement.size()) {
                    throw ValueError("CTXB payload size mismatch: " + label);
                }
                // Both hashes cover the payload without the header. The original's hash is the key
                // under which the replacement is stored.
                replacement.erase(0, CTXB_HEADER_SIZE);
                const std::uint64_t original_hash = fnv1a64(std::string_view(original).substr(CTXB_HEADER_SIZE));
                const std::uint64_t replacement_hash = fnv1a64(replacement);
                bool repeat = false;
                // Languages may share an original payload, and such textures become one entry. If
                // their replacements differ, one key would need two values, so the build stops and
                // names both textures.
                for (const OverrideEntry& kept : entries) {
                    if (kept.original_hash != original_hash) continue;
                    // The bytes are compared as well as the hashes, since equal hashes do not
                    // prove equal content.
                    if (kept.replacement_hash != replacement_hash || kept.replacement != replacement) {
                        throw ValueError("one original CTXB payload maps to conflicting replacements: " + kept.label +
                                         " and " + label);
                    }
                    repeat = true;
                    break;
                }
                if (!repeat) {
                    // Checked before the move on the next line, which takes the replacement's
                    // content away.
                    length_field(replacement.size(), label);
                    entries.push_back({original_hash, replacement_hash, std::move(replacement), label});
                }
            }
        }
        // Profile textures come from the mod alone, with no original to compare, so their
        // dimensions and format are stored in the pack.
        for (const ProfileTexture& texture : PROFILE_TEXTURES) {
            ProfileEntry entry = profile_entry(texture, replacements.read("menu/" + std::string(texture.file)));
            length_field(entry.payload.size(), texture.semantic);
            profiles.push_back(std::move(entry));
        }
    }

    // The layout is magic, version, the two counts, then the override and profile entries in the
    // order they were collected. Equal inputs therefore give equal bytes.
    std::string pack(PACK_MAGIC);
    put_u32(pack, PACK_FORMAT_VERSION);
    put_u32(pack, static_cast<std::uint32_t>(entries.size()));
    put_u32(pack, static_cast<std::uint32_t>(profiles.size()));
    for (const OverrideEntry& entry : entries) {
        // An override entry has 20 fixed bytes, two hashes and a length, followed by the payload.
        put_u64(pack, entry.original_hash);
        put_u64(pack, entry.replacement_hash);
        put_u32(pack, static_cast<std::uint32_t>(entry.replacement.size()));
        pack += entry.replacement;
    }
    for (const ProfileEntry& profile : profiles) {
        put_u32(pack, static_cast<std::uint32_t>(profile.semantic.size()));
        put_u16(pack, profile.width);
        put_u16(pack, profile.height);
        put_u8(pack, profile.native_format);
        // Three zero bytes after the one-byte format bring the payload length to offset 12 of the
        // entry. The fixed part is 24 bytes in all: 4 + 2 + 2 + 1 + 3 + 4 + 8.
        pack.append(3, '\0');
        put_u32(pack, static_cast<std::uint32_t>(profile.payload.size()));
        put_u64(pack, fnv1a64(profile.payload));
        pack += profile.semantic;
        pack += profile.payload;
    }
    return pack;
}

// Tells absent from broken: a recipe without the section or the key gives nothing, while a record
// that is present but malformed throws. The contains tests come before the lookups because
// operator[] on a const json with a missing key is undefined.
std::optional<ArchiveContract> rerozavaz_archive_contract(const json& recipe) {
    if (!recipe.is_object() || !recipe.contains("optional_inputs")) {
        return std::nullopt;
    }
    const json& optional_inputs = recipe["optional_inputs"];
    if (!optional_inputs.is_object() || !optional_inputs.contains(CONTRACT_KEY)) {
        return std::nullopt;
    }
    const json& record = optional_inputs[std::string(CONTRACT_KEY)];
    const auto invalid = [] { return ValueError("invalid RerOzavaz 2.1.1 archive contract"); };
    if (!record.is_object() || !record.contains("url") || !record["url"].is_string() || !record.contains("bytes") ||
        !record.contains("sha256") || !record["sha256"].is_string()) {
        throw invalid();
    }
    ArchiveContract contract;
    contract.url = record["url"].get<std::string>();
    const std::optional<std::int64_t> bytes = json_integer(record["bytes"]);
    contract.sha256 = record["sha256"].get<std::string>();
    // rfind with position 0 is a test for the prefix. The byte count has to be positive, also
    // because acquire_archive divides by it for the percentage.
    if (contract.url.rfind("https://", 0) != 0 || !bytes || *bytes <= 0 || !is_lower_hex_digest(contract.sha256)) {
        throw invalid();
    }
    contract.bytes = *bytes;
    return contract;
}

fs::path acquire_archive(const fs::path& package_directory, const fs::path& data_root, const ArchiveContract& contract,
                         const StageReporter& report) {
    const fs::path download = data_root / "downloads" / ARCHIVE_NAME;
    // Copies supplied with the package come before an earlier download.
    const std::array<fs::path, 3> candidates = {
        package_directory / ARCHIVE_NAME,
        package_directory / "mods" / ARCHIVE_NAME,
        download,
    };
    for (const fs::path& candidate : candidates) {
        std::error_code error;
        if (!fs::is_regular_file(candidate, error)) {
            continue;
        }
        // The first copy found decides: a wrong one is reported, never passed over.
        if (fs::file_size(candidate) != static_cast<std::uintmax_t>(contract.bytes) ||
            sha256_file(candidate) != contract.sha256) {
            throw ValueError("RerOzavaz 2.1.1 archive failed verification: " +
                             decode_utf8_replacing(candidate.string()));
        }
        return candidate;
    }

    // The reporter may be empty, and calling an empty std::function throws.
    const auto say = [&](const std::string& message) {
        if (report) report(STAGE, message);
    };
    say("Downloading the official RerOzavaz 2.1.1 texture source...");
    // Failures in this block, from creating the directory to the last download attempt, are
    // rethrown as one ValueError with advice for the user. A bad local copy is reported above,
    // outside it, with its own message.
    try {
        fs::create_directories(download.parent_path());
        return download_verified(
            contract.url, download, contract.bytes, contract.sha256,
            [&](std::int64_t received, std::int64_t) {
                // Integer division rounds down: 1500000 of 4000000 bytes shows as 37%, and 100%
                // appears once all bytes have arrived.
                say("Downloading RerOzavaz textures: " + std::to_string(received * 100 / contract.bytes) + "%");
            },
            [&](int attempt, const std::string& error) {
                say("Retrying RerOzavaz download (" + std::to_string(attempt) + "/3): " + error);
            });
    } catch (const std::exception& error) {
        // The HTTP client's and the system's texts may quote outside bytes.
        throw ValueError("Could not prepare RerOzavaz textures: " + decode_utf8_replacing(error.what()) +
                         ". Retry with internet access, or place the official rerozavaz211.zip beside " +
                         std::string(host_platform().vornak) + ".");
    }
}

// The directory depends on both digests and the import version, so packs for different inputs lie
// side by side and do not replace each other.
fs::path rerozavaz_import_directory(const fs::path& data_root, std::string_view archive_sha256,
                                    std::string_view romfs_sha256) {
    return data_root / "mods" / "rerozavaz" / import_key(archive_sha256, romfs_sha256);
}

std::optional<fs::path> prepare_rerozavaz_assets(const fs::path& package_directory, const fs::path& data_root,
                                                 const json& recipe, const fs::path& romfs_input,
                                                 const StageReporter& report) {
    const std::optional<ArchiveContract> contract = rerozavaz_archive_contract(recipe);
    if (!contract) {
        return std::nullopt;
    }
    // The digest is taken from the recipe and romfs_input is not hashed here, so the caller must
    // pass the image which that digest describes.
    const json* romfs_sha256 = nullptr;
    if (recipe.contains("inputs") && recipe["inputs"].is_object() && recipe["inputs"].contains("romfs") &&
        recipe["inputs"]["romfs"].is_object() && recipe["inputs"]["romfs"].contains("sha256")) {
        romfs_sha256 = &recipe["inputs"]["romfs"]["sha256"];
    }
    if (romfs_sha256 == nullptr || !romfs_sha256->is_string()) {
        throw ValueError("recipe has no RomFS input digest");
    }
    // The same object is compared with the receipt's source on reuse and written into a new
    // receipt, so both must keep the same members.
    const json identity = {
        {"import_version", IMPORT_VERSION},
        {"archive_sha256", contract->sha256},
        {"romfs_sha256", romfs_sha256->get<std::string>()},
    };
    const fs::path directory = rerozavaz_import_directory(data_root, contract->sha256, romfs_sha256->get<std::string>());
    const fs::path pack_path = directory / PACK_NAME;
    const fs::path receipt_path = directory / IMPORT_RECEIPT_NAME;

    std::error_code error;
    if (fs::is_regular_file(pack_path, error) && fs::is_regular_file(receipt_path, error)) {
        // An unreadable receipt stops here rather than being built over.
        const json receipt = load_json_object(receipt_path);
        // Reuse needs the same identity and a pack that still hashes to the recorded digest. A
        // changed pack, or a receipt lacking either member, leads to a new build.
        if (receipt.contains("source") && receipt["source"] == identity && receipt.contains("pack_sha256") &&
            receipt["pack_sha256"] == sha256_file(pack_path)) {
            return pack_path;
        }
    }

    const fs::path archive = acquire_archive(package_directory, data_root, *contract, report);
    if (report) report(STAGE, "Importing native RerOzavaz UI textures...");
    // One source is set from each pair, as build_texture_pack requires.
    TexturePackSources sources;
    sources.archive = archive;
    sources.original_romfs_image = romfs_input;
    const std::string pack = build_texture_pack(sources);

    fs::create_directories(directory);
    // The pack goes first and the receipt vouches for it. If the work stops between the two, the
    // receipt is missing or, unless the pack's bytes are unchanged, holds another digest, and the
    // next call builds again.
    atomic_write_bytes(pack_path, pack);
    atomic_write_json(receipt_path, json{
                                        {"source", identity},
                                        {"pack_sha256", sha256_bytes(pack)},
                                        {"attribution", VORNAK_REROZAVAZ_ATTRIBUTION},
                                        {"source_url", VORNAK_REROZAVAZ_SOURCE_URL},
                                    });
    return pack_path;
}

}  // namespace vornak::assets
