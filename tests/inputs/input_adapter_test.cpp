#include "inputs/input_adapter.h"

#include <gtest/gtest.h>
#include <random>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "support/refusal.h"
#include "support/temporary_directory.h"

namespace vornak::inputs {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::refusal;
using testing::TemporaryDirectory;
using testing::write_file;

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
    std::string canonical = source.substr(40000, 9000) + source.substr(3, 5) + source.substr(0, 30000);
    canonical[100] = source[7];  // a single byte that must come from elsewhere
    const CopyProgram program = build_program(source, canonical);
    EXPECT_EQ(apply_program(program, source), canonical);
    EXPECT_EQ(validate_program(program.to_json()).copies.size(), program.copies.size());
    EXPECT_LT(program.copies.size(), 12u);
}

TEST(BuildProgram, EqualInputsGiveOneOperationAndForeignBytesFail) {
    const std::string source = random_bytes(5000, 2);
    const CopyProgram same = build_program(source, source);
    ASSERT_EQ(same.copies.size(), 1u);
    EXPECT_EQ(same.copies[0].offset, 0);
    EXPECT_EQ(same.copies[0].length, 5000);

    EXPECT_EQ(refusal([&] { build_program(source, "abc\xF0"); }), "canonical bytes cannot be copied from the source");
    EXPECT_EQ(refusal([&] { build_program("", "a"); }), "normalization input size is outside limits");
    EXPECT_EQ(refusal([&] { build_program("a", std::string(COPY_MAX_BYTES + 1, 'a')); }),
              "normalization input size is outside limits");
}

json program_json(const std::string& source, const std::string& canonical, json copies) {
    return {{"format", COPY_PROGRAM_FORMAT},
            {"source", identity(source).to_json()},
            {"canonical", identity(canonical).to_json()},
            {"copies", std::move(copies)}};
}

TEST(ValidateProgram, RefusesMalformedPrograms) {
    const std::string source = "0123456789";
    const std::string canonical = "234567";
    json extra_key = program_json(source, canonical, json::array({{2, 6}}));
    extra_key["note"] = "x";
    json upper_digest = program_json(source, canonical, json::array({{2, 6}}));
    upper_digest["source"]["sha256"] = std::string(64, 'A');
    json boolean_bytes = program_json(source, canonical, json::array({{2, 6}}));
    boolean_bytes["canonical"]["bytes"] = true;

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
    EXPECT_EQ(refusal([&] { apply_program(program, "0123456780"); }), "normalization source identity mismatch");

    CopyProgram wrong = program;
    wrong.canonical.sha256 = sha256_bytes("765432");
    EXPECT_EQ(refusal([&] { apply_program(wrong, "0123456789"); }), "canonical output identity mismatch");
}

TEST(NormalizeFile, WritesANewFileOnly) {
    TemporaryDirectory directory;
    const CopyProgram program = validate_program(program_json("0123456789", "234567", json::array({{2, 6}})));
    write_file(directory / "code.bin", "0123456789");
    const Identity written = normalize_file(program, directory / "code.bin", directory / "out" / "code.bin");
    EXPECT_EQ(written, identity("234567"));
    EXPECT_EQ(read_file(directory / "out" / "code.bin"), "234567");

    EXPECT_EQ(refusal([&] { normalize_file(program, directory / "code.bin", directory / "out" / "code.bin"); }),
              "normalization requires a new output path");
    EXPECT_EQ(refusal([&] { normalize_file(program, directory / "code.bin", directory / "code.bin"); }),
              "normalization requires a new output path");
    fs::create_symlink(directory / "code.bin", directory / "link.bin");
    EXPECT_EQ(refusal([&] { normalize_file(program, directory / "link.bin", directory / "other.bin"); }),
              "invalid normalization source file");
    EXPECT_EQ(refusal([&] { normalize_file(program, directory / "absent.bin", directory / "other.bin"); }),
              "invalid normalization source file");
}

class ValidateAdapter : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string user_code = "0123456789";
        const std::string canonical_code = "234567";
        const json program = program_json(user_code, canonical_code, json::array({{2, 6}}));
        const std::string program_text = program.dump();
        write_file(package / "adapters" / "code.json", program_text);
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
    EXPECT_EQ(import_contract(recipe), recipe["input_adapter"]["source_inputs"]);

    json plain = recipe;
    plain.erase("input_adapter");
    EXPECT_FALSE(validate_adapter(package.path(), plain).has_value());
    EXPECT_EQ(import_contract(plain), recipe["inputs"]);
    plain["input_adapter"] = nullptr;
    EXPECT_FALSE(validate_adapter(package.path(), plain).has_value());
}

TEST_F(ValidateAdapter, RefusesEveryBrokenContract) {
    const auto changed = [&](const std::function<void(json&)>& change) {
        json copy = recipe;
        change(copy);
        return copy;
    };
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

}  // namespace
}  // namespace vornak::inputs
