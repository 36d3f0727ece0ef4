// The demo cartridge the build stages in the package, read back the way a
// user's cartridge is read: extraction, verification against the shipped
// recipe, and the game runtime's view of its RomFS.
#include <gtest/gtest.h>

#include "content/recipes.h"
#include "foundation/errors.h"
#include "foundation/files.h"
#include "foundation/json.h"
#include "inputs/cartridge.h"
#include "inputs/regional_adaptation.h"
#include "support/ctr_image_builder.h"
#include "support/demo_content.h"
#include "support/demo_package.h"
#include "support/package_copy.h"
#include "support/refusal.h"
#include "support/temporary_directory.h"

namespace vornak {
namespace {

namespace fs = std::filesystem;
using testing::PackageCopy;
using testing::ProcessResult;

// Each fixture test gets its own package copy, whose staged cartridge SetUp extracts before the
// body runs. The tests then compare the extracted parts with the build's title files and the
// recipe, pass their paths to packaged executables, or feed a RomFS to the regional adaptation.
// The tests outside the fixture drive a separate tool as a child process, once to rebuild the
// staged image and once to show how the ExHeader steers code storage. Child processes are judged
// by exit status, JSON on stdout and text on stderr.
const fs::path DEMO_TITLE_DIR = KELVO_DEMO_OUTPUT_DIR;
const fs::path FIXTURE_TOOL = VORNAK_FIXTURE_TOOL;
constexpr const char* RECIPE_ID = "velmora-demo-1.0";

// Reads four bytes as a little-endian number, so 34 12 00 00 gives 0x1234. The offset is not
// checked: the caller must have four bytes left from there.
std::uint32_t u32_in(std::string_view bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // Going through unsigned char keeps a byte such as 0x80 from being sign-extended into the
        // higher bits.
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    }
    return value;
}

class DemoCartridge : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here leaves SetUp before the extraction, and googletest then skips the
        // test body.
        ASSERT_TRUE(fs::is_regular_file(cartridge())) << "the build stages " << cartridge();
        extracted = inputs::extract_decrypted_rom(cartridge(), package.root() / "extracted");
    }

    fs::path cartridge() const { return package.root() / "demo" / "velmora-demo.3ds"; }
    fs::path recipes() const {
        return package.root() / "distribution" / "tools" / "velmora_release" / "supported_revisions.json";
    }

    PackageCopy package{VORNAK_PACKAGE_DIR};
    inputs::ExtractedTitleInputs extracted;
};

TEST_F(DemoCartridge, HoldsTheDemoTitleWithCompressedCodeAndMatchesItsRecipe) {
    EXPECT_EQ(extracted.container_kind, "NCSD");
    // The title's own code and ExHeader come back byte for byte.
    EXPECT_EQ(read_file_bytes(extracted.code.path), read_file_bytes(DEMO_TITLE_DIR / "code.bin"));
    const std::string exheader = read_file_bytes(extracted.exheader.path);
    EXPECT_EQ(exheader, read_file_bytes(DEMO_TITLE_DIR / "exheader.bin"));
    // Bit 0 of byte 0x0D marks compressed code. The size comparison below holds only with it set,
    // so a clear bit ends the test here.
    ASSERT_EQ(exheader[0x0D] & 0x01, 0x01);

    // The image stores .code compressed: its ExeFS entry is smaller than the code.
    const std::string image = read_file_bytes(cartridge());
    // Both header fields count media units, not bytes: with 0x200-byte units a stored 0x20 means
    // byte 0x4000. The ExeFS offset is relative to its NCCH, hence the sum, and widening before
    // the multiplication keeps a large offset from wrapping at 32 bits.
    const std::uint64_t ncch = std::uint64_t{u32_in(image, 0x120)} * inputs::MEDIA_UNIT;
    const std::uint64_t exefs = ncch + std::uint64_t{u32_in(image, ncch + 0x1A0)} * inputs::MEDIA_UNIT;
    EXPECT_EQ(image.substr(exefs, 5), std::string(".code", 5));
    // An ExeFS entry is an 8-byte name, a 4-byte offset and a 4-byte size, so the stored size of
    // the first entry is at 12.
    EXPECT_LT(u32_in(image, exefs + 12), extracted.code.bytes);

    const json recipe = content::load_recipe(recipes(), RECIPE_ID);
    for (const auto& [kind, file] : extracted.by_kind()) {
        SCOPED_TRACE(kind);
        // Whole objects are compared, so an extra key in the recipe's entry fails as well as a
        // wrong size or digest.
        EXPECT_EQ(recipe["inputs"][kind], (json{{"bytes", file.bytes}, {"sha256", file.sha256}}));
    }
    const json title = load_json_object(DEMO_TITLE_DIR / "demo_title.json");
    EXPECT_EQ(recipe["process"]["entrypoint"], title["entrypoint"]);
}

