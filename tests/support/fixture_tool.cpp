// vornak-fixture: writes cartridge images from plain inputs, so scripts can
// make a demo cartridge.
//
//   vornak-fixture cartridge --code code.bin --romfs romfs.bin --output game.3ds
//                  [--exheader exheader.json | --exheader-file exheader.bin]
//                  [--program-id 0x...] [--compress] [--ncch] [--partition N] [--encrypted]
//   vornak-fixture compress-code --input code.bin --output code.lz
//   vornak-fixture seeds DIRECTORY
//   vornak-fixture demo-content --output DIRECTORY
//   vornak-fixture romfs --input DIRECTORY --output romfs.bin
//   vornak-fixture recipe --rom game.3ds --id ID [--title T] [--region R] --output recipes.json
//   vornak-fixture synthetic-program --output DIRECTORY
//
// --exheader-file stores a ready-made ExHeader unchanged; the code is then
// stored compressed exactly when that ExHeader marks it so (byte 0x0D, bit 0),
// and the program ID defaults to the ExHeader's. `romfs` writes an IVFC-wrapped
// RomFS image of a directory tree; `recipe` extracts an image with Vornak's
// cartridge reader and writes a recipe document with one recipe for it.
//
// The ExHeader description is a JSON object; every key is optional:
//   {"title": "DEMO", "program_id": "0x0004000000F00D00", "flags": 0,
//    "text": {"address": 1048576, "pages": 1, "size": 4096},
//    "rodata": {...}, "data": {...}, "bss_size": 0, "stack_size": 16384,
//    "compress_code": true}
// Integers may be given as JSON numbers or as "0x..." text.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

#include "content/recipes.h"
#include "foundation/files.h"
#include "foundation/json.h"
#include "inputs/cartridge.h"
#include "support/ctr_image_builder.h"
#include "support/demo_content.h"
#include "support/lzss_encoder.h"
#include "support/romfs_builder.h"
#include "support/synthetic_program.h"
#include "support/temporary_directory.h"

namespace fs = std::filesystem;
using namespace vornak;
using namespace vornak::testing;

namespace {

// Tries an unsigned number, then a signed one that is not negative, then text; whatever matches
// none of them, such as -1, 1.5 or true, reaches the throw at the end. The key serves only to name
// the value in the message.
std::uint64_t integer_of(const json& value, const std::string& key) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        std::size_t used = 0;
        // Base 0 lets the prefix choose the base, so "0x10" and "16" both give 16, while "010" is
        // octal and gives 8. Comparing used with the length rejects trailing characters, as in
        // "12abc".
        const std::uint64_t number = std::stoull(text, &used, 0);
        if (used == text.size()) {
            return number;
        }
    }
    throw std::invalid_argument("ExHeader description: " + key + " must be a non-negative integer");
}

// Checks the range before narrowing, because the cast alone would turn 0x100000000 into 0.
// 0xFFFFFFFF still passes.
std::uint32_t u32_of(const json& value, const std::string& key) {
    const std::uint64_t number = integer_of(value, key);
    if (number > 0xFFFFFFFFu) {
        throw std::invalid_argument("ExHeader description: " + key + " does not fit in 32 bits");
    }
    return static_cast<std::uint32_t>(number);
}

// Starts from a default CodeSegment, so fields that are left out keep its defaults. An unknown
// field throws, which keeps a misspelt one from being ignored; messages use the full name, such as
// "text.address".
CodeSegment segment_of(const json& object, const std::string& key) {
    CodeSegment segment;
    if (!object.is_object()) {
        throw std::invalid_argument("ExHeader description: " + key + " must be an object");
    }
    for (const auto& [field, value] : object.items()) {
        if (field == "address") segment.address = u32_of(value, key + ".address");
        else if (field == "pages") segment.pages = u32_of(value, key + ".pages");
        else if (field == "size") segment.size = u32_of(value, key + ".size");
        else throw std::invalid_argument("ExHeader description: unknown key " + key + "." + field);
    }
    return segment;
}

