#include "support/demo_package.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/json.h"
#include "inputs/cartridge.h"
#include "inputs/content_family.h"
#include "inputs/input_adapter.h"
#include "inputs/regional_adaptation.h"
#include "support/ctr_image_builder.h"
#include "support/demo_content.h"
#include "support/romfs_builder.h"

namespace vornak::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* TARGET = "x86_64-unknown-linux-gnu";
constexpr const char* CATALOG = "recipes/precompiled-titles.json";
constexpr const char* RECIPES = "recipes/kelvo.json";
constexpr const char* ARCHIVE = "rerozavaz211.zip";
constexpr const char* SHADER_PACK = "shaders/velmora-demo-1.0.kvps";
constexpr std::size_t SIGNATURE_BYTE = 0x400;  // inside the access descriptor's signature

std::uint64_t little_endian(std::string_view bytes, std::size_t offset, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value |= std::uint64_t{static_cast<unsigned char>(bytes[offset + i])} << (8 * i);
    }
    return value;
}

void write_text(const fs::path& path, const ordered_json& document) {
    fs::create_directories(path.parent_path());
    atomic_write_bytes(path, document.dump(2) + "\n");
}

ordered_json record_of(const fs::path& package, const std::string& path) {
    return {{"path", path}, {"bytes", fs::file_size(package / path)}, {"sha256", sha256_file(package / path)}};
}

// The demo content of a region as an IVFC-wrapped RomFS image.
fs::path write_romfs(const fs::path& work, DemoRegion region, const RomfsLayout& layout, const std::string& name) {
    const fs::path content = work / ("content-" + name);
    fs::remove_all(content);
    write_demo_content(content, region);
    const fs::path image = work / (name + ".bin");
    atomic_write_bytes(image, build_romfs(romfs_tree_of(content), layout).bytes());
    return image;
}

// An NCSD image with the title in partition 0; the ExHeader is stored as
// given, so its compressed-code bit decides how the code is stored.
void write_cartridge(const fs::path& path, std::string code, std::string exheader, const fs::path& romfs) {
    NcchSpec spec;
    spec.code = std::move(code);
    spec.program_id = little_endian(exheader, 0x200, 8);  // the access control info's program ID
    spec.exheader_raw = std::move(exheader);
    spec.romfs_file = romfs;
    NcsdPartitions partitions;
    partitions[0] = spec;
    fs::create_directories(path.parent_path());
    write_ncsd_image(path, partitions);
}

// The identities and content family of a cartridge's extracted inputs.
struct Revision {
    ordered_json inputs = ordered_json::object();
    json family;
};

Revision revision_of(const fs::path& cartridge, const fs::path& scratch) {
    fs::remove_all(scratch);
    const inputs::ExtractedTitleInputs extracted = inputs::extract_decrypted_rom(cartridge, scratch);
    Revision revision;
    for (const auto& [kind, file] : extracted.by_kind()) {
        revision.inputs[kind] = {{"bytes", file.bytes}, {"sha256", file.sha256}};
    }
    revision.family =
        inputs::content_family::identity({extracted.code.path, extracted.exheader.path, extracted.romfs.path});
    fs::remove_all(scratch);
    return revision;
}

void put_u32(std::string& bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A ready portable shader pack of one module. Vornak reads its header only;
// the module descriptor and data belong to the game runtime.
std::string portable_shader_pack() {
    std::string pack("KVPSAOT\0", 8);
    put_u32(pack, 1);  // pack version
    put_u32(pack, 1);  // descriptor schema version
    put_u32(pack, 1);  // modules
    put_u32(pack, 0);
    std::string descriptor(56, '\0');
    descriptor.replace(0, 16, "velmora-demo-vs0");
    return pack + descriptor + std::string(64, '\x5A');
}

ordered_json content_family(const json& source, const json& execution) {
    return {{"format", "velmora_content_family_v1"}, {"source", source}, {"execution", execution}};
}

}  // namespace

