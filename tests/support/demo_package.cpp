/*
 * Builds the demo's package data in stages. write_demo_package masters three cartridges, extracts
 * two of them again to learn the identities of their inputs, and writes these into the recipes,
 * along with the copy program, the texture archive and the shader files. write_demo_catalog
 * follows, turning each recipe into a catalog title with measured file records, so it needs those
 * outputs as well as the plugin, runtime and other binaries in place. remeasure_demo_catalog
 * refreshes the binaries' records when they have changed since.
 */
#include "support/demo_package.h"

#include <cstdint>
#include <iterator>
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

// The renderer's pack layout (companions/velmora_device_pipelines).
#include "portable_pack_layout.h"

namespace vornak::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* TARGET = "x86_64-unknown-linux-gnu";
constexpr const char* CATALOG = "recipes/precompiled-titles.json";
constexpr const char* RECIPES = "recipes/kelvo.json";
constexpr const char* ARCHIVE = "rerozavaz211.zip";
constexpr const char* SHADER_PACK = "shaders/velmora-demo-1.0.kvps";
constexpr const char* PIPELINE_MANIFEST = "shaders/velmora-demo-1.0.pipelines.json";
constexpr const char* RENDERER_SHADER_COMPILER = "renderer/velmora-renderer-shaders";
constexpr const char* DEVICE_PIPELINE_HELPER = "renderer/velmora-device-pipelines";
constexpr std::size_t SIGNATURE_BYTE = 0x400;  // inside the access descriptor's signature

// The cast to unsigned char keeps bytes from 0x80 up from being sign-extended over the higher
// ones. Callers must keep offset + width inside the data and width at most 8; neither is checked
// here.
std::uint64_t little_endian(std::string_view bytes, std::size_t offset, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value |= std::uint64_t{static_cast<unsigned char>(bytes[offset + i])} << (8 * i);
    }
    return value;
}

// ordered_json keeps keys in the order they were inserted, so the written text is stable and
// readable.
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
    // write_demo_content refuses a directory that exists, so leftovers from an earlier build go
    // first.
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
    // Read before the next line moves exheader away; in the other order the bytes would no longer
    // be there.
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

// Measures the inputs as extraction yields them, not as they were built. The scratch directory is
// emptied before and after, so several cartridges can share one; the family has to be computed in
// between, while the files exist.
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

// Appends the least significant byte first: 0x00010203 becomes 03 02 01 00.
void put_u32(std::string& bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The demo title's game shaders as the renderer's portable pack holds them
// (companions/velmora_device_pipelines/portable_pack_layout.h): one vertex
// program and two fragment setups, the translated text each stands for.
struct PackModuleSource {
    const char* name;
    std::uint32_t stage;
    const char* data;
};
constexpr PackModuleSource DEMO_SHADER_MODULES[] = {
    {"velmora-demo-vs0", velmora::renderer::pack_layout::STAGE_VERTEX,
     "in position, colour; out o_position = position * projection; out o_colour = colour;\n"},
    {"velmora-demo-fs0", velmora::renderer::pack_layout::STAGE_FRAGMENT,
     "combiner 0: rgb = primary_colour.rgb, alpha = 1.0;\n"},
    {"velmora-demo-fs1", velmora::renderer::pack_layout::STAGE_FRAGMENT,
     "combiner 0: rgb = primary_colour.rgb * texture0.rgb, alpha = primary_colour.a * texture0.a;\n"},
};

// The first bytes of a digest given in hexadecimal, as raw bytes.
std::string digest_prefix(const std::string& hex, std::size_t bytes) {
    // Two digits make one byte, so "a1b2" with a count of 2 gives 0xA1 0xB2. The digest needs at
    // least twice as many digits as bytes asked for.
    std::string raw;
    for (std::size_t i = 0; i < bytes; ++i) raw.push_back(static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16)));
    return raw;
}

