/*
 * Generates the demo resources as a directory tree, and the texture mod's archive that goes with
 * it. Pixel data is computed from loop indices, so repeated runs give the same bytes. Both outputs
 * build their replaced textures through replaced_texture, where only the pixel variant separates
 * the mod's version from the original, which keeps names, headers and sizes matching. The regions
 * share all textures and differ in the message table and in the directory names around messages
 * and credits.
 */
#include "support/demo_content.h"

#include <zip.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "foundation/files.h"
#include "inputs/regional_adaptation.h"
#include "support/ctxb_builder.h"
#include "support/qm_builder.h"

namespace vornak::testing {

namespace fs = std::filesystem;

namespace {

// Pixels whose values differ per variant, so each file has its own digest.
std::string pixels(std::size_t bytes, std::size_t variant) {
    std::string data(bytes, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Odd factors modulo 256: 7 runs through all byte values in 256 steps, and 53 gives
        // different data for variants less than 256 apart. Variant 0 starts 0, 7, 14 and variant 1
        // starts 53, 60, 67.
        data[i] = static_cast<char>((i * 7 + variant * 53) & 0xFF);
    }
    return data;
}

std::string menu_tile(std::size_t language) { return pixels(8 * 8 * 4, language); }

// A texture the RerOzavaz pack replaces; the mod's version has the same
// header and size and other pixels.
std::string replaced_texture(std::size_t language, std::size_t texture, bool mod) {
    // The name is the file name up to its first dot; menu_top_parts00 is exactly the 16 bytes
    // build_ctxb accepts.
    const std::string name(REROZAVAZ_TEXTURES[texture].substr(0, REROZAVAZ_TEXTURES[texture].find('.')));
    // Originals use variants 100 to 117 and the mod 140 to 157, clear of the menu tiles at 0 to 2
    // and the atlases at 200 and 201. Language 8, texture 1 gives 117, or 157 for the mod.
    return build_ctxb({.width = 8, .height = 8, .name = name},
                      pixels(8 * 8 * 4, 100 + language * 2 + texture + (mod ? 40 : 0)));
}

// Messages in the USA slots only (1 English, 5 French, 7 Spanish), as a North
// American cartridge holds them; the European slots stay empty.
std::vector<QmMessages> usa_messages() {
    const char* const lines[][3] = {
        {"Start", "Commencer", "Empezar"},
        {"Options", "Options", "Opciones"},
        {"Quit", "Quitter", "Salir"},
    };
    std::vector<QmMessages> records;
    for (const auto& line : lines) {
        QmMessages record;
        record[1] = line[0];
        record[5] = line[1];
        record[7] = line[2];
        records.push_back(record);
    }
    return records;
}

// The European container: the North American one with the European English,
// French and Spanish slots pointing at the North American messages.
std::string european_messages(const QmContainer& usa) {
    // Only the table is adapted; the bytes after it are appended unchanged, so both regions carry
    // the same text.
    const std::string table = usa.bytes.substr(0, usa.table_size());
    return inputs::adapt_qm_table(table, usa.bytes.size()) + usa.bytes.substr(usa.table_size());
}

void write_new_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    atomic_write_bytes(path, bytes);
}

}  // namespace

DemoRegion demo_region(std::string_view name) {
    if (name == "usa") return DemoRegion::usa;
    if (name == "eur") return DemoRegion::eur;
    throw std::invalid_argument("unknown demo region: " + std::string(name));
}

