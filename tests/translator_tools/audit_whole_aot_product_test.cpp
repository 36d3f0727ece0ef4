/*
 * Builds a small, consistent set of product files on disk, then breaks them in one way at a time
 * and checks what audit_product reports. Product writes the code image, ExHeader, program,
 * selection, generated sources and both manifests, in an order that lets each manifest record
 * digests of files already written. The test cases change those files through its helpers or by
 * direct writes, and audit then passes the paths to the function under test. Expected messages are
 * looked up as substrings of all errors joined together, so a change that upsets several checks
 * still satisfies its case.
 */
#include "audit_whole_aot_product.h"

#include <gtest/gtest.h>

#include <functional>

#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/json.h"
#include "support/temporary_directory.h"

namespace kelvo::audit_whole_aot_product {
namespace {

namespace fs = std::filesystem;
using vornak::json;
using vornak::testing::TemporaryDirectory;
using vornak::testing::write_file;

// A two-function product: main (two blocks) calls leaf (one block); one text
// page at 0x00100000; two generated files.
struct Product {
    // Each Product has its own directory, so the damage done by one case does not reach the next.
    TemporaryDirectory dir;

    // The order of writes matters: program.json must be on disk before the generated manifest
    // hashes it, and the code, ExHeader and selection before the product manifest does.
    Product()
    {
        // Three pages, or 12288 bytes. The code digest case replaces the image with another of
        // this same length, so only the digest differs, and its expected message quotes this size.
        std::string code(0x3000, '\0');
        // Gives the image varied but repeatable content: the product is cut to its low byte, so
        // index 37 gives 259 and stores 3.
        for (std::size_t i = 0; i < code.size(); ++i)
            code[i] = static_cast<char>(i * 7);
        std::string exheader(0x400, '\0');
        // The word at 0x10 is the text address, which also serves as the expected entry point; the
        // word at 0x14 is the page count. One page puts the end of the text at 0x00101000.
        put32(exheader, 0x10, 0x00100000);
        put32(exheader, 0x14, 1);
        write_file(dir / "code.bin", code);
        write_file(dir / "exheader.bin", exheader);

        // Functions name their blocks by id, not by position or address: main owns blocks 0 and 1,
        // leaf owns block 2. The three intervals are adjacent, eight bytes each, and all lie
        // inside the single text page.
        json program{{"format", "kelvo_whole_aot_program_v1"},
                     {"code_sha256", vornak::sha256_bytes(code)},
                     {"base", 0x00100000},
                     {"blocks", json::array({block(0, 0x00100000, 0x00100008), block(1, 0x00100008, 0x00100010),
                                             block(2, 0x00100010, 0x00100018)})},
                     {"functions", json::array({function(0x00100000, {0, 1}, {0x00100010}), function(0x00100010, {2}, {})})}};
        vornak::atomic_write_json(dir / "program.json", program);
        // Both functions have to be selected, because main calls leaf and a call may not leave the
        // selection.
        write_selection({0x00100000, 0x00100010});

        write_file(dir / "generated/shard_000.cpp", "// shard\n");
        write_file(dir / "generated/kelvo_whole_aot_generated.h", "// header\n");
        // The keys are file names relative to the generated directory, and the digests come from
        // the same literals that were written above. Changing one literal means changing its twin.
        json files{{"shard_000.cpp", vornak::sha256_bytes(std::string("// shard\n"))},
                   {"kelvo_whole_aot_generated.h", vornak::sha256_bytes(std::string("// header\n"))}};
        vornak::atomic_write_json(dir / "generated/whole_aot_cpp_manifest.json",
                                  json{{"format", "kelvo_whole_aot_cpp_v1"},
                                       {"files", files},
                                       {"shard_count", 1},
                                       {"program_sha256", vornak::sha256_file(dir / "program.json")},
                                       {"code_sha256", vornak::sha256_bytes(code)}});

        // Written last because record and sha256_file read the finished files from disk. Only main
        // is required, which lets a case drop leaf without also breaking the list of required
        // functions.
        vornak::atomic_write_json(dir / "manifest.json",
                                  json{{"format", "kelvo_whole_aot_product_manifest_v1"},
                                       {"product", "test_title"},
                                       {"base", 0x00100000},
                                       {"entrypoint", 0x00100000},
                                       {"code", record(dir / "code.bin")},
                                       {"exheader", record(dir / "exheader.bin")},
                                       {"selection_sha256", vornak::sha256_file(dir / "selection.json")},
                                       {"required_functions", json::array({0x00100000})}});
    }

