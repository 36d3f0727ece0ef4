// The guided installation of a large cartridge image, from the image to an
// active title, against `cp` of the same image followed by
// `openssl dgst -sha256` of the copy: the least any installation that reads
// the image, writes its inputs and knows their digests could cost.
//
//   guided_install_bench [--size BYTES] [--repeat N]
//
// The fixture is the demo cartridge (the demo title's code and ExHeader, the
// demo RomFS content) with one large generated file added to its RomFS, so
// that the image is about --size bytes. It runs in a copy of the staged
// package whose recipe document and catalog name that image's inputs, with
// the package's own runtime, game module and demo title plugin. The
// installation runs the install worker's function, install_private_title, in
// a copy of this program placed beside the package's executable (where the
// installation finds its package), into a fresh data root each round. Each
// round measures both; the medians and the median of the per-round ratios are
// printed.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "desktop/guided_install.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/host.h"
#include "foundation/json.h"
#include "inputs/cartridge.h"
#include "support/ctr_image_builder.h"
#include "support/demo_content.h"
#include "support/package_copy.h"
#include "support/process_runner.h"
#include "support/romfs_builder.h"
#include "support/temporary_directory.h"

#ifndef VORNAK_PACKAGE_DIR
#error "VORNAK_PACKAGE_DIR is a build setting"
#endif

namespace fs = std::filesystem;
using namespace vornak;

