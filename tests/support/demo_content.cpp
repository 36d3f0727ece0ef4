#include "support/demo_content.h"

#include <stdexcept>
#include <string>

#include "foundation/files.h"
#include "support/ctxb_builder.h"
#include "support/qm_builder.h"

namespace vornak::testing {

namespace fs = std::filesystem;

namespace {

// An 8x8 RGBA tile whose colour differs per language, so each file has its own digest.
std::string menu_tile(std::size_t language) {
    std::string pixels(8 * 8 * 4, '\0');
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<char>((i * 7 + language * 53) & 0xFF);
    }
    return pixels;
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

void write_new_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    atomic_write_bytes(path, bytes);
}

}  // namespace

void write_demo_content(const fs::path& directory) {
    if (fs::exists(fs::symlink_status(directory))) {
        throw std::invalid_argument("the content directory already exists: " + directory.string());
    }
    for (std::size_t i = 0; i < DEMO_MENU_LANGUAGES.size(); ++i) {
        const fs::path menu = directory / "menu" / std::string(DEMO_MENU_LANGUAGES[i]);
        write_new_file(menu / "title.ctxb", build_ctxb({.name = "title"}, menu_tile(i)));
        write_new_file(menu / "button.ctxb",
                       build_ctxb({.width = 4, .height = 4, .name = "button"}, menu_tile(i).substr(0, 64)));
    }
    write_new_file(directory / "message" / "us" / "us.qm", build_qm(usa_messages()).bytes);
    write_new_file(directory / "misc" / "us" / "region.txt", "region=USA\n");
}

}  // namespace vornak::testing