TEST_F(DemoCartridge, VerifiesThroughTheDefaultRecipesAndIsListedByDoctor) {
    // No recipe file is named on the command line, so the id must resolve through the executable's
    // own defaults.
    const ProcessResult verify =
        package.run({"verify", "--recipe", RECIPE_ID, "--code", extracted.code.path.string(), "--exheader",
                     extracted.exheader.path.string(), "--romfs", extracted.romfs.path.string(), "--output-root",
                     (package.root() / "titles").string()});
    ASSERT_EQ(verify.exit_status, 0) << verify.out << verify.err;
    EXPECT_EQ(parse_json(verify.out)["status"], "verified");

    const ProcessResult doctor = package.run({"doctor", "--inventory"});
    ASSERT_EQ(doctor.exit_status, 0) << doctor.out << doctor.err;
    // Array equality is ordered: the same two recipes listed the other way round, or a third one,
    // would fail.
    EXPECT_EQ(parse_json(doctor.out)["recipes"], json::array({RECIPE_ID, testing::DEMO_USA_RECIPE_ID}));
}

TEST_F(DemoCartridge, GameRuntimeFindsTheMenuLanguagesOfItsRomfs) {
    const ProcessResult result =
        testing::run_process(package.root() / "Velmora", {"--game-language-info", extracted.romfs.path.string()});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    const json info = parse_json(result.out);
    std::vector<std::string> codes;
    for (const json& language : info["available"]) {
        codes.push_back(language["code"].get<std::string>());
    }
    // The vectors must agree in order as well as in content.
    const std::vector<std::string> expected(testing::DEMO_MENU_LANGUAGES.begin(), testing::DEMO_MENU_LANGUAGES.end());
    EXPECT_EQ(codes, expected);
    EXPECT_EQ(info["selected"], "en");
}

TEST_F(DemoCartridge, TheNorthAmericanRomfsHoldsTheLayoutTheRegionalAdaptationReads) {
    // The fixture's own extraction stays untouched in its directory; the check at the end needs it
    // as the European counterpart.
    const inputs::ExtractedTitleInputs usa =
        inputs::extract_decrypted_rom(package.root() / testing::DEMO_USA_CARTRIDGE, package.root() / "usa");
    const inputs::RegionalAdaptation adaptation =
        inputs::normalize_romfs(usa.romfs.path, package.root() / "adapted.bin");
    // Six menu textures, eighteen the RerOzavaz pack replaces, the container and the credits.
    EXPECT_EQ(adaptation.files, 26u);
    EXPECT_EQ(adaptation.qm_records, 3u);
    // The canonical image already holds the European layout.
    EXPECT_EQ(testing::refusal([&] { inputs::normalize_romfs(extracted.romfs.path, package.root() / "again.bin"); }),
              "missing USA resource directories");
}

// Does not judge the exit status, because some callers expect a refusal.
ProcessResult fixture(const std::vector<std::string>& arguments) {
    return testing::run_process(FIXTURE_TOOL, arguments);
}