namespace {

constexpr const char* RECIPE_ID = "velmora-demo-1.0";
constexpr const char* PLUGIN_PATH = "plugins/velmora-demo-1.0/velmora_title_aot.so";
constexpr const char* INSTALLER_NAME = "guided_install_bench";
constexpr const char* IMAGE_NAME = "large-demo.3ds";
constexpr const char* LARGE_FILE = "movie/opening.moflex";

struct Options {
    std::uint64_t size = std::uint64_t{1} << 30;
    int repeat = 3;
    // Child mode: install this image into this data root.
    fs::path install;
    fs::path data_root;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (i + 1 >= argc) {
            throw std::invalid_argument("missing value after " + argument);
        }
        if (argument == "--size") options.size = std::stoull(argv[++i]);
        else if (argument == "--repeat") options.repeat = std::max(1, std::stoi(argv[++i]));
        else if (argument == "--install") options.install = argv[++i];
        else if (argument == "--data-root") options.data_root = argv[++i];
        else throw std::invalid_argument("unknown option " + argument);
    }
    return options;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

testing::ProcessResult run_checked(const fs::path& program, const std::vector<std::string>& arguments) {
    testing::ProcessResult result = testing::run_process(program, arguments);
    if (result.exit_status != 0) {
        throw std::runtime_error(program.string() + " failed (" + std::to_string(result.exit_status) +
                                 "): " + result.out + result.err);
    }
    return result;
}

json file_record(const fs::path& root, const std::string& path) {
    return {{"path", path}, {"bytes", fs::file_size(root / path)}, {"sha256", sha256_file(root / path)}};
}

// The demo cartridge with a large generated file in its RomFS, about `size`
// bytes in all.
void write_large_cartridge(const fs::path& package, const fs::path& work, std::uint64_t size) {
    const inputs::ExtractedTitleInputs demo =
        inputs::extract_decrypted_rom(package / "demo" / "velmora-demo.3ds", work / "demo-inputs");
    testing::write_demo_content(work / "content");
    testing::RomfsDirectory tree = testing::romfs_tree_of(work / "content");
    // Level-3 data plus the IVFC hash levels (1/128 of it) and the headers.
    const std::uint64_t reserve = size / 128 + (std::uint64_t{64} << 10);
    tree.add_generated_file(LARGE_FILE, size > reserve + 4096 ? size - reserve : 4096, 0x5EED);
    testing::build_romfs(tree, testing::RomfsLayout{.ivfc = true}).write(work / "romfs.bin");

    testing::NcchSpec title;
    title.exheader_raw = read_file_bytes(demo.exheader.path);
    title.code = read_file_bytes(demo.code.path);
    title.program_id = demo.program_id;
    title.romfs_file = work / "romfs.bin";
    testing::NcsdPartitions partitions;
    partitions[0] = title;
    testing::write_ncsd_image(work / IMAGE_NAME, partitions);
    fs::remove(work / "romfs.bin");
    fs::remove_all(work / "demo-inputs");
    fs::remove_all(work / "content");
}

// Points the package's recipe document and catalog at the image's inputs.
void bind_package_to(const fs::path& package, const fs::path& image, const fs::path& work) {
    const inputs::ExtractedTitleInputs extracted = inputs::extract_decrypted_rom(image, work / "probe");
    json contracts = json::object();
    for (const auto& [kind, file] : extracted.by_kind()) {
        contracts[kind] = {{"bytes", file.bytes}, {"sha256", file.sha256}};
    }
    fs::remove_all(work / "probe");

    json recipe = load_json_object(package / "distribution" / "tools" / "velmora_release" /
                                   "supported_revisions.json")["recipes"][0];
    if (recipe.value("id", json()) != RECIPE_ID) {
        throw std::runtime_error("the staged package's recipe document has no demo recipe first");
    }
    recipe["inputs"] = contracts;
    recipe.erase("data_compatibility");
    recipe.erase("input_adapter");
    atomic_write_json(package / "recipes" / "kelvo.json",
                      {{"format", "velmora_supported_revisions_v1"}, {"recipes", json::array({recipe})}});

    const json title = {{"recipe", RECIPE_ID},
                        {"inputs", contracts},
                        {"abi_version", 2},
                        {"target", "x86_64-unknown-linux-gnu"},
                        {"translator_identity_sha256", std::string(64, 'a')},
                        {"plugin", file_record(package, PLUGIN_PATH)}};
    atomic_write_json(package / "recipes" / "precompiled-titles.json",
                      {{"format", "velmora_precompiled_titles_v1"},
                       {"install_model", "precompiled_title_rom_import_v1"},
                       {"target", "x86_64-unknown-linux-gnu"},
                       {"runtime", file_record(package, "Velmora")},
                       {"native_module", file_record(package, "vornak/kelvo_game_module.so")},
                       {"titles", json::array({title})}});
    // The launch profile names the package's resources folder.
    fs::create_directories(package / "resources");
}

// Child mode: the install worker's installation, in this process.
int install(const Options& options) {
    const ordered_json result = desktop::install_private_title({options.install, options.data_root});
    std::printf("%.6f\n", result["install_wall_seconds"].get<double>());
    return result["status"] == "ready" ? 0 : 1;
}

int measure(const Options& options) {
    testing::PackageCopy package(VORNAK_PACKAGE_DIR);
    testing::TemporaryDirectory work;
    const auto built = std::chrono::steady_clock::now();
    write_large_cartridge(package.root(), work.path(), options.size);
    const fs::path image = work / IMAGE_NAME;
    bind_package_to(package.root(), image, work.path());
    const fs::path installer = package.root() / INSTALLER_NAME;
    fs::copy_file(executable_path(), installer);
    const std::uint64_t image_bytes = fs::file_size(image);
    std::printf("fixture: %s, %llu bytes, written in %.1f s\n", image.filename().string().c_str(),
                static_cast<unsigned long long>(image_bytes), seconds_since(built));

    std::vector<double> guided, inside, reference, ratios;
    for (int round = 0; round < options.repeat; ++round) {
        const fs::path data_root = work / ("data-" + std::to_string(round));
        const fs::path copy = work / "copy.3ds";
        // Each measurement starts with no dirty pages of the one before.
        ::sync();
        auto start = std::chrono::steady_clock::now();
        const testing::ProcessResult installed =
            run_checked(installer, {"--install", image.string(), "--data-root", data_root.string()});
        guided.push_back(seconds_since(start));
        inside.push_back(std::stod(installed.out));

        ::sync();
        start = std::chrono::steady_clock::now();
        run_checked("/bin/cp", {image.string(), copy.string()});
        run_checked("/usr/bin/openssl", {"dgst", "-sha256", copy.string()});
        reference.push_back(seconds_since(start));
        ratios.push_back(guided.back() / reference.back());

        std::printf("round %d: guided %.3f s (in-process %.3f s), cp + openssl dgst %.3f s, ratio %.2f\n", round + 1,
                    guided.back(), inside.back(), reference.back(), ratios.back());
        fs::remove(copy);
        fs::remove_all(data_root);
    }

    std::printf("guided installation          %8.3f s  (in-process %.3f s)\n", median(guided), median(inside));
    std::printf("cp + openssl dgst -sha256    %8.3f s\n", median(reference));
    std::printf("ratio guided / (cp + openssl dgst) = %.2f  (median of %d rounds; goal <= 1.50)\n", median(ratios),
                options.repeat);
    double load[3];
    if (getloadavg(load, 3) == 3) {
        std::printf("load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parse(argc, argv);
        return options.install.empty() ? measure(options) : install(options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "guided_install_bench: %s\n", error.what());
        return 1;
    }
}
