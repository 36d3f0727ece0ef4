/*
 * Exercises turning a player's extracted code, ExHeader and RomFS into the inputs that a recipe
 * expects. The first tests build, validate and apply copy programs, which assemble the canonical
 * code purely from ranges of the source code and are bound to both by size and SHA-256. The
 * `ValidateAdapter` fixture then breaks one part of a recipe at a time, and `Title` puts real
 * files on disk to run the entire adaptation with its receipt and refusals. Refusals are compared
 * by exact message, with "(no failure)" standing for success, so rewording a message or reordering
 * checks can break a test.
 */
#include "inputs/input_adapter.h"

#include <gtest/gtest.h>
#include <random>
#include <set>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "inputs/content_family.h"
#include "inputs/regional_adaptation.h"
#include "support/qm_builder.h"
#include "support/refusal.h"
#include "support/romfs_builder.h"
#include "support/temporary_directory.h"
#include "support/title_files.h"

namespace vornak::inputs {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::refusal;
using testing::TemporaryDirectory;
using testing::write_file;

// Equal seeds give equal bytes. The mask keeps the high bit clear so that a test can name a byte,
// such as 0xF0, that the source cannot supply.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(generator() & 0x7F);  // byte values 128-255 never occur
    }
    return bytes;
}

TEST(BuildProgram, RebuildsCanonicalFromSourcePieces) {
    const std::string source = random_bytes(70000, 1);
    // The canonical bytes are 9000 + 5 + 30000 = 39005 long and take their pieces out of source
    // order, so a program has to jump backwards as well as forwards.
    std::string canonical = source.substr(40000, 9000) + source.substr(3, 5) + source.substr(0, 30000);
    canonical[100] = source[7];  // a single byte that must come from elsewhere
    const CopyProgram program = build_program(source, canonical);
    EXPECT_EQ(apply_program(program, source), canonical);
    // The program survives its own document unchanged.
    const CopyProgram reread = validate_program(program.to_json());
    EXPECT_EQ(reread.source, program.source);
    EXPECT_EQ(reread.canonical, program.canonical);
    ASSERT_EQ(reread.copies.size(), program.copies.size());
    for (std::size_t i = 0; i < program.copies.size(); ++i) {
        EXPECT_EQ(reread.copies[i].offset, program.copies[i].offset) << i;
        EXPECT_EQ(reread.copies[i].length, program.copies[i].length) << i;
    }
    // Five ranges would do: the changed byte splits the first piece into 100, 1 and 8899 bytes,
    // and the 5-byte and 30000-byte pieces follow. The looser bound leaves room for short pieces
    // to be found differently, yet fails if long runs get chopped up.
    EXPECT_LT(program.copies.size(), 12u);
}

TEST(BuildProgram, EqualInputsGiveOneOperationAndForeignBytesFail) {
    const std::string source = random_bytes(5000, 2);
    const CopyProgram same = build_program(source, source);
    ASSERT_EQ(same.copies.size(), 1u);
    EXPECT_EQ(same.copies[0].offset, 0);
    EXPECT_EQ(same.copies[0].length, 5000);

    // 0xF0 lies outside the 7-bit source, so no range can provide it. The build must fail here,
    // since a copy program has no way to carry literal bytes.
    EXPECT_EQ(refusal([&] { build_program(source, "abc\xF0"); }), "canonical bytes cannot be copied from the source");
    EXPECT_EQ(refusal([&] { build_program("", "a"); }), "normalization input size is outside limits");
    // One byte over the limit. The size is refused even though the source could supply each byte
    // of this output.
    EXPECT_EQ(refusal([&] { build_program("a", std::string(COPY_MAX_BYTES + 1, 'a')); }),
              "normalization input size is outside limits");
}

// Writes the program document by hand instead of through `build_program`, so that `copies` can
// hold operations a builder would not produce. Both identities are computed from the given bytes
// and are therefore right unless a test alters them afterwards.
json program_json(const std::string& source, const std::string& canonical, json copies) {
    return {{"format", COPY_PROGRAM_FORMAT},
            {"source", identity(source).to_json()},
            {"canonical", identity(canonical).to_json()},
            {"copies", std::move(copies)}};
}

