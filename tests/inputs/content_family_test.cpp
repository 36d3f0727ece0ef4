/*
 * Checks how a title's code, ExHeader and RomFS are reduced to a comparable identity, and how a
 * recipe's stored identities are validated and compared with files on disk. A fixture writes three
 * small inputs and derives a matching recipe from them; each test then alters either the files or
 * the recipe and looks at the result or the exact error text. The recipe has to be taken before
 * the files are changed, because it is computed from whatever is on disk at that moment.
 */
#include "inputs/content_family.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "inputs/romfs.h"
#include "support/romfs_builder.h"
#include "support/temporary_directory.h"

namespace vornak::inputs::content_family {
namespace {

namespace fs = std::filesystem;

// Byte i holds (7i + 3) modulo 256, so neighbouring bytes differ and no region is blank. Byte 13
// is 94, or 0x5E, whose lowest bit is clear; setting that bit later is therefore a real change.
std::string sample_exheader() {
    std::string bytes(2048, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 7 + 3);
    }
    return bytes;
}

testing::RomfsDirectory sample_tree() {
    testing::RomfsDirectory root;
    root.add_file("message/eu/eu.qm", "messages");
    root.add_file("menu/a.ctxb", std::string(300, 'c'));
    return root;
}

// Three inputs in a directory, and a recipe whose family is their identity.
struct Title {
    // The directory must be declared before the paths, since members are initialised in order of
    // declaration and the paths are built from it.
    testing::TemporaryDirectory dir;
    InputPaths paths{dir / "code.bin", dir / "exheader.bin", dir / "romfs.bin"};

    Title() {
        testing::write_file(paths.code, "code bytes");
        testing::write_file(paths.exheader, sample_exheader());
        testing::build_romfs(sample_tree(), {.ivfc = true}).write(paths.romfs);
    }

    // Source and execution get the same family, and the code record under "inputs" is copied from
    // it, because validation requires the execution code to equal the recipe's own code. Tests
    // that want a contradiction change one of these copies.
    json recipe() const {
        const json family = identity(paths);
        return json{{"inputs", {{"code", family["code"]}}},
                    {"data_compatibility",
                     {{"format", "velmora_content_family_v1"}, {"source", family}, {"execution", family}}}};
    }
};

// Only ValueError becomes text; another exception type leaves the helper and fails the test. The
// fallback text matches no expected message, so an action that wrongly succeeds is noticed.
std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const ValueError& error) {
        return error.what();
    }
    return "(no failure)";
}

TEST(ContentFamilyIdentity, NormalisesOnlyRepackagingBytesOfTheExHeader) {
    Title title;
    const json reference = identity(title.paths);
    EXPECT_EQ(reference["code"], (json{{"bytes", 10}, {"sha256", sha256_bytes("code bytes")}}));
    EXPECT_EQ(reference["romfs"], fingerprint(title.paths.romfs).to_json());

    struct Change {
        std::size_t offset;
        std::uint8_t mask;
        bool same;
    };
    // Each row flips bits in a fresh sample, so changes do not add up. In byte 13 only the two
    // lowest bits are ignored: mask 0x03 turns 0x5E into 0x5D with no effect, while 0x04 gives
    // 0x5A and counts. Bytes 1024 to 1535 are ignored as a block, and the rows for 1023 and 1536
    // pin both of its edges.
    for (const Change& change : std::vector<Change>{
             {13, 0x01, true}, {13, 0x02, true}, {13, 0x03, true}, {1024, 0xFF, true}, {1535, 0x10, true},
             {13, 0x04, false}, {12, 0x01, false}, {1023, 0x01, false}, {1536, 0x01, false}}) {
        std::string bytes = sample_exheader();
        bytes[change.offset] = static_cast<char>(bytes[change.offset] ^ change.mask);
        testing::write_file(title.paths.exheader, bytes);
        EXPECT_EQ(identity(title.paths)["exheader"] == reference["exheader"], change.same)
            << "byte " << change.offset << " mask " << int{change.mask};
    }

    // One byte too few and one too many are both refused, so the length has to be exactly 2048.
    testing::write_file(title.paths.exheader, sample_exheader().substr(0, 2047));
    EXPECT_EQ(error_of([&] { identity(title.paths); }), "Content family requires a complete ExHeader");
    testing::write_file(title.paths.exheader, sample_exheader() + "x");
    EXPECT_EQ(error_of([&] { identity(title.paths); }), "Content family requires a complete ExHeader");
}

TEST(ContentFamilyExpected, ReturnsThePhaseOrNothing) {
    Title title;
    const json recipe = title.recipe();
    // A recipe without the contract, or with null in its place, yields an empty result and no
    // error; the caller decides whether that is acceptable.
    EXPECT_FALSE(expected(json{{"inputs", recipe["inputs"]}}, "execution").has_value());
    EXPECT_FALSE(expected(json{{"data_compatibility", nullptr}}, "source").has_value());
    EXPECT_EQ(expected(recipe, "execution"), recipe["data_compatibility"]["execution"]);
    EXPECT_EQ(expected(recipe, "source"), recipe["data_compatibility"]["source"]);
}