    // Stores the value in little-endian order, so 0x00100000 becomes the bytes 00 00 10 00. The
    // string must already reach at + 3, since operator[] does not grow it.
    static void put32(std::string& bytes, std::size_t at, std::uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = static_cast<char>(value >> (8 * i));
    }
    // The end is exclusive: block 0 ends at 0x00100008, where block 1 starts. An end equal to pc
    // therefore describes an empty block, which one of the cases relies on.
    static json block(int id, std::uint32_t pc, std::uint32_t end)
    {
        return json{{"id", id}, {"pc", pc}, {"end_pc", end}, {"successors", json::array()}};
    }
    // Every direct call gets the function's own entry as its site, so caller and site share one
    // address here.
    static json function(std::uint32_t entry, std::vector<int> blocks, std::vector<std::uint32_t> calls)
    {
        json direct = json::array();
        for (std::uint32_t target : calls)
            direct.push_back(json{{"target", target}, {"site", entry}});
        return json{{"entry", entry},        {"name", "f"},          {"blocks", blocks},
                    {"closed_static_cfg", true}, {"direct_calls", direct}, {"tail_calls", json::array()},
                    {"indirect_sites", json::array()}};
    }
    // Size and digest are those of the file at the time of the call; file_size throws if the file
    // does not exist yet.
    static json record(const fs::path& path)
    {
        return json{{"bytes", fs::file_size(path)}, {"sha256", vornak::sha256_file(path)}};
    }

    // Leaves the product manifest alone, partly because the constructor calls this before that
    // manifest exists. A later caller must follow it with keep_manifest_selection unless the stale
    // digest is what the case is about.
    void write_selection(std::vector<std::uint32_t> entries)
    {
        json functions = json::array();
        for (std::uint32_t entry : entries)
            functions.push_back(json{{"entry", entry}});
        vornak::atomic_write_json(dir / "selection.json", json{{"format", "kelvo_whole_aot_function_selection_v1"},
                                                               {"functions", functions},
                                                               {"external_functions", json::array()}});
    }
    // Rewrites a JSON file and, for the selection, keeps the manifest in step.
    void edit(const char* name, const std::function<void(json&)>& change)
    {
        // Only the named file is rewritten. After an edit of program.json, for example, the
        // program_sha256 in the generated manifest still describes the old bytes, so the audit may
        // have more than one thing to report.
        json value = vornak::load_json_object(dir / name);
        change(value);
        vornak::atomic_write_json(dir / name, value);
    }
    // Copies the digest of the selection now on disk into the manifest, so a case can test the
    // content of a new selection rather than its mismatch with the manifest.
    void keep_manifest_selection()
    {
        edit("manifest.json", [&](json& m) { m["selection_sha256"] = vornak::sha256_file(dir / "selection.json"); });
    }