void write_demo_content(const fs::path& directory, DemoRegion region) {
    // symlink_status does not follow links, so a dangling symlink counts as existing too.
    if (fs::exists(fs::symlink_status(directory))) {
        throw std::invalid_argument("the content directory already exists: " + directory.string());
    }
    for (std::size_t i = 0; i < DEMO_MENU_LANGUAGES.size(); ++i) {
        const fs::path menu = directory / "menu" / std::string(DEMO_MENU_LANGUAGES[i]);
        write_new_file(menu / "title.ctxb", build_ctxb({.name = "title"}, menu_tile(i)));
        // 4 x 4 pixels at 4 bytes each take 64 bytes, the start of the 256-byte title tile.
        write_new_file(menu / "button.ctxb",
                       build_ctxb({.width = 4, .height = 4, .name = "button"}, menu_tile(i).substr(0, 64)));
    }
    for (std::size_t language = 0; language < REROZAVAZ_LANGUAGES.size(); ++language) {
        for (std::size_t texture = 0; texture < REROZAVAZ_TEXTURES.size(); ++texture) {
            write_new_file(directory / "menu" / std::string(REROZAVAZ_LANGUAGES[language]) /
                               std::string(REROZAVAZ_TEXTURES[texture]),
                           replaced_texture(language, texture, false));
        }
    }
    const QmContainer messages = build_qm(usa_messages());
    const std::string code = region == DemoRegion::usa ? "us" : "eu";
    write_new_file(directory / "message" / code / (code + ".qm"),
                   region == DemoRegion::usa ? messages.bytes : european_messages(messages));
    write_new_file(directory / "misc" / code / "credits.txt", "Velmora demo resources\n");
}

void write_demo_rerozavaz_archive(const fs::path& archive) {
    int code = 0;
    // With zip_discard as deleter, an exception below drops the pending changes instead of writing
    // a half-filled archive.
    std::unique_ptr<zip_t, void (*)(zip_t*)> zip(zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code),
                                                 zip_discard);
    if (!zip) throw std::runtime_error("cannot create " + archive.string());
    std::vector<std::string> members;  // zip_close reads the buffers
    const auto add = [&](const std::string& name, std::string bytes) {
        members.push_back(std::move(bytes));
        // The final 0 leaves the buffer with this function: libzip neither copies nor frees it.
        zip_source_t* source = zip_source_buffer(zip.get(), members.back().data(), members.back().size(), 0);
        if (source == nullptr || zip_file_add(zip.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
            // The archive takes over the source only when zip_file_add succeeds; otherwise it must
            // be freed here.
            zip_source_free(source);
            throw std::runtime_error("cannot add " + name + " to " + archive.string());
        }
    };
    // Room for all 9 * 2 + 3 = 21 members up front: a reallocation would move strings stored
    // inline and leave libzip with stale pointers.
    members.reserve(REROZAVAZ_LANGUAGES.size() * REROZAVAZ_TEXTURES.size() + 3);
    const std::string romfs = "RerOzavazMod/romfs/";
    add("RerOzavazMod/exefs/code.ips", "PATCH not a texture EOF");
    for (std::size_t language = 0; language < REROZAVAZ_LANGUAGES.size(); ++language) {
        for (std::size_t texture = 0; texture < REROZAVAZ_TEXTURES.size(); ++texture) {
            add(romfs + "menu/" + std::string(REROZAVAZ_LANGUAGES[language]) + "/" +
                    std::string(REROZAVAZ_TEXTURES[texture]),
                replaced_texture(language, texture, true));
        }
    }
    add(romfs + "menu/custom_menu00.ctxb", build_ctxb({.width = 16, .height = 8, .name = "custom_menu00"},
                                                      pixels(16 * 8 * 4, 200)));
    add(romfs + "menu/custom_font00.ctxb",
        build_ctxb({.width = 8, .height = 8, .pixel_format = 0x6758, .data_type = 0x1401, .name = "custom_font00"},
                   pixels(8 * 8 * 2, 201)));
    // Fixed member times, so the archive's bytes depend only on its content.
    for (zip_int64_t index = 0; index < zip_get_num_entries(zip.get(), 0); ++index) {
        zip_file_set_mtime(zip.get(), static_cast<zip_uint64_t>(index), 315532800, 0);
    }
    if (zip_close(zip.get()) != 0) throw std::runtime_error("cannot write " + archive.string());
    // A successful zip_close has already freed the handle, so the deleter must not see it; after a
    // failed one the deleter still discards the archive.
    zip.release();
}

}  // namespace vornak::testing
