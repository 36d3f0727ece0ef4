/*
 * Tests the building of a texture pack from a mod and the game's original files, the reading of
 * single files out of RomFS images, and the import that finds the mod archive and keeps the
 * finished pack. Fixture makes matching sets of original and replacement textures, and
 * write_image, write_folder and write_zip turn such a set into the kinds of source the builder
 * accepts. Packs are compared byte for byte, or taken apart by parse_pack, which does its own
 * decoding. The import tests describe a generated archive by size and digest and then follow one
 * import through reuse, damage and rebuilding.
 */
#include "assets/rerozavaz_pack.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <map>
#include <vector>

#include "foundation/digest.h"
#include "foundation/json.h"
#include "support/ctxb_builder.h"
#include "support/https_test_server.h"
#include "support/process_runner.h"
#include "support/refusal.h"
#include "support/romfs_builder.h"
#include "support/temporary_directory.h"

namespace vornak::assets {
namespace {

namespace fs = std::filesystem;
using testing::build_ctxb;
using testing::build_romfs;
using testing::CtxbTexture;
using testing::read_file;
using testing::refusal;
using testing::RomfsDirectory;
using testing::RomfsKind;
using testing::RomfsLayout;
using testing::TemporaryDirectory;
using testing::write_file;
namespace field = testing::romfs_field;

using Files = std::map<std::string, std::string>;  // relative path -> bytes

// One of the three folder layouts that ArchiveLayouts shows to be accepted. What follows it in a
// member name is the same relative path that Files uses as its key.
constexpr std::string_view FIRST_PREFIX = "RerOzavazMod/romfs/";

// Repeats the seed and cuts the result to length: "abc" with length 8 gives "abcabcab". The seed
// must not be empty, or the loop would not end. Seeds that differ only beyond the length give
// equal payloads.
std::string payload(std::string_view seed, std::size_t length = 64) {
    std::string bytes;
    while (bytes.size() < length) bytes += seed;
    bytes.resize(length);
    return bytes;
}

// Keeps the first 16 characters of the file name, so "menu_cursor00.ctxb" becomes
// "menu_cursor00.ct"; shorter names are kept whole. Originals and replacements both use this
// header, because a pair with different headers is refused.
CtxbTexture texture_header(std::string_view texture) {
    CtxbTexture header;
    header.name = std::string(texture.substr(0, 16));
    return header;
}

// The game's menu textures and the mod's versions of them, every payload distinct.
struct Fixture {
    Files originals;
    // Holds two files more than the originals: the custom menu and font atlases belong to the mod
    // alone and become the profiles of the pack.
    Files replacements;

    Fixture() {
        for (std::string_view language : LANGUAGES) {
            for (std::string_view texture : TEXTURES) {
                const std::string relative = "menu/" + std::string(language) + "/" + std::string(texture);
                // Both sides get payloads of 64 bytes. The sizes have to agree for a pair to be
                // accepted, while the "orig:" and "mod:" seeds keep the contents apart.
                originals[relative] = build_ctxb(texture_header(texture), payload("orig:" + relative));
                replacements[relative] = build_ctxb(texture_header(texture), payload("mod:" + relative));
            }
        }
        CtxbTexture atlas;
        atlas.width = 16;
        atlas.height = 4;
        atlas.pixel_format = 0x6758;
        atlas.data_type = 0x1401;
        // 16 by 4 texels at two bytes each make the 128 bytes given here, which fits the IA8
        // format that this pair of values stands for.
        replacements["menu/custom_menu00.ctxb"] = build_ctxb(atlas, payload("menu atlas", 128));
        replacements["menu/custom_font00.ctxb"] = build_ctxb(CtxbTexture{}, payload("font atlas", 256));
    }

    std::string relative(std::string_view language, std::string_view texture) const {
        return "menu/" + std::string(language) + "/" + std::string(texture);
    }
};

// Writes the same file tree either as a bare Level-3 image or wrapped in an IVFC container.
// Returning the path lets callers create the image and name it in one expression.
fs::path write_image(const fs::path& path, const Files& files, bool ivfc) {
    RomfsDirectory root;
    for (const auto& [relative, bytes] : files) root.add_file(relative, bytes);
    RomfsLayout layout;
    layout.ivfc = ivfc;
    build_romfs(root, layout).write(path);
    return path;
}

fs::path write_folder(const fs::path& path, const Files& files) {
    for (const auto& [relative, bytes] : files) write_file(path / relative, bytes);
    return path;
}

// Writes the files below the given prefix. ZIP_TRUNCATE replaces an existing archive, so a test
// can reuse one path for several variants.
fs::path write_zip(const fs::path& path, std::string_view prefix, const Files& files) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (archive == nullptr) throw std::runtime_error("cannot create test archive");
    const auto add = [&](const std::string& name, const std::string& bytes) {
        // The last argument 0 leaves the buffer with the caller, and libzip reads it only in
        // zip_close. The strings must therefore stay alive until then, which is why they are taken
        // by reference from the caller's map.
        zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
        if (source == nullptr || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
            // The archive takes over the source only when the file was added, so after a failure
            // it has to be freed here.
            zip_source_free(source);
            throw std::runtime_error("cannot add to test archive");
        }
    };
    static const std::string patch = "not a texture";
    // Every test archive carries one member outside the RomFS, which the builder has to pass over.
    add("RerOzavazMod/exefs/code.ips", patch);
    for (const auto& [relative, bytes] : files) add(std::string(prefix) + relative, bytes);
    // The archive is written at this point, so errors in reading or compressing the members show
    // up only here.
    if (zip_close(archive) != 0) throw std::runtime_error("cannot write test archive");
    return path;
}

// Reads a little-endian number from its highest byte down: 02 00 00 00 gives 2. The cast to an
// unsigned byte keeps values from 0x80 up from being sign-extended. The offset is not checked, so
// four bytes must follow it.
std::uint32_t u32_at(const std::string& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[offset + i]);
    return value;
}
// The low half comes first, then the high half four bytes later.
std::uint64_t u64_at(const std::string& bytes, std::size_t offset) {
    return u32_at(bytes, offset) | (static_cast<std::uint64_t>(u32_at(bytes, offset + 4)) << 32);
}