TEST(ValidateProgram, RefusesMalformedPrograms) {
    const std::string source = "0123456789";
    const std::string canonical = "234567";
    // The valid base: six bytes from offset 2 of the ten-byte source give "234567". The three
    // variants start from it and differ in one field.
    json extra_key = program_json(source, canonical, json::array({{2, 6}}));
    extra_key["note"] = "x";
    json upper_digest = program_json(source, canonical, json::array({{2, 6}}));
    // The length is right for a SHA-256 in hexadecimal, but the digits are upper case, which the
    // format does not accept.
    upper_digest["source"]["sha256"] = std::string(64, 'A');
    json boolean_bytes = program_json(source, canonical, json::array({{2, 6}}));
    // The JSON library can convert a boolean to a number, so the type has to be checked before
    // `true` is read as a size of 1.
    boolean_bytes["canonical"]["bytes"] = true;

    // An operation is `[offset, length]`. `[8, 3]` would end at 11 in a source of 10 bytes, while
    // `[0, 7]` fits the source but exceeds the 6 canonical bytes. The largest 64-bit length would
    // turn into -1 if it were read as signed. `[2, 5]` is valid by itself but yields 5 of the 6
    // bytes, so the total is checked too. `2.0` is refused although its value is whole, because
    // offsets and lengths must be JSON integers.
    const std::pair<json, const char*> cases[] = {
        {program_json(source, canonical, json::array({{2, 6}})), "(no failure)"},
        {extra_key, "invalid COPY-only normalization format"},
        {upper_digest, "invalid normalization identity"},
        {boolean_bytes, "invalid normalization identity"},
        {program_json(source, canonical, json::array()), "invalid normalization operation list"},
        {program_json(source, canonical, json::array({{0, 0}})), "COPY operation exceeds input or output bounds"},
        {program_json(source, canonical, json::array({{-1, 2}})), "COPY operation exceeds input or output bounds"},
        {program_json(source, canonical, json::array({{8, 3}})), "COPY operation exceeds input or output bounds"},
        {program_json(source, canonical, json::array({{0, 7}})), "COPY operation exceeds input or output bounds"},
        {program_json(source, canonical, json::array({{0, 18446744073709551615ull}})),
         "COPY operation exceeds input or output bounds"},
        {program_json(source, canonical, json::array({{2, 5}})), "incomplete normalization output"},
        {program_json(source, canonical, json::array({{2, 3, 1}})), "invalid COPY operation"},
        {program_json(source, canonical, json::array({{2, true}})), "invalid COPY operation"},
        {program_json(source, canonical, json::array({{2.0, 6}})), "invalid COPY operation"},
    };
    for (const auto& [program, message] : cases) {
        EXPECT_EQ(refusal([&] { validate_program(program); }), message) << program.dump();
    }
}

TEST(ApplyProgram, ChecksBothIdentities) {
    const CopyProgram program = validate_program(program_json("0123456789", "234567", json::array({{2, 6}})));
    EXPECT_EQ(apply_program(program, "0123456789"), "234567");
    // The changed last digit lies outside the copied range 2 to 7 and the length is still 10, so
    // the output would come out right. The source digest is what catches it.
    EXPECT_EQ(refusal([&] { apply_program(program, "0123456780"); }), "normalization source identity mismatch");

    CopyProgram wrong = program;
    // "765432" also has six bytes, so the size still agrees and the digest alone differs. The
    // field is changed after validation, which means `apply_program` must compare its own output
    // with it.
    wrong.canonical.sha256 = sha256_bytes("765432");
    EXPECT_EQ(refusal([&] { apply_program(wrong, "0123456789"); }), "canonical output identity mismatch");
}