// The same inputs give the same image, byte for byte, as the one the build staged.
TEST(DemoCartridgeBuild, IsReproducedByteForByte) {
    const testing::TemporaryDirectory scratch;
    // Two runs in separate directories: a working path that leaked into the image would make at
    // least one differ from the staged file. Each step reads what the one before wrote, from
    // content to RomFS to cartridge, so a failed step ends the test.
    for (const char* run : {"a", "b"}) {
        const fs::path work = scratch / run;
        ASSERT_EQ(fixture({"demo-content", "--output", (work / "content").string(), "--region", "eur"}).exit_status, 0);
        ASSERT_EQ(fixture({"romfs", "--input", (work / "content").string(), "--output", (work / "romfs.bin").string()})
                      .exit_status,
                  0);
        const ProcessResult built = fixture({"cartridge", "--code", (DEMO_TITLE_DIR / "code.bin").string(),
                                             "--exheader-file", (DEMO_TITLE_DIR / "exheader.bin").string(), "--romfs",
                                             (work / "romfs.bin").string(), "--output", (work / "demo.3ds").string()});
        ASSERT_EQ(built.exit_status, 0) << built.err;
        EXPECT_EQ(parse_json(built.out)["code_compressed"], true);
        EXPECT_EQ(read_file_bytes(work / "demo.3ds"),
                  read_file_bytes(fs::path(VORNAK_PACKAGE_DIR) / "demo" / "velmora-demo.3ds"));
    }
    // An existing content directory is refused rather than mixed into.
    const ProcessResult again = fixture({"demo-content", "--output", (scratch / "a" / "content").string()});
    // Relies on run "a" above having created this directory.
    EXPECT_EQ(again.exit_status, 1);
    EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
}

// A given ExHeader is kept as it is; its compressed-code bit decides how the code is stored.
TEST(DemoCartridgeBuild, RawExHeaderDecidesTheCodeStorage) {
    const testing::TemporaryDirectory scratch;
    std::string exheader = read_file_bytes(DEMO_TITLE_DIR / "exheader.bin");
    std::string noise(4096, '\0');
    std::uint32_t state = 1;
    // A fixed seed gives the same bytes on every run. Unsigned arithmetic wraps at 32 bits, and
    // the top byte is taken because the low bits of such a generator repeat quickly: the first
    // state is 1103527590, which gives 0x41.
    for (char& byte : noise) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    testing::write_file(scratch / "noise.bin", noise);
    testing::write_file(scratch / "romfs.bin", testing::ivfc_stub("demo"));
    testing::write_file(scratch / "compressed.bin", exheader);
    // Must come after compressed.bin is written, which needs the bit still set. From here on the
    // string holds the cleared form, which the read-back below expects.
    exheader[0x0D] = static_cast<char>(exheader[0x0D] & ~0x01);
    testing::write_file(scratch / "plain.bin", exheader);
    testing::write_file(scratch / "short.bin", exheader.substr(0, 2047));

    struct Case {
        const char* name;
        const char* exheader;
        int status;
        const char* message;
    };
    for (const Case& c : {Case{"flag clear: stored raw", "plain.bin", 0, ""},
                          Case{"flag set, incompressible code", "compressed.bin", 1, "does not shrink"},
                          Case{"not 2048 bytes", "short.bin", 1, "is not a 2048-byte ExHeader"}}) {
        SCOPED_TRACE(c.name);
        // Named after the case's ExHeader, so no case finds another's image in its way.
        const fs::path image = scratch / (std::string(c.exheader) + ".3ds");
        const ProcessResult result =
            fixture({"cartridge", "--code", (scratch / "noise.bin").string(), "--exheader-file",
                     (scratch / c.exheader).string(), "--romfs", (scratch / "romfs.bin").string(), "--output",
                     image.string()});
        ASSERT_EQ(result.exit_status, c.status) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        if (c.status == 0) {
            EXPECT_EQ(parse_json(result.out)["code_compressed"], false);
            // One case alone succeeds, so the fixed directory name is used once. The variable can
            // share the namespace's name because lookup before :: ignores variables.
            const auto inputs = inputs::extract_decrypted_rom(image, scratch / "extracted");
            EXPECT_EQ(read_file_bytes(inputs.exheader.path), exheader);
            EXPECT_EQ(read_file_bytes(inputs.code.path), noise);
        }
    }
}

}  // namespace
}  // namespace vornak