// Links the hash of an original payload to the bytes that replace it. The second hash covers those
// bytes.
struct ParsedEntry {
    std::uint64_t original_hash;
    std::uint64_t replacement_hash;
    std::string replacement;
};
// A texture without an original in the game; it is found by its semantic name and so carries its
// own size and format.
struct ParsedProfile {
    std::string semantic;
    std::uint16_t width, height;
    std::uint8_t native_format;
    std::uint64_t hash;
    std::string payload;
};
struct ParsedPack {
    std::vector<ParsedEntry> entries;
    std::vector<ParsedProfile> profiles;
};

// Reads a pack back by the published layout, independently of the writer.
ParsedPack parse_pack(const std::string& pack) {
    // The header takes 16 bytes: the magic, the version, the number of entries at 8 and the number
    // of profiles at 12. EXPECT is used because the ASSERT macros need a function that returns
    // void.
    EXPECT_EQ(pack.substr(0, 4), "KVTU");
    EXPECT_EQ(u32_at(pack, 4), 2u);
    ParsedPack parsed;
    std::size_t at = 16;
    for (std::uint32_t i = 0; i < u32_at(pack, 8); ++i) {
        // An entry has 20 fixed bytes, two hashes and a length, followed by the replacement. With
        // a 64-byte payload the next entry starts 84 bytes further on.
        const std::uint32_t length = u32_at(pack, at + 16);
        parsed.entries.push_back({u64_at(pack, at), u64_at(pack, at + 8), pack.substr(at + 20, length)});
        at += 20 + length;
    }
    for (std::uint32_t i = 0; i < u32_at(pack, 12); ++i) {
        // A profile has 24 fixed bytes: the name length at 0, width at 4, height at 6, format at
        // 8, three zero bytes, the payload length at 12 and the hash at 16. The name and then the
        // payload follow.
        const std::uint32_t semantic = u32_at(pack, at);
        const std::uint32_t length = u32_at(pack, at + 12);
        EXPECT_EQ(pack.substr(at + 9, 3), std::string(3, '\0'));
        // Width and height are 16-bit fields read with the 32-bit reader. The cast keeps the low
        // two bytes, which are the wanted ones in little-endian order, and drops the neighbouring
        // field.
        parsed.profiles.push_back({pack.substr(at + 24, semantic), static_cast<std::uint16_t>(u32_at(pack, at + 4)),
                                   static_cast<std::uint16_t>(u32_at(pack, at + 6)),
                                   static_cast<std::uint8_t>(pack[at + 8]), u64_at(pack, at + 16),
                                   pack.substr(at + 24 + semantic, length)});
        at += 24 + semantic + length;
    }
    // Reaching the exact end shows that the counts and lengths add up and that nothing trails the
    // last profile.
    EXPECT_EQ(at, pack.size());
    return parsed;
}

// These are well-known values of the 64-bit FNV-1a hash. The empty text leaves the starting value
// unchanged, so the first line checks that constant by itself.
TEST(Fnv1a64, KnownValues) {
    EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
}