TEST(NormalizeFile, WritesANewFileOnly) {
    TemporaryDirectory directory;
    const CopyProgram program = validate_program(program_json("0123456789", "234567", json::array({{2, 6}})));
    write_file(directory / "code.bin", "0123456789");
    // The `out` directory does not exist yet, so `normalize_file` has to create it.
    const Identity written = normalize_file(program, directory / "code.bin", directory / "out" / "code.bin");
    EXPECT_EQ(written, identity("234567"));
    EXPECT_EQ(read_file(directory / "out" / "code.bin"), "234567");

    // The first call's output now occupies this path. It is refused even though a second run would
    // write the same bytes.
    EXPECT_EQ(refusal([&] { normalize_file(program, directory / "code.bin", directory / "out" / "code.bin"); }),
              "normalization requires a new output path");
    // Naming the source as the output must fail as well, or the source would be overwritten.
    EXPECT_EQ(refusal([&] { normalize_file(program, directory / "code.bin", directory / "code.bin"); }),
              "normalization requires a new output path");
    // The link leads to a valid source, so the refusal concerns the link itself. A missing file
    // gives the same message.
    fs::create_symlink(directory / "code.bin", directory / "link.bin");
    EXPECT_EQ(refusal([&] { normalize_file(program, directory / "link.bin", directory / "other.bin"); }),
              "invalid normalization source file");
    EXPECT_EQ(refusal([&] { normalize_file(program, directory / "absent.bin", directory / "other.bin"); }),
              "invalid normalization source file");
}

// Provides a package directory with a copy program and a recipe that matches it. The RomFS and
// ExHeader exist merely as identities of short strings, because `validate_adapter` is given the
// package and the recipe but no extracted files.
class ValidateAdapter : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string user_code = "0123456789";
        const std::string canonical_code = "234567";
        const json program = program_json(user_code, canonical_code, json::array({{2, 6}}));
        // Serialized once, so that the size and digest in the recipe describe exactly the bytes
        // written to the package.
        const std::string program_text = program.dump();
        write_file(package / "adapters" / "code.json", program_text);
        // The same identity goes into both `inputs` and `source_inputs`, because the adapter may
        // change code and RomFS but must keep the ExHeader.
        const json exheader = identity("exheader").to_json();
        recipe = {
            {"id", "eur"},
            {"inputs",
             {{"code", identity(canonical_code).to_json()},
              {"exheader", exheader},
              {"romfs", identity("eur romfs").to_json()}}},
            {"input_adapter",
             {{"format", INPUT_ADAPTER_FORMAT},
              {"resource_algorithm", "kelvo_usa_resources_to_eur_v1"},
              {"code_copies",
               {{"path", "adapters/code.json"},
                {"bytes", program_text.size()},
                {"sha256", sha256_bytes(program_text)}}},
              {"source_inputs",
               {{"code", identity(user_code).to_json()},
                {"exheader", exheader},
                {"romfs", identity("usa romfs").to_json()}}}}},
        };
    }

    std::string refusal_of(const json& given) const {
        return refusal([&] { validate_adapter(package.path(), given); });
    }

    TemporaryDirectory package;
    json recipe;
};

TEST_F(ValidateAdapter, AcceptsABoundAdapter) {
    const auto program = validate_adapter(package.path(), recipe);
    ASSERT_TRUE(program.has_value());
    EXPECT_EQ(program->canonical, identity("234567"));
    // With an adapter, the files to import are those of `source_inputs`. Without one, as checked
    // below, they are the recipe's own `inputs`.
    EXPECT_EQ(import_contract(recipe), recipe["input_adapter"]["source_inputs"]);

    json plain = recipe;
    plain.erase("input_adapter");
    EXPECT_FALSE(validate_adapter(package.path(), plain).has_value());
    EXPECT_EQ(import_contract(plain), recipe["inputs"]);
    // An explicit null counts as no adapter, just like a missing key.
    plain["input_adapter"] = nullptr;
    EXPECT_FALSE(validate_adapter(package.path(), plain).has_value());
}

