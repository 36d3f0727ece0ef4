// Builds a RerOzavaz texture override pack from the command line, for working
// on the pack outside an installation.
#include <CLI/CLI.hpp>

#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "assets/rerozavaz_pack.h"
#include "foundation/files.h"

// Parses the options, checks that one source was chosen on each side, then builds the pack and
// writes it. The exit code is 0 once the pack is written, 2 for a wrong choice of sources and 1
// for an exception while building or writing; CLI11_PARSE returns its own code for help and parse
// errors.
int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    using vornak::assets::TexturePackSources;

    CLI::App app{"Build the RerOzavaz texture override pack", "vornak-rerozavaz-pack"};
    std::string archive, mod_romfs, original_romfs, original_romfs_image, output;
    auto* archive_option = app.add_option("--archive", archive, "the RerOzavaz archive");
    auto* mod_option = app.add_option("--mod-romfs", mod_romfs, "a folder holding the mod's extracted RomFS");
    auto* original_option = app.add_option("--original-romfs", original_romfs, "a folder holding the game's RomFS");
    auto* image_option = app.add_option("--original-romfs-image", original_romfs_image, "the game's RomFS image");
    app.add_option("--output", output, "where the pack is written")->required();
    // Giving both options of a pair already fails in the parse. Giving neither passes it, so the
    // counts are checked afterwards: 0 + 0 is not 1.
    archive_option->excludes(mod_option);
    original_option->excludes(image_option);
    CLI11_PARSE(app, argc, argv);
    if (archive_option->count() + mod_option->count() != 1) {
        std::cerr << "provide exactly one replacement source\n";
        return 2;
    }
    if (original_option->count() + image_option->count() != 1) {
        std::cerr << "provide exactly one original RomFS source\n";
        return 2;
    }

    try {
        TexturePackSources sources;
        // Only options that were given are set; the others stay nullopt rather than holding an
        // empty path.
        if (archive_option->count()) sources.archive = fs::path(archive);
        if (mod_option->count()) sources.mod_romfs = fs::path(mod_romfs);
        if (original_option->count()) sources.original_romfs = fs::path(original_romfs);
        if (image_option->count()) sources.original_romfs_image = fs::path(original_romfs_image);
        // The whole pack is built in memory first, so a failed build creates no output directory
        // or file.
        const std::string pack = vornak::assets::build_texture_pack(sources);
        const fs::path target(output);
        // A bare name such as "pack.bin" has no parent path, hence no directory to create.
        if (target.has_parent_path()) fs::create_directories(target.parent_path());
        vornak::atomic_write_bytes(target, pack);
        std::cout << "wrote " << pack.size() << " bytes: " << target.string() << "\n";
    } catch (const std::exception& error) {
        std::cerr << "error: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