// Lays the pack out as header, one descriptor per module, then the texts back to back. Descriptors
// go straight into pack while the texts gather in data, because the whole descriptor table comes
// before the first text.
std::string portable_shader_pack() {
    namespace layout = velmora::renderer::pack_layout;
    const std::uint32_t count = std::size(DEMO_SHADER_MODULES);
    std::string pack(layout::MAGIC);
    put_u32(pack, layout::VERSION);
    put_u32(pack, layout::SCHEMA);
    put_u32(pack, count);
    put_u32(pack, 0);
    std::string data;
    // Offsets count from the start of the pack. The first text follows the header and all three
    // descriptors; each later one starts where the previous text ends. HEADER_BYTES and
    // DESCRIPTOR_BYTES must equal what is appended here, or the offsets miss their texts.
    auto offset = static_cast<std::uint32_t>(layout::HEADER_BYTES + layout::DESCRIPTOR_BYTES * count);
    for (const PackModuleSource& module : DEMO_SHADER_MODULES) {
        const std::string_view bytes = module.data;
        std::string name = module.name;
        // Zero-pads the name to its fixed field; a longer name would be cut.
        name.resize(layout::NAME_BYTES, '\0');
        pack += name;
        put_u32(pack, module.stage);
        put_u32(pack, offset);
        put_u32(pack, static_cast<std::uint32_t>(bytes.size()));
        put_u32(pack, 0);
        pack += digest_prefix(sha256_bytes(bytes), layout::DIGEST_PREFIX_BYTES);
        offset += static_cast<std::uint32_t>(bytes.size());
        data += bytes;
    }
    return pack + data;
}

// The pipelines the renderer draws the demo title with, from the pack's modules.
ordered_json pipeline_manifest() {
    const auto pipeline = [](const char* name, const char* fragment, const char* topology, const char* cull,
                             const char* blend, bool depth_test, bool depth_write) {
        return ordered_json{{"name", name},         {"vertex", "velmora-demo-vs0"}, {"fragment", fragment},
                            {"topology", topology}, {"cull", cull},                 {"blend", blend},
                            {"depth_test", depth_test}, {"depth_write", depth_write}};
    };
    // The pipelines step down in depth use: opaque tests and writes, translucent tests without
    // writing, the overlay does neither. The inner braces hold objects, not key and value pairs,
    // so they become a JSON array.
    return {{"format", "velmora_pipeline_manifest_v1"},
            {"pipelines",
             {pipeline("scene-opaque", "velmora-demo-fs0", "triangle_list", "back", "opaque", true, true),
              pipeline("scene-translucent", "velmora-demo-fs1", "triangle_list", "back", "alpha", true, false),
              pipeline("menu-overlay", "velmora-demo-fs1", "triangle_strip", "none", "alpha", false, false)}}};
}

// Source is the family of the cartridge's own inputs, execution that of the inputs the title runs
// with; for an adapted title the two are taken from different revisions.
ordered_json content_family(const json& source, const json& execution) {
    return {{"format", "velmora_content_family_v1"}, {"source", source}, {"execution", execution}};
}

}  // namespace

void write_demo_package(const DemoPackageSources& sources) {
    const fs::path& package = sources.package;
    fs::create_directories(sources.work);
    const std::string code = read_file_bytes(sources.code);
    const std::string exheader = read_file_bytes(sources.exheader);
    // The exact ExHeader size keeps the later reads at 0x10 and 0x200 and the change at
    // SIGNATURE_BYTE in range; the code has to be long enough to rotate by four bytes.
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
    // Rotates the code by four bytes: 01 02 03 04 05 06 07 08 becomes 05 06 07 08 01 02 03 04.
    // Size and byte values stay, so two copies, the last four bytes and then the rest, restore the
    // original.
    const std::string usa_code = code.substr(4) + code.substr(0, 4);
    write_cartridge(package / DEMO_USA_CARTRIDGE, usa_code, exheader, usa_romfs);

    // The canonical content repackaged: another signature, another RomFS layout.
    std::string resigned = exheader;
    // XOR with a nonzero value always changes the byte, 0x00 to 0x5A for example, so the
    // ExHeader's digest differs while its other fields stay.
    resigned[SIGNATURE_BYTE] = static_cast<char>(resigned[SIGNATURE_BYTE] ^ 0x5A);
    const fs::path repacked_romfs = write_romfs(
        sources.work, DemoRegion::eur,
        {.ivfc = true, .reverse_records = true, .reverse_payloads = true, .table_gap = 32}, "romfs-repacked");
    write_cartridge(package / DEMO_REPACKED_CARTRIDGE, code, resigned, repacked_romfs);

    // The repacked cartridge is not measured: the recipes below record only these two revisions,
    // and it holds the canonical content without the canonical bytes.
    const Revision eur = revision_of(package / DEMO_CARTRIDGE, sources.work / "extracted");
    const Revision usa = revision_of(package / DEMO_USA_CARTRIDGE, sources.work / "extracted");

    const inputs::CopyProgram program = inputs::build_program(usa_code, code);
    write_text(package / DEMO_USA_CODE_COPIES, ordered_json(program.to_json()));

    write_demo_rerozavaz_archive(package / ARCHIVE);
    const ordered_json optional_inputs = {{"rerozavaz_2_1_1_archive",
                                           {{"url", DEMO_REROZAVAZ_URL},
                                            {"bytes", fs::file_size(package / ARCHIVE)},
                                            {"sha256", sha256_file(package / ARCHIVE)}}}};
    // The four bytes at 0x10 hold the text segment's address; 00 00 10 00 would be written as
    // 1048576, that is 0x100000.
    const ordered_json process = {{"entrypoint", little_endian(exheader, 0x10, 4)}};

    ordered_json canonical = {{"id", DEMO_RECIPE_ID}, {"title", "Velmora demo"}, {"region", "EUR"}};
    canonical["inputs"] = eur.inputs;
    canonical["data_compatibility"] = content_family(eur.family, eur.family);
    canonical["process"] = process;
    canonical["optional_inputs"] = optional_inputs;

    ordered_json regional = {{"id", DEMO_USA_RECIPE_ID}, {"title", "Velmora demo"}, {"region", "USA"}};
    // These are the canonical inputs, since that is what the adapter has to produce; source_inputs
    // below identifies what the North American cartridge yields.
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
    write_text(package / PIPELINE_MANIFEST, pipeline_manifest());
}

