/*
 * Builds a prepared demo title by putting its source files in place, verifying them against a
 * recipe and handing the verified result to the content preparation. Everything is written below
 * the data directory the caller gives.
 */
#include "support/demo_title_preparation.h"

#include "content/prepared_content.h"
#include "content/recipes.h"
#include "support/temporary_directory.h"
#include "support/title_files.h"

namespace vornak::testing {

namespace fs = std::filesystem;

fs::path demo_distribution() { return fs::path(VORNAK_PACKAGE_DIR) / "distribution"; }

fs::path prepare_demo_title(const fs::path& data) {
    const fs::path demo = KELVO_DEMO_OUTPUT_DIR;
    TitleFiles files{data / "sources" / "code.bin", data / "sources" / "exheader.bin", data / "sources" / "romfs.bin"};
    fs::create_directories(data / "sources");
    fs::copy_file(demo / "code.bin", files.code, fs::copy_options::overwrite_existing);
    fs::copy_file(demo / "exheader.bin", files.exheader, fs::copy_options::overwrite_existing);
    write_file(files.romfs, level3_romfs_bytes());
    // The recipe is requested with the paths of the three copies, so they are all written before
    // this point. Verification then checks the same paths, and preparation receives its result
    // instead of the raw paths.
    const json recipe = recipe_for("velmora-demo-1.0", files);
    content::HashCache cache(data / "titles" / ".hash-cache.json", false);
    const content::VerifiedSources inputs =
        content::verify_sources(recipe, files.code, files.exheader, files.romfs, cache);
    return content::prepare_content(recipe, inputs, data / "titles")["directory"].get<std::string>();
}

}  // namespace vornak::testing