TEST_F(ValidateAdapter, RefusesEveryBrokenContract) {
    // Works on a copy of the valid recipe, so a case carries its own change and nothing from its
    // neighbours.
    const auto changed = [&](const std::function<void(json&)>& change) {
        json copy = recipe;
        change(copy);
        return copy;
    };
    // Most entries stay well formed apart from one point. `fifth` joins the four known keys, and
    // `extra` repeats a valid identity, so unknown names are refused whatever they hold. The
    // ExHeader of "other" is a valid identity that differs from the one in `inputs`. In the last
    // case "765432" has the right length, but the packaged program is bound to "234567", so
    // program and recipe disagree.
    const std::pair<json, const char*> cases[] = {
        {changed([](json& r) { r["input_adapter"]["fifth"] = 1; }), "Unsupported revision input adapter"},
        {changed([](json& r) { r["input_adapter"]["resource_algorithm"] = "other"; }),
         "Unsupported revision input adapter"},
        {changed([](json& r) { r["input_adapter"] = "adapter"; }), "Unsupported revision input adapter"},
        {changed([](json& r) { r["input_adapter"]["source_inputs"].erase("romfs"); }),
         "Adapter requires all three input identities"},
        {changed([](json& r) { r["inputs"]["extra"] = r["inputs"]["code"]; }),
         "Adapter requires all three input identities"},
        {changed([](json& r) { r["input_adapter"]["source_inputs"]["romfs"]["bytes"] = 0; }),
         "Invalid adapter input identity"},
        {changed([](json& r) { r["inputs"]["romfs"]["sha256"] = "abc"; }), "Invalid adapter input identity"},
        {changed([](json& r) { r["input_adapter"]["source_inputs"]["exheader"] = identity("other").to_json(); }),
         "This adapter must preserve the original ExHeader"},
        {changed([](json& r) { r["input_adapter"]["code_copies"]["bytes"] = COPY_PROGRAM_MAX_BYTES + 1; }),
         "Invalid code COPY artifact"},
        {changed([](json& r) { r["input_adapter"]["code_copies"]["path"] = "adapters/absent.json"; }),
         "Precompiled artifact is missing: adapters/absent.json"},
        {changed([](json& r) { r["inputs"]["code"] = identity("765432").to_json(); }),
         "Code COPY artifact does not match revision contracts"},
    };
    for (const auto& [given, message] : cases) {
        EXPECT_EQ(refusal_of(given), message) << given.dump();
    }
}

// A North American RomFS of the kind the regional adaptation accepts.
testing::RomfsDirectory usa_tree() {
    testing::RomfsDirectory root;
    // In both records slots 2, 4 and 6 are empty while slots 1, 5 and 7 hold text. The receipt
    // pairs them as 2 with 1, 4 with 5 and 6 with 7. The `us` directory and the `us.qm` name are
    // there to be renamed.
    root.add_file("message/us/us.qm", testing::build_qm({{"jp", "us-en", "", "de", "", "us-fr", "", "us-es", "it"},
                                                          {"", "us-en1", "", "", "", "us-fr1", "", "us-es1", ""}})
                                          .bytes);
    // This second `us` directory brings the renamed directories to two. Its file name has no
    // region in it, so the renamed files stay at one.
    root.add_file("misc/us/banner.bin", std::string(40, 'b'));
    root.add_file("menu/cursor.ctxb", std::string(300, 'c'));
    return root;
}

// Records size and digest as the file is now. After rewriting a file, call it again or the record
// goes stale.
ExtractedFile extracted_file(const fs::path& path) {
    return {path, fs::file_size(path), sha256_file(path)};
}

// A player's extracted inputs, the canonical revision's inputs they must be
// turned into, and a recipe and package binding the two.
struct Title {
    // Declared first because the members below build their paths from it. Members are initialized
    // in this order, and the directory is destroyed last.
    TemporaryDirectory dir;
    fs::path package = dir / "package";
    fs::path output = dir / "adapted";
    std::string user_code = random_bytes(9000, 3);
    // Takes source bytes 4000 to 6999, then 0 to 3999, then 8000 to 8999: 8000 bytes in all, with
    // 7000 to 7999 left out. Everything comes from `user_code`, so a copy program exists.
    std::string canonical_code = user_code.substr(4000, 3000) + user_code.substr(0, 4000) + user_code.substr(8000);
    std::string exheader = testing::exheader_bytes({});
    content_family::InputPaths source{dir / "extracted" / "code.bin", dir / "extracted" / "exheader.bin",
                                      dir / "extracted" / "romfs.bin"};
    content_family::InputPaths execution{dir / "reference" / "code.bin", dir / "reference" / "exheader.bin",
                                         dir / "reference" / "romfs.bin"};
    ExtractedTitleInputs extracted;
    json recipe;