TEST(TexturePack, EverySourceKindGivesTheSamePack) {
    TemporaryDirectory temp;
    const Fixture fixture;
    const fs::path archive = write_zip(temp / "mod.zip", FIRST_PREFIX, fixture.replacements);
    const fs::path mod_folder = write_folder(temp / "mod", fixture.replacements);
    const fs::path bare = write_image(temp / "bare.bin", fixture.originals, false);
    const fs::path ivfc = write_image(temp / "ivfc.bin", fixture.originals, true);
    const fs::path original_folder = write_folder(temp / "original", fixture.originals);
    // Makes sure that the two images really differ in form; otherwise the comparison of bare and
    // wrapped sources would prove nothing.
    ASSERT_EQ(read_file(ivfc).substr(0, 4), "IVFC");

    // This pack is the reference. The next three builds change the original's form, then both
    // sources, and must give the same bytes.
    const std::string pack = build_texture_pack({.archive = archive, .original_romfs_image = bare});
    EXPECT_EQ(build_texture_pack({.archive = archive, .original_romfs_image = ivfc}), pack);
    EXPECT_EQ(build_texture_pack({.archive = archive, .original_romfs = original_folder}), pack);
    EXPECT_EQ(build_texture_pack({.mod_romfs = mod_folder, .original_romfs_image = ivfc}), pack);

    const ParsedPack parsed = parse_pack(pack);
    // One entry for each pair of language and texture is expected only because all original
    // payloads differ; equal ones would share an entry.
    ASSERT_EQ(parsed.entries.size(), LANGUAGES.size() * TEXTURES.size());
    std::size_t index = 0;
    for (std::string_view language : LANGUAGES) {
        for (std::string_view texture : TEXTURES) {
            const std::string relative = fixture.relative(language, texture);
            // The loops repeat the order of the pack, with languages outside and textures inside,
            // so a changed order fails here even if the set of entries is right.
            const ParsedEntry& entry = parsed.entries[index++];
            // Header bytes are cut off on both sides: the hashes and the stored replacement cover
            // the payload alone.
            const std::string replacement = fixture.replacements.at(relative).substr(CTXB_HEADER_SIZE);
            EXPECT_EQ(entry.original_hash, fnv1a64(fixture.originals.at(relative).substr(CTXB_HEADER_SIZE)));
            EXPECT_EQ(entry.replacement, replacement);
            EXPECT_EQ(entry.replacement_hash, fnv1a64(replacement));
        }
    }
    // The menu atlas comes first and the font atlas second, and later tests rely on that order
    // when they look at profile 0.
    ASSERT_EQ(parsed.profiles.size(), 2u);
    EXPECT_EQ(parsed.profiles[0].semantic, "kelvo/rerozavaz/2.1.1/menu_atlas");
    EXPECT_EQ(parsed.profiles[0].width, 16);
    EXPECT_EQ(parsed.profiles[0].height, 4);
    EXPECT_EQ(parsed.profiles[0].native_format, 5);  // IA8
    EXPECT_EQ(parsed.profiles[0].payload, payload("menu atlas", 128));
    EXPECT_EQ(parsed.profiles[0].hash, fnv1a64(payload("menu atlas", 128)));
    EXPECT_EQ(parsed.profiles[1].semantic, "kelvo/rerozavaz/2.1.1/font_atlas");
    EXPECT_EQ(parsed.profiles[1].native_format, 0);  // RGBA8
    EXPECT_EQ(parsed.profiles[1].payload, payload("font atlas", 256));
}

TEST(TexturePack, ArchiveLayouts) {
    TemporaryDirectory temp;
    const Fixture fixture;
    const fs::path image = write_image(temp / "romfs.bin", fixture.originals, false);
    // The reference is built from a plain folder, so it does not depend on any archive layout.
    const std::string expected = build_texture_pack({.mod_romfs = write_folder(temp / "mod", fixture.replacements),
                                                     .original_romfs_image = image});
    for (std::string_view prefix : {
             "RerOzavazMod/romfs/",
             "RerOzavaz2.1.1/EUR/Emulator/load/mods/0004000000051C00/romfs/",
             "RerOzavaz2.1.1/EUR/3DS Hardware/luma/titles/0004000000051C00/romfs/",
         }) {
        const fs::path archive = write_zip(temp / "layout.zip", prefix, fixture.replacements);
        EXPECT_EQ(build_texture_pack({.archive = archive, .original_romfs_image = image}), expected) << prefix;
    }
    // Differs from the second accepted layout only in the region folder, which is enough to have
    // the whole archive refused.
    const fs::path usa = write_zip(temp / "usa.zip", "RerOzavaz2.1.1/USA/Emulator/load/mods/0004000000051C00/romfs/",
                                   fixture.replacements);
    EXPECT_EQ(refusal([&] { build_texture_pack({.archive = usa, .original_romfs_image = image}); }),
              "archive has no supported EUR RerOzavaz RomFS");

    // The layout is recognised here but one file is absent, which raises TextureSourceNotFound.
    Files partial = fixture.replacements;
    partial.erase("menu/custom_font00.ctxb");
    const fs::path missing = write_zip(temp / "partial.zip", FIRST_PREFIX, partial);
    EXPECT_THROW(build_texture_pack({.archive = missing, .original_romfs_image = image}), TextureSourceNotFound);
}

// Rewrites the uncompressed size that an archive declares for a member, in
// its local header and in the central directory, leaving its data as it is.
void declare_member_size(const fs::path& archive, const std::string& name, std::uint32_t size) {
    std::string bytes = read_file(archive);
    // Both headers store the size as four little-endian bytes; 100 becomes 64 00 00 00 in
    // hexadecimal.
    const std::string little = {static_cast<char>(size), static_cast<char>(size >> 8), static_cast<char>(size >> 16),
                                static_cast<char>(size >> 24)};
    int patched = 0;
    // The name appears in the archive more than once, so each hit is judged by the signature that
    // stands before it.
    for (std::size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
        // A local header has 30 fixed bytes before the name, with the uncompressed size at offset
        // 22. The bound on the position keeps the subtraction from wrapping around.
        if (at >= 30 && bytes.compare(at - 30, 4, "PK\x03\x04") == 0) {
            bytes.replace(at - 30 + 22, 4, little);
            ++patched;
        } else if (at >= 46 && bytes.compare(at - 46, 4, "PK\x01\x02") == 0) {
            // In the central directory 46 fixed bytes precede the name, and the size is at offset
            // 24.
            bytes.replace(at - 46 + 24, 4, little);
            ++patched;
        }
    }
    // One hit in each place is required, since archives whose two headers disagree would test
    // something else. A failed ASSERT leaves only this function, not the test that called it.
    ASSERT_EQ(patched, 2) << name;
    write_file(archive, bytes);
}