// Changes the spec in place and leaves whatever the description does not name. A segment is
// replaced as a whole, though: a "text" object with only "pages" also resets the address and size
// to the CodeSegment defaults.
void apply_description(NcchSpec& spec, const json& description) {
    for (const auto& [key, value] : description.items()) {
        if (key == "title") spec.exheader.title = value.get<std::string>();
        else if (key == "program_id") spec.program_id = integer_of(value, key);
        else if (key == "flags") spec.exheader.flags = static_cast<std::uint8_t>(u32_of(value, key));
        else if (key == "text") spec.exheader.text = segment_of(value, key);
        else if (key == "rodata") spec.exheader.rodata = segment_of(value, key);
        else if (key == "data") spec.exheader.data = segment_of(value, key);
        else if (key == "bss_size") spec.exheader.bss_size = u32_of(value, key);
        else if (key == "stack_size") spec.exheader.stack_size = u32_of(value, key);
        else if (key == "compress_code") spec.compress_code = value.get<bool>();
        else throw std::invalid_argument("ExHeader description: unknown key " + key);
    }
}

// Small images of each kind, as starting points for fuzzing.
void write_seeds(const fs::path& directory) {
    NcchSpec spec;
    spec.code.assign(1500, '\0');
    // Each value is repeated three times and the sequence starts again after 17 values, or 51
    // bytes: 0 0 0 1 1 1 up to 16 16 16, then 0 again. Such repetition gives the compressed seed
    // something to compress.
    for (std::size_t i = 0; i < spec.code.size(); ++i) spec.code[i] = static_cast<char>((i / 3) % 17);
    spec.romfs = ivfc_stub("seed");
    write_ncch_image(directory / "plain-ncch.3ds", spec);
    // The variants are copies, so the compressed and encrypted settings do not leak into each
    // other or into the plain spec.
    NcchSpec compressed = spec;
    compressed.compress_code = true;
    write_ncch_image(directory / "compressed-ncch.3ds", compressed);
    NcchSpec encrypted = spec;
    encrypted.encrypted = true;
    NcsdPartitions partitions;
    partitions[0] = encrypted;
    partitions[1] = compressed;
    write_ncsd_image(directory / "two-partitions.3ds", partitions);
}

// Assembles a little-endian word: 00 00 10 00 gives 0x100000. The caller must make sure that four
// bytes exist at the offset, since indexing a string_view checks nothing.
std::uint32_t u32_in(std::string_view bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    }
    return value;
}

// The low word comes first. The high word is widened before the shift, because shifting a 32-bit
// value by 32 is undefined.
std::uint64_t u64_in(std::string_view bytes, std::size_t offset) {
    return u32_in(bytes, offset) | std::uint64_t{u32_in(bytes, offset + 4)} << 32;
}

// One recipe whose input contracts are the identities of the image's
// extracted inputs, with the entry point at the start of the ExHeader's text.
ordered_json recipe_document(const fs::path& rom, const std::string& id, const std::string& title,
                             const std::string& region) {
    // The inputs are extracted below this directory and the ExHeader is read back from there
    // further down, so it has to stay in scope until then.
    TemporaryDirectory scratch;
    const inputs::ExtractedTitleInputs extracted = inputs::extract_decrypted_rom(rom, scratch / "inputs");
    ordered_json recipe{{"id", id}};
    // An empty title or region leaves its key out of the recipe instead of storing an empty
    // string.
    if (!title.empty()) recipe["title"] = title;
    if (!region.empty()) recipe["region"] = region;
    ordered_json contracts = ordered_json::object();
    for (const auto& [kind, file] : extracted.by_kind()) {
        contracts[kind] = ordered_json{{"bytes", file.bytes}, {"sha256", file.sha256}};
    }
    recipe["inputs"] = contracts;
    const std::string exheader = read_file_bytes(extracted.exheader.path);
    recipe["process"] = ordered_json{{"entrypoint", u32_in(exheader, 0x10)}};
    return ordered_json{{"format", std::string(content::RECIPE_FORMAT)}, {"recipes", ordered_json::array({recipe})}};
}

}  // namespace