    // The order matters: `normalize_romfs` reads the source RomFS, and the recipe and `extracted`
    // measure files that must already be on disk.
    Title() {
        write_file(source.code, user_code);
        write_file(source.exheader, exheader);
        testing::build_romfs(usa_tree()).write(source.romfs);
        // The canonical inputs as the recipe's author derives them.
        write_file(execution.code, canonical_code);
        write_file(execution.exheader, exheader);
        normalize_romfs(source.romfs, execution.romfs);

        const std::string program = build_program(user_code, canonical_code).to_json().dump();
        write_file(package / "adapters" / "code.json", program);
        recipe = {{"id", "kelvo-eur"},
                  {"inputs", contract(execution)},
                  {"input_adapter",
                   {{"format", INPUT_ADAPTER_FORMAT},
                    {"resource_algorithm", "kelvo_usa_resources_to_eur_v1"},
                    {"code_copies",
                     {{"path", "adapters/code.json"}, {"bytes", program.size()}, {"sha256", sha256_bytes(program)}}},
                    {"source_inputs", contract(source)}}}};
        extracted = {"NCSD", 0, 0x0004000000055E00, extracted_file(source.code), extracted_file(source.exheader),
                     extracted_file(source.romfs)};
    }

    // Measures the files at the time of the call, so later changes to them do not reach the
    // recipe.
    static json contract(const content_family::InputPaths& paths) {
        return {{"code", testing::input_contract(paths.code)},
                {"exheader", testing::input_contract(paths.exheader)},
                {"romfs", testing::input_contract(paths.romfs)}};
    }

    // Accepts inputs of the same content as the canonical ones in both phases.
    void add_content_family() {
        // The identities are taken from the files as they stand. A test that alters the content
        // must call this first, or the altered content would become the accepted one.
        recipe["data_compatibility"] = {{"format", "velmora_content_family_v1"},
                                        {"source", content_family::identity(source)},
                                        {"execution", content_family::identity(execution)}};
    }

    // The player's inputs repackaged: another RomFS layout and the ExHeader's
    // compressed-code flag set, the same content.
    void repackage_user_inputs() {
        // `exheader` itself keeps the unflagged bytes. The recipe is not updated either, so its
        // exact source identities stop matching after this call.
        std::string flagged = exheader;
        flagged[13] = static_cast<char>(flagged[13] | 0x01);
        write_file(source.exheader, flagged);
        testing::build_romfs(usa_tree(), {.ivfc = true, .reverse_records = true, .reverse_payloads = true})
            .write(source.romfs);
        // Both files have been rewritten, so their recorded sizes and digests must be taken again.
        extracted.exheader = extracted_file(source.exheader);
        extracted.romfs = extracted_file(source.romfs);
    }

    // Lists one level, directories included. A set makes the comparison independent of the order
    // in which the file system reports entries.
    std::set<std::string> names_in(const fs::path& directory) const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(directory)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }
};

// Measures the files behind the paths again instead of using the recorded digests, so it notices a
// changed file as well as a wrong record.
json actual_identities(const ExtractedTitleInputs& inputs) {
    json record;
    for (const auto& [kind, file] : inputs.by_kind()) {
        record[kind] = testing::input_contract(file.path);
    }
    return record;
}

TEST(AdaptExtractedInputs, WithoutAnAdapterKeepsTheInputs) {
    Title title;
    json null_adapter = title.recipe;
    // With no adapter the recipe's `inputs` describe the player's own files. The source identities
    // must be copied before the next line drops the adapter that holds them.
    null_adapter["inputs"] = null_adapter["input_adapter"]["source_inputs"];
    null_adapter["input_adapter"] = nullptr;
    json no_adapter = null_adapter;
    no_adapter.erase("input_adapter");
    for (const json& recipe : {null_adapter, no_adapter}) {
        const AdaptedInputs result = adapt_extracted_inputs(title.extracted, recipe, title.package, title.output);
        EXPECT_FALSE(result.adaptation.has_value());
        EXPECT_EQ(result.inputs.code.path, title.source.code);
        EXPECT_EQ(result.inputs.romfs.path, title.source.romfs);
        EXPECT_EQ(result.inputs.romfs.sha256, title.extracted.romfs.sha256);
        // The inputs are handed back where they are, so not even an empty output directory may
        // appear.
        EXPECT_FALSE(fs::exists(title.output));
    }
}