TEST(TexturePack, MembersAreReadOnlyUpToTheirBound) {
    TemporaryDirectory temp;
    const Fixture fixture;
    const fs::path image = write_image(temp / "romfs.bin", fixture.originals, false);
    const std::string first = fixture.relative("00_JP_JAPANESE", "menu_top_parts00.ctxb");
    const std::string member = std::string(FIRST_PREFIX) + first;

    // A member declared beyond the bound is refused before it is read; it
    // compresses to almost nothing.
    Files huge = fixture.replacements;
    // The zeros go one byte past the bound, the smallest size that must be refused.
    huge[first] = std::string(MAX_TEXTURE_BYTES + 1, '\0');
    const fs::path large = write_zip(temp / "large.zip", FIRST_PREFIX, huge);
    // Shows that the refusal below rests on the declared size of the member, not on the size of
    // the archive file.
    EXPECT_LT(fs::file_size(large), 1u << 20);
    EXPECT_EQ(refusal([&] { build_texture_pack({.archive = large, .original_romfs_image = image}); }),
              "archive member is too large: " + member);

    // A member whose data runs past its declared size is refused at the
    // first byte beyond it.
    Files lying = fixture.replacements;
    // 4 MiB of data will be declared as 100 bytes. The declared size passes the first check, so
    // only counting while reading can catch it.
    lying[first] = std::string(4 << 20, '\0');
    const fs::path liar = write_zip(temp / "liar.zip", FIRST_PREFIX, lying);
    declare_member_size(liar, member, 100);
    EXPECT_EQ(refusal([&] { build_texture_pack({.archive = liar, .original_romfs_image = image}); }),
              "archive member holds more than its declared size: " + member);

    // A folder's file beyond the bound is refused too.
    const fs::path folder = write_folder(temp / "mod", fixture.replacements);
    // Extending the file leaves its start intact, so the size is what gets it refused. The message
    // names the path on disk, not an archive member.
    fs::resize_file(folder / first, MAX_TEXTURE_BYTES + 1);
    EXPECT_EQ(refusal([&] { build_texture_pack({.mod_romfs = folder, .original_romfs_image = image}); }),
              "texture file is too large: " + (folder / first).string());
}

TEST(TexturePack, EqualOriginalsShareOneEntryOrConflict) {
    TemporaryDirectory temp;
    Fixture fixture;
    const std::string first = fixture.relative("00_JP_JAPANESE", "menu_cursor00.ctxb");
    const std::string second = fixture.relative("02_EU_ENGLISH", "menu_cursor00.ctxb");
    // Gives two languages the same original and the same replacement, which is harmless: whichever
    // of the two the game shows, the answer is the same.
    fixture.originals[second] = fixture.originals[first];
    fixture.replacements[second] = fixture.replacements[first];
    const fs::path image = write_image(temp / "romfs.bin", fixture.originals, false);

    const ParsedPack shared = parse_pack(build_texture_pack(
        {.archive = write_zip(temp / "shared.zip", FIRST_PREFIX, fixture.replacements), .original_romfs_image = image}));
    // The two equal pairs collapse into one entry, hence one less than the full product.
    EXPECT_EQ(shared.entries.size(), LANGUAGES.size() * TEXTURES.size() - 1);
    // The index relies on the pack's order: the first language's cursor is the second entry, and
    // the shared entry stays at that first position.
    EXPECT_EQ(shared.entries[1].replacement, fixture.replacements[first].substr(CTXB_HEADER_SIZE));

    // Now one original hash would have to lead to two different payloads. As the game's texture is
    // recognised by that hash alone, the build refuses and names both files.
    fixture.replacements[second] = build_ctxb(texture_header("menu_cursor00.ctxb"), payload("another cursor"));
    const fs::path conflicting = write_zip(temp / "conflict.zip", FIRST_PREFIX, fixture.replacements);
    EXPECT_EQ(refusal([&] { build_texture_pack({.archive = conflicting, .original_romfs_image = image}); }),
              "one original CTXB payload maps to conflicting replacements: 00_JP_JAPANESE/menu_cursor00.ctxb and "
              "02_EU_ENGLISH/menu_cursor00.ctxb");
}