    // Reads whatever the directory holds at the moment of the call, so one Product can be audited
    // again after a change or with another setting of verify.
    ProductAudit audit(bool verify = true)
    {
        return audit_product({.product_manifest = dir / "manifest.json",
                              .program = dir / "program.json",
                              .code_path = dir / "code.bin",
                              .exheader_path = dir / "exheader.bin",
                              .selection_path = dir / "selection.json",
                              .generated_manifest_path = dir / "generated/whole_aot_cpp_manifest.json",
                              .verify_generated_files = verify});
    }
};

// Ends each error with a newline. The expected texts contain none, so a match always lies within a
// single error; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& errors)
{
    std::string text;
    for (const std::string& error : errors)
        text += error + "\n";
    return text;
}

// The expected counts follow from the constructor: two functions with 2 + 1 = 3 blocks, both
// closed and selected, and two generated files.
TEST(AuditProduct, AcceptsAConsistentProductAndSummarisesIt)
{
    Product product;
    ProductAudit audit = product.audit();
    EXPECT_TRUE(audit.ok) << joined(audit.errors);
    EXPECT_TRUE(audit.errors.empty());
    EXPECT_EQ(audit.summary.at("format"), AUDIT_FORMAT);
    EXPECT_EQ(audit.summary.at("product"), "test_title");
    EXPECT_EQ(audit.summary.at("code_sha256"), vornak::sha256_file(product.dir / "code.bin"));
    EXPECT_EQ(audit.summary.at("program_sha256"), vornak::sha256_file(product.dir / "program.json"));
    EXPECT_EQ(audit.summary.at("functions"), 2);
    EXPECT_EQ(audit.summary.at("blocks"), 3);
    EXPECT_EQ(audit.summary.at("closed_functions"), 2);
    EXPECT_EQ(audit.summary.at("selected_functions"), 2);
    EXPECT_EQ(audit.summary.at("external_functions"), 0);
    EXPECT_EQ(audit.summary.at("generated_files_verified"), 2);
}

TEST(AuditProduct, ReportsEachInconsistency)
{
    struct Case {
        const char* name;
        std::function<void(Product&)> change;
        // A fragment of the message. Those that end in a colon or a space stop where a digest or a
        // parser's own wording would follow.
        const char* expected;
    } cases[] = {
        {"code digest", [](Product& p) { write_file(p.dir / "code.bin", std::string(0x3000, 'x')); },
         "code.bin does not match the product manifest: expected 12288 bytes with SHA-256 "},
        {"exheader digest",
         [](Product& p) {
             std::string header = vornak::read_file_bytes(p.dir / "exheader.bin");
             // This byte lies outside the words at 0x10 and 0x14, so the entry point and text size
             // stay as they were and only the digest changes.
             header[0x100] = 1;
             write_file(p.dir / "exheader.bin", header);
         },
         "ExHeader does not match the product manifest"},
        {"exheader entry point", [](Product& p) { p.edit("manifest.json", [](json& m) { m["entrypoint"] = 0x00100010; }); },
         "ExHeader entry point 0x00100000 differs from the product manifest's 0x00100010"},
        {"callee outside the selection",
         [](Product& p) {
             // Drops leaf while main still calls it.
             p.write_selection({0x00100000});
             p.keep_manifest_selection();
         },
         "call from 0x00100000 to 0x00100010 leaves the selection"},
        {"selected function missing from the program",
         [](Product& p) {
             // 0x00100020 lies beyond leaf, whose only block ends at 0x00100018, so no function of
             // the program starts there.
             p.write_selection({0x00100000, 0x00100010, 0x00100020});
             p.keep_manifest_selection();
         },
         "selected function 0x00100020 is not in the program"},
        {"required function not selected",
         [](Product& p) {
             // Leaf calls nothing, so this selection is closed under calls and lacks only the
             // required main.
             p.write_selection({0x00100010});
             p.keep_manifest_selection();
         },
         "required function 0x00100000 is not selected"},
        {"selection changed behind the manifest", [](Product& p) { p.write_selection({0x00100010, 0x00100000, 0x00100010}); },
         "whole-AOT selection differs from the product manifest"},
        {"open function selected",
         [](Product& p) { p.edit("program.json", [](json& g) { g["functions"][1]["closed_static_cfg"] = false; }); },
         "selected function 0x00100010 has no closed structural CFG"},
        {"program of other code", [](Product& p) { p.edit("program.json", [](json& g) { g["code_sha256"] = "00"; }); },
         "structural AOT program was built from another code.bin"},
        {"program base", [](Product& p) { p.edit("program.json", [](json& g) { g["base"] = 0; }); },
         "structural AOT program base differs from the product's 0x00100000"},
        {"empty block", [](Product& p) { p.edit("program.json", [](json& g) { g["blocks"][2]["end_pc"] = 0x00100010; }); },
         "invalid block interval at 0x00100010"},
        {"block past the text segment",
         [](Product& p) {
             // The text ends at 0x00101000, so this block starts in its last word and ends four
             // bytes too far. The unused id 9 keeps it from clashing with blocks 0 to 2.
             p.edit("program.json", [](json& g) { g["blocks"].push_back(Product::block(9, 0x00100FFC, 0x00101004)); });
         },
         "block at 0x00100FFC runs past the text segment"},
        {"missing block",
         [](Product& p) { p.edit("program.json", [](json& g) { g["functions"][1]["blocks"] = json::array({2, 7}); }); },
         "function 0x00100010 references a missing block"},
        {"required function missing",
         [](Product& p) { p.edit("program.json", [](json& g) { g["functions"].erase(0); }); },
         "required function 0x00100000 is missing from the program"},
        {"program format", [](Product& p) { p.edit("program.json", [](json& g) { g["format"] = "other"; }); },
         "unsupported structural AOT program"},
        {"program not JSON", [](Product& p) { write_file(p.dir / "program.json", "{"); },
         "structural AOT program is unreadable: "},
        {"manifest missing", [](Product& p) { fs::remove(p.dir / "manifest.json"); }, "product manifest is unreadable: "},
        {"manifest malformed", [](Product& p) { p.edit("manifest.json", [](json& m) { m["base"] = true; }); },
         "whole-AOT product manifest is malformed"},
        {"generated file changed", [](Product& p) { write_file(p.dir / "generated/shard_000.cpp", "// edited\n"); },
         "generated whole-AOT file changed: shard_000.cpp"},
        {"generated file missing", [](Product& p) { fs::remove(p.dir / "generated/kelvo_whole_aot_generated.h"); },
         "generated whole-AOT file is missing: kelvo_whole_aot_generated.h"},
        {"generated from another program",
         [](Product& p) {
             // 64 characters, the length of a SHA-256 digest in hex, so the value is well formed
             // but belongs to no program here.
             p.edit("generated/whole_aot_cpp_manifest.json", [](json& g) { g["program_sha256"] = std::string(64, 'a'); });
         },
         "generated whole-AOT sources were made from another program"},
        {"generated name escapes",
         [](Product& p) {
             // The name leads to a file that does exist outside the generated directory, so the
             // error has to come from the name and not from a missing file.
             p.edit("generated/whole_aot_cpp_manifest.json", [](json& g) { g["files"]["../program.json"] = "00"; });
         },
         "generated whole-AOT file name is invalid: unsafe relative path: '../program.json'"},
    };
    for (const Case& c : cases) {
        Product product;
        c.change(product);
        ProductAudit audit = product.audit();
        EXPECT_FALSE(audit.ok) << c.name;
        EXPECT_NE(joined(audit.errors).find(c.expected), std::string::npos) << c.name << ":\n" << joined(audit.errors);
        // Holds for every case, even those where a manifest or program cannot be read: callers get
        // an object to look into despite the failure.
        EXPECT_TRUE(audit.summary.is_object()) << c.name;
    }
}

TEST(AuditProduct, GeneratedFilesAreOnlyHashedWhenAsked)
{
    Product product;
    write_file(product.dir / "generated/shard_000.cpp", "// edited\n");
    ProductAudit audit = product.audit(false);
    EXPECT_TRUE(audit.ok) << joined(audit.errors);
    // Null tells "not checked" apart from a count of zero verified files.
    EXPECT_TRUE(audit.summary.at("generated_files_verified").is_null());
    // The same directory fails once hashing is on, which shows that the edit above was a real
    // difference and was merely not looked at.
    EXPECT_FALSE(product.audit(true).ok);
}

}  // namespace
}  // namespace kelvo::audit_whole_aot_product