void write_demo_catalog(const fs::path& package, const fs::path& translator) {
    const std::string identity = sha256_file(translator);
    ordered_json titles = ordered_json::array();
    const ordered_json recipes = ordered_json::parse(read_file_bytes(package / RECIPES));
    for (const ordered_json& recipe : recipes["recipes"]) {
        ordered_json title = {{"recipe", recipe["id"]}, {"inputs", recipe["inputs"]}};
        // Copied only where present: the canonical recipe has no input_adapter, and reading a
        // missing key from a const object is undefined.
        for (const char* key : {"input_adapter", "data_compatibility"}) {
            if (recipe.contains(key)) title[key] = recipe[key];
        }
        title["abi_version"] = 2;
        title["target"] = TARGET;
        title["translator_identity_sha256"] = identity;
        // Both titles share one plugin and one shader pack, as the regional recipe names the
        // canonical inputs as its own.
        title["plugin"] = record_of(package, DEMO_PLUGIN);
        title["shader_preparation"] = {{"format", "velmora_shader_preparation_v1"},
                                       {"descriptor_schema_version", 1},
                                       {"mode", "portable_pack"},
                                       {"pack", record_of(package, SHADER_PACK)}};
        title["renderer_shader_preparation"] = {{"format", "velmora_renderer_shader_compiler_v1"},
                                                {"compiler", record_of(package, RENDERER_SHADER_COMPILER)}};
        title["device_pipeline_preparation"] = {{"format", "velmora_device_pipeline_preparation_v1"},
                                                {"helper", record_of(package, DEVICE_PIPELINE_HELPER)},
                                                {"manifest", record_of(package, PIPELINE_MANIFEST)},
                                                {"adapter", 0}};
        titles.push_back(title);
    }
    write_text(package / CATALOG, {{"format", "velmora_precompiled_titles_v1"},
                                   {"install_model", "precompiled_title_rom_import_v1"},
                                   {"target", TARGET},
                                   {"runtime", record_of(package, "Velmora")},
                                   {"native_module", record_of(package, "vornak/kelvo_game_module.so")},
                                   {"titles", titles}});
}

// Updates size and digest for the runtime, game module, plugin, shader compiler and pipeline
// helper, keeping each path. The translator identity and the records of the shader pack and
// pipeline manifest keep their old values, so after changing those the catalog has to be written
// anew. It expects the layout of write_demo_catalog; a title without a compiler or helper record
// makes the path lookup throw.
void remeasure_demo_catalog(const fs::path& package) {
    ordered_json catalog = ordered_json::parse(read_file_bytes(package / CATALOG));
    const auto measure = [&](ordered_json& record) { record = record_of(package, record["path"].get<std::string>()); };
    measure(catalog["runtime"]);
    measure(catalog["native_module"]);
    for (ordered_json& title : catalog["titles"]) {
        measure(title["plugin"]);
        measure(title["renderer_shader_preparation"]["compiler"]);
        measure(title["device_pipeline_preparation"]["helper"]);
    }
    write_text(package / CATALOG, catalog);
}

}  // namespace vornak::testing