TEST(TexturePack, ProfileTextureFormats) {
    struct Case {
        std::uint16_t pixel_format, data_type;
        int native_format;  // -1: refused
        std::string refusal;
    };
    // Each accepted pair of pixel format and data type maps to one native number. The last two
    // rows show that the pair decides: 0x6754 is accepted with 0x8363 but refused with 0x8033.
    const std::vector<Case> cases = {
        {0x6752, 0x1401, 0, ""},  {0x6754, 0x8363, 3, ""}, {0x6758, 0x1401, 5, ""}, {0x6757, 0x1401, 7, ""},
        {0x6756, 0x6761, 11, ""}, {0x675B, 0, 13, ""},
        {0x6754, 0x8033, -1, "unsupported profile CTXB format: kelvo/rerozavaz/2.1.1/menu_atlas: 0x6754/0x8033"},
        {0x675a, 0x1401, -1, "unsupported profile CTXB format: kelvo/rerozavaz/2.1.1/menu_atlas: 0x675a/0x1401"},
    };
    TemporaryDirectory temp;
    Fixture fixture;
    const fs::path image = write_image(temp / "romfs.bin", fixture.originals, true);
    const fs::path mod = write_folder(temp / "mod", fixture.replacements);
    // Captures by reference and reads the folder again on each call, so the loops below only need
    // to overwrite one file between builds.
    const auto build = [&] { return build_texture_pack({.mod_romfs = mod, .original_romfs_image = image}); };
    for (const Case& c : cases) {
        CtxbTexture atlas;
        atlas.pixel_format = c.pixel_format;
        atlas.data_type = c.data_type;
        write_file(mod / "menu/custom_menu00.ctxb", build_ctxb(atlas, payload("atlas")));
        if (c.native_format < 0) {
            EXPECT_EQ(refusal([&] { build(); }), c.refusal);
        } else {
            // Profile 0 is the menu atlas, the file that this loop rewrites.
            EXPECT_EQ(parse_pack(build()).profiles.at(0).native_format, c.native_format) << c.pixel_format;
        }
    }

    CtxbTexture narrow;
    narrow.width = 0;
    std::string not_ctxb = build_ctxb(CtxbTexture{}, payload("atlas"));
    not_ctxb[0] = 'x';
    // The four cases are a wrong first letter, a right magic followed by nothing but zeros, a
    // width of zero, and a header without payload. The first two count as invalid, the others as
    // empty.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {not_ctxb, "invalid profile CTXB: kelvo/rerozavaz/2.1.1/font_atlas"},
        {std::string("ctxb") + std::string(60, '\0'), "invalid profile CTXB: kelvo/rerozavaz/2.1.1/font_atlas"},
        {build_ctxb(narrow, payload("atlas")), "empty profile CTXB: kelvo/rerozavaz/2.1.1/font_atlas"},
        {build_ctxb(CtxbTexture{}, ""), "empty profile CTXB: kelvo/rerozavaz/2.1.1/font_atlas"},
    };
    // The last format case left an unsupported menu atlas in the folder. Without a valid one back
    // in place, its refusal could come instead of the font's.
    write_file(mod / "menu/custom_menu00.ctxb", fixture.replacements["menu/custom_menu00.ctxb"]);
    for (const auto& [bytes, message] : refused) {
        write_file(mod / "menu/custom_font00.ctxb", bytes);
        EXPECT_EQ(refusal([&] { build(); }), message);
    }
}

TEST(TexturePack, RefusesMismatchedTexturesAndSourceChoices) {
    TemporaryDirectory temp;
    const Fixture fixture;
    const fs::path image = write_image(temp / "romfs.bin", fixture.originals, false);
    const std::string target = fixture.relative("03_EU_GERMAN", "menu_top_parts00.ctxb");
    CtxbTexture wider = texture_header("menu_top_parts00.ctxb");
    wider.width = 16;
    // The cases are a header that differs only in width, a file that ends after its four-byte
    // magic, and a payload one byte longer than the original's, 65 against 64.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {build_ctxb(wider, payload("mod")), "CTXB header mismatch: 03_EU_GERMAN/menu_top_parts00.ctxb"},
        {"ctxb", "CTXB header mismatch: 03_EU_GERMAN/menu_top_parts00.ctxb"},
        {fixture.replacements.at(target) + "x",
         "CTXB payload size mismatch: 03_EU_GERMAN/menu_top_parts00.ctxb"},
    };
    for (const auto& [bytes, message] : cases) {
        // Starts from a fresh copy each time, so that only the target texture is wrong.
        Files replacements = fixture.replacements;
        replacements[target] = bytes;
        const fs::path archive = write_zip(temp / "mod.zip", FIRST_PREFIX, replacements);
        EXPECT_EQ(refusal([&] { build_texture_pack({.archive = archive, .original_romfs_image = image}); }), message);
    }
    // This folder is never created. The messages below speak only of the choice of sources, so the
    // choice must be checked before any path is opened.
    const fs::path folder = temp / "mod";
    EXPECT_EQ(refusal([&] { build_texture_pack({.original_romfs_image = image}); }),
              "provide exactly one replacement source");
    // Two replacement sources are given with one original; the later pairs turn this round with
    // none and then two originals.
    EXPECT_EQ(refusal([&] { build_texture_pack({.archive = image, .mod_romfs = folder, .original_romfs = folder}); }),
              "provide exactly one replacement source");
    EXPECT_EQ(refusal([&] { build_texture_pack({.mod_romfs = folder}); }), "provide exactly one original RomFS source");
    EXPECT_EQ(refusal([&] {
                  build_texture_pack({.mod_romfs = folder, .original_romfs = folder, .original_romfs_image = image});
              }),
              "provide exactly one original RomFS source");
}