TEST(ContentFamilyExpected, RefusesMalformedContracts) {
    Title title;
    struct Case {
        const char* name;
        std::function<void(json&)> bend;
        const char* phase;
        const char* message;
    };
    // Several rows damage the source family but ask for "execution", and still expect an error:
    // both families are validated whichever phase is requested. Sizes must be positive integers,
    // so true, 0 and 2.5 are each refused, and digests must be 64 lower-case hexadecimal
    // characters.
    const std::vector<Case> cases = {
        {"other format", [](json& r) { r["data_compatibility"]["format"] = "velmora_content_family_v2"; }, "execution",
         "Unsupported content-family contract"},
        {"extra key", [](json& r) { r["data_compatibility"]["extra"] = 1; }, "execution", "Unsupported content-family contract"},
        {"not an object", [](json& r) { r["data_compatibility"] = json::array(); }, "execution", "Unsupported content-family contract"},
        {"unknown phase", [](json&) {}, "installed", "Unsupported content-family contract"},
        {"missing kind", [](json& r) { r["data_compatibility"]["execution"].erase("romfs"); }, "execution",
         "Invalid content-family identity"},
        {"code record key", [](json& r) { r["data_compatibility"]["source"]["code"]["path"] = "x"; }, "source",
         "Invalid content-family record"},
        {"romfs record key", [](json& r) { r["data_compatibility"]["execution"]["romfs"].erase("files"); }, "execution",
         "Invalid content-family record"},
        {"upper-case digest",
         [](json& r) { r["data_compatibility"]["execution"]["exheader"] = std::string(64, 'A'); },
         "execution", "Invalid content-family digest"},
        {"short digest", [](json& r) { r["data_compatibility"]["source"]["romfs"]["sha256"] = "abc"; }, "execution",
         "Invalid content-family digest"},
        {"boolean size",
         [](json& r) {
             r["data_compatibility"]["source"]["code"]["bytes"] = true;
         },
         "execution", "Invalid content-family size"},
        {"zero size", [](json& r) { r["data_compatibility"]["execution"]["romfs"]["files"] = 0; }, "execution",
         "Invalid content-family size"},
        {"fractional size", [](json& r) { r["data_compatibility"]["execution"]["romfs"]["payload_bytes"] = 2.5; },
         "execution", "Invalid content-family size"},
        {"execution code differs from the recipe's inputs",
         [](json& r) { r["inputs"]["code"]["bytes"] = 11; }, "execution",
         "Content family cannot change the compiled code identity"},
        {"source code differs from the adapter's source, execution asked",
         [](json& r) {
             // The execution code still equals the recipe's inputs here; only the source code, 10
             // bytes, disagrees with the adapter's 99.
             r["input_adapter"] = {{"source_inputs", {{"code", {{"bytes", 99}, {"sha256", std::string(64, 'b')}}}}}};
         },
         "execution", "Content family cannot change the compiled code identity"},
    };
    for (const Case& c : cases) {
        // A new recipe for each row keeps one row's damage out of the next.
        json recipe = title.recipe();
        c.bend(recipe);
        EXPECT_EQ(error_of([&] { expected(recipe, c.phase); }), c.message) << c.name;
    }

    // With an adapter, the source family is bound to the adapter's source code.
    json recipe = title.recipe();
    // The adapter must receive the 10-byte code record before the next line replaces it.
    // Afterwards the source family matches the adapter and the execution family matches the new
    // 5-byte record, so the two phases may differ in code without contradiction.
    recipe["input_adapter"] = {{"source_inputs", {{"code", recipe["inputs"]["code"]}}}};
    recipe["inputs"]["code"] = {{"bytes", 5}, {"sha256", std::string(64, 'e')}};
    recipe["data_compatibility"]["execution"]["code"] = recipe["inputs"]["code"];
    EXPECT_EQ(expected(recipe, "source"), recipe["data_compatibility"]["source"]);
}

TEST(ContentFamilyVerify, AcceptsRepackagedInputsAndNamesWhatDiffers) {
    Title title;
    const json recipe = title.recipe();

    // Re-packaged: compressed-code flag set, another signature, RomFS laid out anew and bare.
    std::string exheader = sample_exheader();
    exheader[13] = static_cast<char>(exheader[13] | 0x01);
    exheader[1100] = 'S';
    testing::write_file(title.paths.exheader, exheader);
    // Records and payloads are laid out in reverse and the IVFC wrapper is left off, yet the files
    // inside are the same. The identity must follow the contents and not the layout.
    testing::build_romfs(sample_tree(), {.reverse_records = true, .reverse_payloads = true}).write(title.paths.romfs);
    EXPECT_EQ(verify(recipe, title.paths, "execution"), identity(title.paths));

    exheader[12] = static_cast<char>(exheader[12] ^ 1);
    testing::write_file(title.paths.exheader, exheader);
    testing::RomfsDirectory other = sample_tree();
    // One more file changes the RomFS contents, unlike the new layout above. Together with the
    // flipped bit in byte 12 this gives two differences, and the message has to name both and
    // leave out the unchanged code.
    other.add_file("extra", "x");
    testing::build_romfs(other).write(title.paths.romfs);
    EXPECT_EQ(error_of([&] { verify(recipe, title.paths, "execution"); }),
              "Incompatible execution data: exheader, romfs; no title was activated");

    // "other code" has 10 bytes like "code bytes", so only the digest gives the difference away.
    testing::write_file(title.paths.code, "other code");
    EXPECT_EQ(error_of([&] { verify(recipe, title.paths, "source"); }),
              "Incompatible source data: code, exheader, romfs; no title was activated");

    // Where the lookup of a phase returns an empty result without a contract, verification treats
    // the same recipe as an error.
    EXPECT_EQ(error_of([&] { verify(json{{"inputs", recipe["inputs"]}}, title.paths, "execution"); }),
              "No content-family contract for this title");
}

}  // namespace
}  // namespace vornak::inputs::content_family