void write_demo_package(const DemoPackageSources& sources) {
    const fs::path& package = sources.package;
    fs::create_directories(sources.work);
    const std::string code = read_file_bytes(sources.code);
    const std::string exheader = read_file_bytes(sources.exheader);
    if (code.size() < 8 || exheader.size() != inputs::EXHEADER_SIZE) {
        throw std::invalid_argument("the demo title's code or ExHeader is malformed");
    }

    // The canonical revision: the European content, as a mastering tool lays it out.
    const fs::path canonical_romfs = write_romfs(sources.work, DemoRegion::eur, {.ivfc = true}, "romfs");
    write_cartridge(package / DEMO_CARTRIDGE, code, exheader, canonical_romfs);

    // The North American revision: its own resource names and message slots,
    // and code whose bytes lie elsewhere (the canonical code is rebuilt from
    // them by copies alone).
    const fs::path usa_romfs = write_romfs(sources.work, DemoRegion::usa, {.ivfc = true}, "romfs-usa");
    const std::string usa_code = code.substr(4) + code.substr(0, 4);
    write_cartridge(package / DEMO_USA_CARTRIDGE, usa_code, exheader, usa_romfs);

    // The canonical content repackaged: another signature, another RomFS layout.
    std::string resigned = exheader;
    resigned[SIGNATURE_BYTE] = static_cast<char>(resigned[SIGNATURE_BYTE] ^ 0x5A);
    const fs::path repacked_romfs = write_romfs(
        sources.work, DemoRegion::eur,
        {.ivfc = true, .reverse_records = true, .reverse_payloads = true, .table_gap = 32}, "romfs-repacked");
    write_cartridge(package / DEMO_REPACKED_CARTRIDGE, code, resigned, repacked_romfs);

    const Revision eur = revision_of(package / DEMO_CARTRIDGE, sources.work / "extracted");
    const Revision usa = revision_of(package / DEMO_USA_CARTRIDGE, sources.work / "extracted");

    const inputs::CopyProgram program = inputs::build_program(usa_code, code);
    write_text(package / DEMO_USA_CODE_COPIES, ordered_json(program.to_json()));

    write_demo_rerozavaz_archive(package / ARCHIVE);
    const ordered_json optional_inputs = {{"rerozavaz_2_1_1_archive",
                                           {{"url", DEMO_REROZAVAZ_URL},
                                            {"bytes", fs::file_size(package / ARCHIVE)},
                                            {"sha256", sha256_file(package / ARCHIVE)}}}};
    const ordered_json process = {{"entrypoint", little_endian(exheader, 0x10, 4)}};

    ordered_json canonical = {{"id", DEMO_RECIPE_ID}, {"title", "Velmora demo"}, {"region", "EUR"}};
    canonical["inputs"] = eur.inputs;
    canonical["data_compatibility"] = content_family(eur.family, eur.family);
    canonical["process"] = process;
    canonical["optional_inputs"] = optional_inputs;

    ordered_json regional = {{"id", DEMO_USA_RECIPE_ID}, {"title", "Velmora demo"}, {"region", "USA"}};
    regional["inputs"] = eur.inputs;
    regional["input_adapter"] = {{"format", inputs::INPUT_ADAPTER_FORMAT},
                                 {"code_copies", record_of(package, DEMO_USA_CODE_COPIES)},
                                 {"source_inputs", usa.inputs},
                                 {"resource_algorithm", std::string(inputs::ALGORITHM)}};
    // The adapted RomFS is a Level-3 view, so it equals the canonical one by content only.
    regional["data_compatibility"] = content_family(usa.family, eur.family);
    regional["process"] = process;
    regional["optional_inputs"] = optional_inputs;

    write_text(package / RECIPES, {{"format", "velmora_supported_revisions_v1"},
                                   {"recipes", ordered_json::array({canonical, regional})}});
    fs::create_directories(package / "resources");
    fs::create_directories((package / SHADER_PACK).parent_path());
    atomic_write_bytes(package / SHADER_PACK, portable_shader_pack());
}

void write_demo_catalog(const fs::path& package, const fs::path& translator) {
    const std::string identity = sha256_file(translator);
    ordered_json titles = ordered_json::array();
    const ordered_json recipes = ordered_json::parse(read_file_bytes(package / RECIPES));
    for (const ordered_json& recipe : recipes["recipes"]) {
        ordered_json title = {{"recipe", recipe["id"]}, {"inputs", recipe["inputs"]}};
        for (const char* key : {"input_adapter", "data_compatibility"}) {
            if (recipe.contains(key)) title[key] = recipe[key];
        }
        title["abi_version"] = 2;
        title["target"] = TARGET;
        title["translator_identity_sha256"] = identity;
        title["plugin"] = record_of(package, DEMO_PLUGIN);
        title["shader_preparation"] = {{"format", "velmora_shader_preparation_v1"},
                                       {"descriptor_schema_version", 1},
                                       {"mode", "portable_pack"},
                                       {"pack", record_of(package, SHADER_PACK)}};
        titles.push_back(title);
    }
    write_text(package / CATALOG, {{"format", "velmora_precompiled_titles_v1"},
                                   {"install_model", "precompiled_title_rom_import_v1"},
                                   {"target", TARGET},
                                   {"runtime", record_of(package, "Velmora")},
                                   {"native_module", record_of(package, "vornak/kelvo_game_module.so")},
                                   {"titles", titles}});
}

void remeasure_demo_catalog(const fs::path& package) {
    ordered_json catalog = ordered_json::parse(read_file_bytes(package / CATALOG));
    const auto measure = [&](ordered_json& record) { record = record_of(package, record["path"].get<std::string>()); };
    measure(catalog["runtime"]);
    measure(catalog["native_module"]);
    for (ordered_json& title : catalog["titles"]) measure(title["plugin"]);
    write_text(package / CATALOG, catalog);
}

}  // namespace vornak::testing