TEST(Level3RomfsFile, ReadsFilesAndRefusesDamagedImages) {
    TemporaryDirectory temp;
    RomfsDirectory root;
    root.add_file("menu/a/one.ctxb", "first file");
    root.add_file("menu/a/two.ctxb", "second");
    root.add_file("menu/b/one.ctxb", "other");
    root.add_file("top.bin", "top");
    // Each lookup has to work the same for the bare image and for the one inside the IVFC
    // container.
    for (bool ivfc : {false, true}) {
        const fs::path path = temp / "image.bin";
        build_romfs(root, RomfsLayout{.ivfc = ivfc}).write(path);
        EXPECT_EQ(read_level3_romfs_file(path, "menu/a/two.ctxb"), "second");
        // Empty parts between slashes are skipped, so leading and doubled slashes make no
        // difference.
        EXPECT_EQ(read_level3_romfs_file(path, "//menu//b/one.ctxb"), "other");
        EXPECT_EQ(read_level3_romfs_file(path, "top.bin"), "top");
        // Names are matched with their case, so "A" does not find the folder "a".
        EXPECT_THROW(read_level3_romfs_file(path, "menu/A/one.ctxb"), TextureSourceNotFound);
        EXPECT_THROW(read_level3_romfs_file(path, "menu/a/three.ctxb"), TextureSourceNotFound);
        // A path of slashes alone has no parts left and is refused as empty, not reported as
        // missing.
        EXPECT_EQ(refusal([&] { read_level3_romfs_file(path, "//"); }), "empty RomFS path");
    }

    struct Case {
        std::string name;
        // Damages a freshly built image in one place before it is written.
        std::function<void(testing::RomfsImage&)> bend;
        std::string path;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"no header", [](auto& image) { image.set_header(testing::romfs_header::LENGTH, 41); }, "top.bin",
         "original RomFS has no Level-3 header"},
        {"cyclic files",
         [](auto& image) {
             // Points the sibling link of each file at the file itself, so the list loops
             // whichever of them comes first. The path asked for does not exist, which forces the
             // search to walk on into the loop.
             for (const char* path : {"menu/a/one.ctxb", "menu/a/two.ctxb"}) {
                 image.set_field(RomfsKind::FILE, path, field::FILE_SIBLING, image.file_offset(path));
             }
         },
         "menu/a/three.ctxb", "cyclic RomFS file list"},
        {"cyclic directories",
         [](auto& image) {
             // Does the same for directories: "menu/c" is absent, so the search must follow the
             // sibling links and meet the cycle.
             for (const char* path : {"menu/a", "menu/b"}) {
                 image.set_field(RomfsKind::DIRECTORY, path, field::DIRECTORY_SIBLING, image.directory_offset(path));
             }
         },
         "menu/c/one.ctxb", "cyclic RomFS directory list"},
        {"child outside table",
         [](auto& image) { image.set_field(RomfsKind::DIRECTORY, "", field::DIRECTORY_CHILD, 0x100000); },
         "menu/a/one.ctxb", "RomFS metadata offset is outside its table"},
        {"odd file name",
         [](auto& image) { image.set_field(RomfsKind::FILE, "top.bin", field::FILE_NAME_LENGTH, 7); }, "top.bin",
         "invalid RomFS file name"},
        {"payload outside",
         [](auto& image) { image.set_field64(RomfsKind::FILE, "top.bin", field::FILE_DATA_SIZE, 1u << 30); },
         "top.bin", "RomFS file payload is outside the image"},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so the damage of one does not carry over to the next.
        testing::RomfsImage image = build_romfs(root, RomfsLayout{.ivfc = true});
        c.bend(image);
        const fs::path path = temp / "bent.bin";
        image.write(path);
        EXPECT_EQ(refusal([&] { read_level3_romfs_file(path, c.path); }), c.refusal) << c.name;
    }
    // The magic marks the file as a container, but 104 bytes are too few for its headers.
    write_file(temp / "short.bin", "IVFC" + std::string(100, '\0'));
    EXPECT_EQ(refusal([&] { read_level3_romfs_file(temp / "short.bin", "top.bin"); }),
              "truncated original RomFS image");
}

TEST(TexturePackCommand, WritesThePackAndRefusesTwoSources) {
    TemporaryDirectory temp;
    const Fixture fixture;
    const fs::path archive = write_zip(temp / "mod.zip", FIRST_PREFIX, fixture.replacements);
    const fs::path image = write_image(temp / "romfs.bin", fixture.originals, true);
    // Neither of the two folders exists yet, so the command has to create them before it writes.
    const fs::path output = temp / "new/dir/atlas_overrides.kvtu";
    const std::string tool = VORNAK_REROZAVAZ_PACK_TOOL;

    const testing::ProcessResult done = testing::run_process(
        tool, {"--archive", archive.string(), "--original-romfs-image", image.string(), "--output",
               output.string()});
    ASSERT_EQ(done.exit_status, 0) << done.err;
    // The library builds the reference, so the command must add nothing of its own to the bytes.
    const std::string pack = build_texture_pack({.archive = archive, .original_romfs_image = image});
    EXPECT_EQ(read_file(output), pack);
    EXPECT_EQ(done.out, "wrote " + std::to_string(pack.size()) + " bytes: " + output.string() + "\n");

    // The archive is given without any original RomFS, so the library's refusal has to reach the
    // error output and the exit status must not be zero.
    const testing::ProcessResult refused =
        testing::run_process(tool, {"--archive", archive.string(), "--output", output.string()});
    EXPECT_NE(refused.exit_status, 0);
    EXPECT_NE(refused.err.find("provide exactly one original RomFS source"), std::string::npos) << refused.err;
}