TEST(AdaptExtractedInputs, WritesTheExecutionInputsAndTheReceipt) {
    Title title;
    // Taken before the run and compared afterwards, to show that the player's files are read but
    // not modified.
    const json source_before = actual_identities(title.extracted);
    const AdaptedInputs result = adapt_extracted_inputs(title.extracted, title.recipe, title.package, title.output);

    EXPECT_EQ(title.names_in(title.output),
              (std::set<std::string>{"code.bin", "exheader.bin", "romfs.bin", "input-adaptation.json"}));
    EXPECT_EQ(read_file(title.output / "code.bin"), title.canonical_code);
    EXPECT_EQ(actual_identities(result.inputs), title.recipe["inputs"]);
    // The returned path is the canonical one, which can differ from `title.output` when the
    // temporary directory is reached through a link.
    EXPECT_EQ(result.inputs.romfs.path, fs::canonical(title.output / "romfs.bin"));
    EXPECT_EQ(result.inputs.code.sha256, title.recipe["inputs"]["code"]["sha256"].get<std::string>());
    EXPECT_EQ(result.inputs.romfs.bytes, title.recipe["inputs"]["romfs"]["bytes"].get<std::uint64_t>());
    EXPECT_EQ(result.inputs.container_kind, "NCSD");
    EXPECT_EQ(result.inputs.program_id, 0x0004000000055E00u);
    EXPECT_EQ(actual_identities(title.extracted), source_before);

    const json receipt = load_json_object(title.output / "input-adaptation.json");
    // The resource counts follow from `usa_tree`: three files, the two `us` directories, the one
    // file named `us.qm` and its two records. The program ID is written as 16 hexadecimal digits,
    // leading zeros included. The whole object is compared, so a new receipt field has to be added
    // here too.
    const json expected = {
        {"format", "velmora_input_adaptation_receipt_v1"},
        {"recipe", "kelvo-eur"},
        {"program_id", "0004000000055E00"},
        {"source_inputs", title.recipe["input_adapter"]["source_inputs"]},
        {"execution_inputs", title.recipe["inputs"]},
        {"adapter", title.recipe["input_adapter"]},
        {"resources",
         {{"files", 3},
          {"renamed_directories", 2},
          {"renamed_files", 1},
          {"qm_records", 2},
          {"language_slots", {{"2", 1}, {"4", 5}, {"6", 7}}},
          {"output_format", "romfs_level3_service_view"},
          {"payloads_replaced", 0}}},
        {"objects_compiled", 0},
    };
    EXPECT_EQ(receipt, expected);

    ASSERT_TRUE(result.adaptation.has_value());
    json adaptation = *result.adaptation;
    ASSERT_TRUE(adaptation["wall_seconds"].is_number_float());
    EXPECT_GE(adaptation["wall_seconds"].get<double>(), 0.0);
    // The elapsed time varies between runs and is in the returned record but not in the file. Once
    // it is removed, the two must be equal.
    adaptation.erase("wall_seconds");
    EXPECT_EQ(adaptation, receipt);
}

TEST(AdaptExtractedInputs, AdaptsInputsOfTheSourceContentFamily) {
    Title title;
    title.add_content_family();
    title.repackage_user_inputs();
    const AdaptedInputs result = adapt_extracted_inputs(title.extracted, title.recipe, title.package, title.output);

    const json receipt = load_json_object(title.output / "input-adaptation.json");
    // The receipt names the files that were really used, not the source identities the recipe
    // lists.
    EXPECT_EQ(receipt["source_inputs"], actual_identities(title.extracted));
    EXPECT_NE(receipt["source_inputs"]["romfs"], title.recipe["input_adapter"]["source_inputs"]["romfs"]);
    EXPECT_NE(receipt["source_inputs"]["exheader"], title.recipe["input_adapter"]["source_inputs"]["exheader"]);
    // Still the same content, in the player's own layout.
    EXPECT_EQ(receipt["execution_inputs"], actual_identities(result.inputs));
    // The code has one permitted result, byte for byte. The RomFS may keep another layout, so it
    // differs from the recipe's exact identity and is accepted through the content identity
    // compared below.
    EXPECT_EQ(receipt["execution_inputs"]["code"], title.recipe["inputs"]["code"]);
    EXPECT_NE(receipt["execution_inputs"]["romfs"], title.recipe["inputs"]["romfs"]);
    EXPECT_EQ(content_family::identity({result.inputs.code.path, result.inputs.exheader.path, result.inputs.romfs.path}),
              content_family::identity(title.execution));
}