// Binds the options of every subcommand to local variables, parses the command line and then runs
// the branch of the one subcommand given. The exit status is 0 on success and 1 when a branch
// throws or the code to compress does not shrink.
int main(int argc, char** argv) {
    CLI::App app{"Writes Nintendo 3DS cartridge images for tests and demos"};
    app.require_subcommand(1);

    auto* cartridge = app.add_subcommand("cartridge", "write an NCSD image (or a bare NCCH)");
    // CLI11 keeps references to these variables and fills them during parsing, so they are
    // declared at function scope and not in the branches that use them.
    std::string code_path, romfs_path, output_path, exheader_path, program_id;
    bool compress = false, bare = false, encrypted = false;
    int partition = 0;
    cartridge->add_option("--code", code_path, "plain ExeFS code")->required();
    cartridge->add_option("--romfs", romfs_path, "RomFS region bytes")->required();
    cartridge->add_option("--output", output_path, "image to write")->required();
    auto* description = cartridge->add_option("--exheader", exheader_path, "ExHeader description (JSON)");
    std::string exheader_file;
    // Giving this together with --exheader is a parse error, so at most one of the two ExHeader
    // blocks further down runs.
    cartridge->add_option("--exheader-file", exheader_file, "ExHeader bytes (2048), stored unchanged")
        ->excludes(description);
    // Taken as text so that integer_of can later read it in decimal or hexadecimal.
    cartridge->add_option("--program-id", program_id, "program ID, e.g. 0x0004000000F00D00");
    cartridge->add_flag("--compress", compress, "compress the code when it shrinks");
    cartridge->add_flag("--ncch", bare, "write a bare NCCH instead of an NCSD image");
    // NCSD has eight partition slots, and the range check keeps the later index into the
    // partitions within them.
    cartridge->add_option("--partition", partition, "NCSD partition slot")->check(CLI::Range(0, 7));
    cartridge->add_flag("--encrypted", encrypted, "write an image that still looks encrypted");

    auto* compress_code = app.add_subcommand("compress-code", "backwards-LZSS compress code");
    std::string input_path, compressed_path;
    compress_code->add_option("--input", input_path)->required();
    compress_code->add_option("--output", compressed_path)->required();

    auto* seeds = app.add_subcommand("seeds", "write small sample images");
    std::string seed_directory;
    seeds->add_option("directory", seed_directory)->required();

    auto* demo_content = app.add_subcommand("demo-content", "write the demo cartridge's RomFS tree");
    std::string content_directory;
    demo_content->add_option("--output", content_directory, "directory to create")->required();

    auto* romfs = app.add_subcommand("romfs", "write an IVFC-wrapped RomFS image of a directory tree");
    std::string tree_directory, image_path;
    romfs->add_option("--input", tree_directory)->required()->check(CLI::ExistingDirectory);
    romfs->add_option("--output", image_path)->required();

    auto* recipe = app.add_subcommand("recipe", "write a recipe document for an image's extracted inputs");
    std::string rom_path, recipe_id, recipe_title, recipe_region, recipes_path;
    recipe->add_option("--rom", rom_path, "decrypted .3ds or .cci image")->required();
    recipe->add_option("--id", recipe_id, "revision id")->required();
    recipe->add_option("--title", recipe_title);
    recipe->add_option("--region", recipe_region);
    recipe->add_option("--output", recipes_path, "recipe document to write")->required();

    auto* synthetic = app.add_subcommand("synthetic-program", "write the five-instruction synthetic whole-AOT program");
    std::string synthetic_directory;
    synthetic->add_option("--output", synthetic_directory, "directory to write")->required();

    // On a parse error or a help request this macro returns from main with CLI11's own exit code,
    // so nothing below runs.
    CLI11_PARSE(app, argc, argv);
    try {
        // A subcommand converts to true when it was given on the command line. Exactly one is
        // required, so exactly one branch applies.
        if (*cartridge) {
            NcchSpec spec;
            spec.code = read_file_bytes(code_path);
            // The RomFS is handed over as a path, whereas the code is read into memory here.
            spec.romfs_file = romfs_path;
            spec.compress_code = compress;
            spec.encrypted = encrypted;
            if (!exheader_path.empty()) {
                apply_description(spec, load_json_object(exheader_path));
            }
            if (!exheader_file.empty()) {
                spec.exheader_raw = read_file_bytes(exheader_file);
                // The exact size has to be established first: the program ID read next takes eight
                // bytes at 0x200, and u64_in does not check bounds.
                if (spec.exheader_raw.size() != inputs::EXHEADER_SIZE) {
                    throw std::invalid_argument(exheader_file + " is not a 2048-byte ExHeader");
                }
                spec.program_id = u64_in(spec.exheader_raw, 0x200);  // access control info's program ID
                // A ready-made ExHeader already says whether its code is compressed, so the flag
                // is refused instead of competing with it.
                if (compress) {
                    throw std::invalid_argument("--compress does not apply: the ExHeader decides");
                }
            }
            // Comes after both ExHeader forms so that an explicit --program-id overrides the ID
            // from either. Wrapping the text in a JSON string sends it through the same parser as
            // the description's integers.
            if (!program_id.empty()) {
                spec.program_id = integer_of(json(program_id), "program id");
            }
            NcchPlacement placement;
            if (bare) {
                placement = write_ncch_image(output_path, spec);
            } else {
                NcsdPartitions partitions;
                partitions[static_cast<std::size_t>(partition)] = spec;
                // Only the chosen slot is filled, and the report takes the first placement
                // returned whatever the slot number.
                placement = write_ncsd_image(output_path, partitions).front();
            }
            // The report describes what was stored, not what was asked for: with --compress, code
            // that does not shrink stays raw.
            std::cout << result_json_text(ordered_json{
                {"output", output_path},
                {"container", bare ? "NCCH" : "NCSD"},
                {"code_compressed", placement.code_compressed},
                {"code_stored_bytes", placement.code_stored_size},
                {"romfs_bytes", placement.romfs_size},
            });
        } else if (*compress_code) {
            const std::string code = read_file_bytes(input_path);
            // The span only views the bytes of code, which therefore has to outlive the call. An
            // empty result means that compression gains nothing; the command then ends with status
            // 1 before it writes an output file.
            auto packed = compress_exefs_code(std::span(reinterpret_cast<const std::uint8_t*>(code.data()), code.size()));
            if (!packed) {
                std::cerr << "the code does not shrink; store it raw\n";
                return 1;
            }
            atomic_write_bytes(compressed_path, *packed);
        } else if (*seeds) {
            // write_seeds only writes files into the directory, so it is created first.
            fs::create_directories(seed_directory);
            write_seeds(seed_directory);
        } else if (*demo_content) {
            write_demo_content(content_directory);
        } else if (*romfs) {
            // The image is built completely before the write starts, so a failure while reading
            // the tree leaves the output path untouched.
            atomic_write_bytes(image_path, build_romfs(romfs_tree_of(tree_directory), RomfsLayout{.ivfc = true}).bytes());
        } else if (*recipe) {
            // Extraction and measuring finish before the output is written, so an image that
            // cannot be read produces no recipe document.
            const ordered_json document = recipe_document(rom_path, recipe_id, recipe_title, recipe_region);
            atomic_write_bytes(recipes_path, document.dump(2) + "\n");
        } else if (*synthetic) {
            write_synthetic_program(synthetic_directory);
        }
    } catch (const std::exception& error) {
        // Refused descriptions, wrong sizes and other standard exceptions from the branches all
        // end here as one line on standard error.
        std::cerr << "vornak-fixture: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