// ---- acquisition and import ---------------------------------------------------------

struct Reports {
    std::vector<std::pair<std::string, std::string>> calls;
    // The reporter keeps a pointer to this object, which must therefore stay in place for as long
    // as the reporter is used. The views are copied into strings because they need not outlive the
    // call.
    StageReporter reporter() {
        return [this](std::string_view stage, std::string_view message) {
            calls.emplace_back(std::string(stage), std::string(message));
        };
    }
};

// Describes an archive by its real size and digest, so the file itself passes verification. Tests
// with this contract find the archive on disk and do not need its URL.
ArchiveContract contract_for(const fs::path& archive) {
    return {"https://127.0.0.1:9/rerozavaz211.zip", static_cast<std::int64_t>(fs::file_size(archive)),
            sha256_file(archive)};
}

TEST(RerozavazArchive, FirstExistingCandidateDecides) {
    TemporaryDirectory temp;
    const Fixture fixture;
    const fs::path good = write_zip(temp / "good.zip", FIRST_PREFIX, fixture.replacements);
    const ArchiveContract contract = contract_for(good);
    const fs::path package = temp / "package";
    const fs::path data = temp / "data";
    fs::create_directories(package / "mods");
    fs::create_directories(data / "downloads");
    fs::copy_file(good, data / "downloads/rerozavaz211.zip");
    Reports reports;

    // Only the data folder holds the archive so far, which makes it the last candidate to be
    // tried.
    EXPECT_EQ(acquire_archive(package, data, contract, reports.reporter()), data / "downloads/rerozavaz211.zip");
    fs::copy_file(good, package / "mods/rerozavaz211.zip");
    // The copy under the package's mods folder now wins over the downloaded one.
    EXPECT_EQ(acquire_archive(package, data, contract, reports.reporter()), package / "mods/rerozavaz211.zip");

    write_file(package / "rerozavaz211.zip", "not the archive");
    // The archive beside the package comes first of all. A wrong file there ends the search with
    // an error, although two good copies are still in the later places.
    EXPECT_EQ(refusal([&] { acquire_archive(package, data, contract, reports.reporter()); }),
              "RerOzavaz 2.1.1 archive failed verification: " + (package / "rerozavaz211.zip").string());
    // Same size, other bytes: the digest decides too.
    std::string altered = read_file(good);
    // Flips the lowest bit of the last byte, which keeps the size and changes the digest.
    altered.back() ^= 1;
    write_file(package / "rerozavaz211.zip", altered);
    EXPECT_EQ(refusal([&] { acquire_archive(package, data, contract, reports.reporter()); }),
              "RerOzavaz 2.1.1 archive failed verification: " + (package / "rerozavaz211.zip").string());
    // Reports are made for downloads, so an empty list shows that no candidate led to one, not
    // even the damaged ones.
    EXPECT_TRUE(reports.calls.empty());
}

TEST(RerozavazArchive, FailedDownloadTellsWhereToPlaceTheArchive) {
    TemporaryDirectory temp;
    // The server's certificate comes from a CA nobody trusts, so every attempt fails.
    testing::HttpsTestServer server(temp / "ca.pem");
    // The size and digest are never reached, because no attempt gets past the connection.
    const ArchiveContract contract{server.url("/rerozavaz211.zip"), 100, std::string(64, 'a')};
    Reports reports;
    const std::string message =
        refusal([&] { acquire_archive(temp / "package", temp / "data", contract, reports.reporter()); });
    // The middle of the message holds the cause as the network library words it, so only the fixed
    // text at both ends is compared.
    EXPECT_TRUE(message.starts_with("Could not prepare RerOzavaz textures: ")) << message;
    EXPECT_TRUE(message.ends_with(". Retry with internet access, or place the official rerozavaz211.zip beside "
                                  "VelmoraVornak."))
        << message;
    // Three attempts give three messages: the opening one, then one before the second and one
    // before the third try.
    ASSERT_EQ(reports.calls.size(), 3u);
    EXPECT_EQ(reports.calls[0], (std::pair<std::string, std::string>{
                                    "rerozavaz", "Downloading the official RerOzavaz 2.1.1 texture source..."}));
    EXPECT_TRUE(reports.calls[1].second.starts_with("Retrying RerOzavaz download (2/3): ")) << reports.calls[1].second;
    EXPECT_TRUE(reports.calls[2].second.starts_with("Retrying RerOzavaz download (3/3): ")) << reports.calls[2].second;
    // A failed download must leave nothing under the final name, where the next run would take it
    // for a candidate and refuse it.
    EXPECT_FALSE(fs::exists(temp / "data/downloads/rerozavaz211.zip"));
}