TEST(AdaptExtractedInputs, RefusesAndLeavesNoOutputBehind) {
    struct Case {
        const char* name;
        std::function<void(Title&)> change;
        const char* message;
    };
    // The unchanged title comes first and must succeed, which shows that the later refusals come
    // from their changes and not from the fixture.
    const std::vector<Case> cases = {
        {"as they are", [](Title&) {}, "(no failure)"},
        {"code is a link",
         [](Title& t) {
             // The bytes stay reachable through the link, so being a link is the reason for the
             // refusal.
             fs::rename(t.source.code, t.dir / "code.bin");
             fs::create_symlink(t.dir / "code.bin", t.source.code);
         },
         "Adapter code source is not a regular file"},
        {"romfs missing", [](Title& t) { fs::remove(t.source.romfs); }, "Adapter romfs source is not a regular file"},
        {"repackaged without a family", [](Title& t) { t.repackage_user_inputs(); }, "Adapter source identity mismatch"},
        {"other content with a family",
         [](Title& t) {
             // The family is recorded before the extra file is added. `extracted` still has the
             // old size and digest, so the difference has to be found in the file itself.
             t.add_content_family();
             testing::RomfsDirectory tree = usa_tree();
             tree.add_file("menu/extra.bin", "x");
             testing::build_romfs(tree).write(t.source.romfs);
         },
         "Incompatible source data: romfs; no title was activated"},
        {"output is the extracted folder", [](Title& t) { t.output = t.source.code.parent_path(); },
         "Adapter output must not contain the source inputs"},
        {"output above the extracted folder", [](Title& t) { t.output = t.dir.path(); },
         "Adapter output must not contain the source inputs"},
        {"output is an extracted file", [](Title& t) { t.output = t.source.romfs; },
         "Adapter output must not contain the source inputs"},
        {"execution identity differs",
         [](Title& t) { t.recipe["inputs"]["romfs"] = identity("another RomFS").to_json(); },
         "Normalized input identity mismatch; title was not activated"},
        {"execution content differs from the family",
         [](Title& t) {
             // The repackaged RomFS misses the exact execution identity, which leaves the family's
             // record to decide. That record now claims four files, while the tree has three.
             t.add_content_family();
             t.repackage_user_inputs();
             t.recipe["data_compatibility"]["execution"]["romfs"]["files"] = 4;
         },
         "Incompatible execution data: romfs; no title was activated"},
    };
    for (const Case& c : cases) {
        // A fresh title for the case, since the changes rewrite files and recipes.
        Title title;
        c.change(title);
        // Taken after the change, because some changes add or move entries themselves. Comparing
        // names afterwards reveals an output directory or a temporary entry left beside it.
        const std::set<std::string> before = title.names_in(title.dir.path());
        const std::set<std::string> extracted_before = title.names_in(title.source.code.parent_path());
        const std::string message =
            refusal([&] { adapt_extracted_inputs(title.extracted, title.recipe, title.package, title.output); });
        EXPECT_EQ(message, c.message) << c.name;
        // A successful run does create its output directory, so the comparison below would not
        // hold for it.
        if (message == "(no failure)") {
            continue;
        }
        EXPECT_EQ(title.names_in(title.dir.path()), before) << c.name;
        // Matters most where the output is the extracted folder or a file in it: cleaning up after
        // the refusal must not take the player's files along.
        EXPECT_EQ(title.names_in(title.source.code.parent_path()), extracted_before) << c.name;
    }
}

TEST(AdaptExtractedInputs, KeepsAnExistingOutputDirectoryUntouched) {
    Title title;
    // The directory holds nothing the adapter would write, yet its existence is enough for a
    // refusal. The file must survive, and nothing may be added beside it.
    write_file(title.output / "mine.txt", "keep");
    EXPECT_EQ(refusal([&] { adapt_extracted_inputs(title.extracted, title.recipe, title.package, title.output); }),
              "Adapter output directory already exists: " + title.output.string());
    EXPECT_EQ(title.names_in(title.output), std::set<std::string>{"mine.txt"});
}

}  // namespace
}  // namespace vornak::inputs