// Builds the part of a recipe that the import reads. The digest of the RomFS matters most, as it
// enters the key of the import folder together with the archive's.
json recipe_with(const ArchiveContract& contract, std::string_view romfs_sha256) {
    return json{
        {"inputs", {{"romfs", {{"bytes", 1}, {"sha256", romfs_sha256}}}}},
        {"optional_inputs",
         {{"rerozavaz_2_1_1_archive",
           {{"url", contract.url}, {"bytes", contract.bytes}, {"sha256", contract.sha256}}}}},
    };
}

TEST(RerozavazImport, BuildsOnceReusesAndRebuildsAlteredPack) {
    TemporaryDirectory temp;
    const Fixture fixture;
    const fs::path package = temp / "package";
    const fs::path data = temp / "data";
    fs::create_directories(package);
    const fs::path archive = write_zip(package / "rerozavaz211.zip", FIRST_PREFIX, fixture.replacements);
    const std::string archive_bytes = read_file(archive);
    const fs::path romfs = write_image(temp / "romfs.bin", fixture.originals, true);
    const std::string romfs_sha256 = sha256_file(romfs);
    const ArchiveContract contract = contract_for(archive);
    const json recipe = recipe_with(contract, romfs_sha256);

    Reports none;
    // Without the optional archive entry the import is switched off: it returns nothing, reports
    // nothing and does not even create the data folder.
    EXPECT_EQ(prepare_rerozavaz_assets(package, data, json{{"inputs", recipe["inputs"]}}, romfs, none.reporter()),
              std::nullopt);
    EXPECT_TRUE(none.calls.empty());
    EXPECT_FALSE(fs::exists(data));

    Reports first;
    const std::optional<fs::path> pack = prepare_rerozavaz_assets(package, data, recipe, romfs, first.reporter());
    // The folder name is the digest of a text in Python's notation for a list of pairs, sorted by
    // name. Spaces and quotes count: any change in this form would give another key, and finished
    // imports would no longer be found.
    const std::string key = sha256_bytes("[('archive_sha256', '" + contract.sha256 +
                                         "'), ('import_version', 1), ('romfs_sha256', '" + romfs_sha256 + "')]");
    ASSERT_EQ(pack, data / "mods/rerozavaz" / key / "atlas_overrides.kvtu");
    const std::string pack_bytes = read_file(*pack);
    EXPECT_EQ(pack_bytes, build_texture_pack({.archive = archive, .original_romfs_image = romfs}));
    // A single message is expected, since the archive already lies in the package and no download
    // is announced.
    EXPECT_EQ(first.calls, (std::vector<std::pair<std::string, std::string>>{
                               {"rerozavaz", "Importing native RerOzavaz UI textures..."}}));
    const json receipt = load_json_object(pack->parent_path() / "import.json");
    // The receipt repeats the three values that form the key, so the folder's name can be traced
    // back to its inputs.
    EXPECT_EQ(receipt["source"],
              (json{{"import_version", 1}, {"archive_sha256", contract.sha256}, {"romfs_sha256", romfs_sha256}}));
    EXPECT_EQ(receipt["pack_sha256"], sha256_bytes(pack_bytes));
    EXPECT_TRUE(receipt["attribution"].is_string() && !receipt["attribution"].get<std::string>().empty());
    EXPECT_TRUE(receipt["source_url"].get<std::string>().starts_with("https://"));

    // The archive is neither verified nor opened when the import is complete.
    write_file(archive, "damaged");
    Reports second;
    // The archive is unusable now, so getting the same path back without an error shows that the
    // receipt and the pack were enough.
    EXPECT_EQ(prepare_rerozavaz_assets(package, data, recipe, romfs, second.reporter()), pack);
    EXPECT_TRUE(second.calls.empty());

    // A pack altered since its import is rebuilt from the archive.
    write_file(*pack, pack_bytes.substr(0, pack_bytes.size() - 1) + "x");
    // The altered pack has its old length: its last byte was the "a" of the font atlas seed and is
    // now "x", so only the digest gives it away. The error about the damaged archive proves that a
    // rebuild was begun.
    EXPECT_EQ(refusal([&] { prepare_rerozavaz_assets(package, data, recipe, romfs, second.reporter()); }),
              "RerOzavaz 2.1.1 archive failed verification: " + archive.string());
    write_file(archive, archive_bytes);
    Reports third;
    // With the archive restored, the rebuild ends at the same path and gives the same bytes as the
    // first import.
    EXPECT_EQ(prepare_rerozavaz_assets(package, data, recipe, romfs, third.reporter()), pack);
    EXPECT_EQ(read_file(*pack), pack_bytes);
    // One message again, this time because the textures were imported anew.
    EXPECT_EQ(third.calls.size(), 1u);

    // A receipt that is no JSON object stops the preparation.
    write_file(pack->parent_path() / "import.json", "[1]");
    EXPECT_THROW(prepare_rerozavaz_assets(package, data, recipe, romfs, third.reporter()), ValueError);
    // The unreadable receipt is left as it was and not replaced by a new import.
    EXPECT_EQ(read_file(pack->parent_path() / "import.json"), "[1]");
}

}  // namespace
}  // namespace vornak::assets
