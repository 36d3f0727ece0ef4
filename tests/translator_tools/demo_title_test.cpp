// The demo title as the build makes it: its image and ExHeader agree with
// each other and with the linker's view of the ELF, the build is
// reproducible, and the code runs on an emulated ARM11 to the same result as
// the same C compiled for the build machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>

#include "audit_whole_aot_product.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/json.h"
#include "generate_aot.h"
#include "support/demo_structural_program.h"
#include "support/demo_title_runs.h"
#include "support/process_runner.h"
#include "support/temporary_directory.h"
#if __has_include("whole_aot_program.h")
#include "whole_aot_program.h"
// Lets the structural program test compile to a skip in builds that do not have the header.
#define KELVO_HAS_STRUCTURAL_BUILDER 1
#endif

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using vornak::json;
using vornak::testing::DemoInputs;
using vornak::testing::DemoRun;
using vornak::testing::run_demo_on_host;
using vornak::testing::run_demo_under_unicorn;
using vornak::testing::run_process;
using vornak::testing::TemporaryDirectory;

// Both directories come from the build as macros: this one holds the title as built, the next the
// data staged for the package. The tests only read them and put their own output into temporary
// directories.
const fs::path OUTPUT_DIR = KELVO_DEMO_OUTPUT_DIR;
const fs::path PACKAGE_RUNTIME_DIR = KELVO_PACKAGE_RUNTIME_DIR;

// Reads a little-endian word from its highest byte down: 00 00 10 00 gives 0, 0x10, 0x1000 and
// then 0x00100000. The cast to an unsigned byte stops values from 0x80 up from being sign-extended
// over the bits already gathered. The caller must make sure that at + 3 lies inside the string.
std::uint32_t word_at(const std::string& bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
    return value;
}

json description() { return vornak::load_json_object(OUTPUT_DIR / "demo_title.json"); }

// Takes demo_title.json as the common reference and compares the ExHeader, the image size and the
// product manifest with it or with each other.
TEST(DemoTitle, ImageExHeaderAndManifestDescribeTheSameSegments)
{
    const json demo = description();
    const std::string code = vornak::read_file_bytes(OUTPUT_DIR / "code.bin");
    const std::string exheader = vornak::read_file_bytes(OUTPUT_DIR / "exheader.bin");
    // Fatal on failure, because the reads and substrings below reach up to offset 0x800.
    ASSERT_EQ(exheader.size(), 0x800u);

    std::uint64_t total_pages = 0;
    // Each segment has three words from its offset on: address, pages and size. The records are
    // 0x10 apart, and the fourth word of the text and data records, at 0x1C and 0x3C, holds the
    // stack and bss sizes checked after the loop.
    const std::pair<const char*, std::size_t> segments[] = {{"text", 0x10}, {"rodata", 0x20}, {"data", 0x30}};
    for (const auto& [name, at] : segments) {
        const json& segment = demo.at("segments").at(name);
        EXPECT_EQ(segment.at("address").get<std::uint32_t>() % 0x1000, 0u) << name;
        EXPECT_EQ(word_at(exheader, at), segment.at("address").get<std::uint32_t>()) << name;
        EXPECT_EQ(word_at(exheader, at + 4), segment.at("pages").get<std::uint32_t>()) << name;
        EXPECT_EQ(word_at(exheader, at + 8), segment.at("size").get<std::uint32_t>()) << name;
        EXPECT_GE(segment.at("pages").get<std::uint32_t>(), 1u) << name;
        total_pages += segment.at("pages").get<std::uint32_t>();
    }
    // The image holds whole pages per segment, not the exact sizes, so three segments of one page
    // each would make 0x3000 bytes.
    EXPECT_EQ(code.size(), total_pages * 0x1000);
    EXPECT_EQ(word_at(exheader, 0x10), 0x00100000u);
    EXPECT_EQ(demo.at("entrypoint"), 0x00100000);
    EXPECT_EQ(word_at(exheader, 0x1C), demo.at("stack_size").get<std::uint32_t>());
    EXPECT_EQ(word_at(exheader, 0x3C), demo.at("bss_size").get<std::uint32_t>());
    // A nonzero size keeps the comparison above from passing merely because both fields were left
    // at zero.
    EXPECT_GT(demo.at("bss_size").get<std::uint32_t>(), 0u);
    EXPECT_EQ(exheader.substr(0x200, 0x200), exheader.substr(0x600, 0x200)) << "access descriptor copy";

    // The product manifest and the staged package data describe these files.
    const json manifest = vornak::load_json_object(PACKAGE_RUNTIME_DIR / "whole_aot_product_manifest.json");
    // The digest is taken from the bytes already examined above, which ties the manifest to
    // exactly that image.
    EXPECT_EQ(manifest.at("code").at("sha256"), vornak::sha256_bytes(code));
    EXPECT_EQ(manifest.at("code").at("bytes"), code.size());
    EXPECT_EQ(manifest.at("exheader").at("sha256"), vornak::sha256_bytes(exheader));
    EXPECT_EQ(manifest.at("entrypoint"), 0x00100000);
    EXPECT_EQ(manifest.at("selection_sha256"), vornak::sha256_file(PACKAGE_RUNTIME_DIR / "whole_aot_functions.json"));
    for (const char* name : {"upstream/analysis/codebin_function_inventory.csv",
                             "upstream/analysis/codebin_callable_boundary_residue_audit_166.csv",
                             "whole_aot_functions.json", "whole_aot_product_manifest.json"}) {
        // filename() drops the staged subdirectories, so
        // upstream/analysis/codebin_function_inventory.csv is compared with the file of that name
        // directly in OUTPUT_DIR.
        EXPECT_EQ(vornak::read_file_bytes(PACKAGE_RUNTIME_DIR / name),
                  vornak::read_file_bytes(OUTPUT_DIR / fs::path(name).filename()))
            << name;
    }
}

struct ElfSymbol {
    std::uint32_t value = 0;
    std::uint32_t size = 0;
    std::string type;
    std::string name;
};

// The linker's own symbol table, as llvm-readelf prints it.
std::vector<ElfSymbol> linker_symbols()
{
    auto result = run_process(KELVO_LLVM_READELF, {"--symbols", "--wide",
                                                   (OUTPUT_DIR / "demo_title.elf").string()});
    // Not fatal, since an ASSERT cannot be used in a function that returns a value. After a
    // failure the parsing goes on with whatever was printed.
    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::vector<ElfSymbol> symbols;
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string number, value, size, type, bind, visibility, section, name;
        // Keeps only table rows, whose first field looks like "12:"; headings and blank lines fail
        // one of these tests. The extraction has to come first, because front and back need a
        // non-empty number. UND rows are symbols defined elsewhere and have no address in this
        // title.
        if (!(fields >> number >> value >> size >> type >> bind >> visibility >> section) || number.back() != ':' ||
            !std::isdigit(static_cast<unsigned char>(number.front())) ||
            section == "UND")
            continue;
        // Read apart from the other fields because a symbol may have no name; such a row is kept
        // with an empty one.
        fields >> name;
        // Values are read as hex without needing a prefix, while base 0 lets the size be decimal
        // or hex with 0x.
        symbols.push_back({static_cast<std::uint32_t>(std::stoul(value, nullptr, 16)),
                           static_cast<std::uint32_t>(std::stoul(size, nullptr, 0)), type, name});
    }
    return symbols;
}

// Checks the match in both directions: each function symbol is looked up in the inventory, and the
// equal counts then rule out inventory entries that have no symbol.
TEST(DemoTitle, EveryLinkerFunctionSymbolIsInTheInventoryAndSelection)
{
    const std::vector<ElfSymbol> symbols = linker_symbols();
    std::map<std::uint32_t, generate_aot::InventoryRow> inventory;
    // emplace keeps the first row of an entry address, so duplicate rows would make the map
    // smaller than the file; the comparison with rows.size() at the end would show that.
    for (auto& row : generate_aot::read_function_inventory(PACKAGE_RUNTIME_DIR / generate_aot::FUNCTION_INVENTORY_FILE))
        inventory.emplace(row.entry, row);

    std::size_t functions = 0;
    for (const ElfSymbol& symbol : symbols) {
        if (symbol.type != "FUNC")
            continue;
        ++functions;
        auto row = inventory.find(symbol.value);
        // Fatal, because row is dereferenced next.
        ASSERT_NE(row, inventory.end()) << symbol.name;
        EXPECT_EQ(row->second.name, symbol.name);
        EXPECT_EQ(row->second.end, symbol.value + symbol.size) << symbol.name;
    }
    EXPECT_GE(functions, 30u) << "the demo title should have a real call graph";
    // Two function symbols at one address would be counted twice but share one map entry, so this
    // equality also requires distinct addresses.
    EXPECT_EQ(inventory.size(), functions);

    const json selection = vornak::load_json_object(PACKAGE_RUNTIME_DIR / "whole_aot_functions.json");
    EXPECT_EQ(selection.at("format"), "kelvo_whole_aot_function_selection_v1");
    ASSERT_EQ(selection.at("functions").size(), inventory.size());
    for (const json& function : selection.at("functions"))
        EXPECT_TRUE(inventory.contains(function.at("entry").get<std::uint32_t>()));

    // The entry point is a known function: the title's inventory adds nothing.
    TemporaryDirectory dir;
    // The merged inventory goes to a temporary file, which leaves the staged one unchanged.
    auto rows = generate_aot::add_local_entry_intervals(
        PACKAGE_RUNTIME_DIR / generate_aot::FUNCTION_INVENTORY_FILE,
        PACKAGE_RUNTIME_DIR / generate_aot::SUPPLEMENTAL_ENTRIES_FILE, 0x00100000, dir / "inventory.csv");
    EXPECT_EQ(rows.size(), inventory.size());
    EXPECT_EQ(rows.front().name, "_start");
}

TEST(DemoTitle, BoundaryAuditCoversEveryDataRangeOfTheText)
{
    const std::vector<ElfSymbol> symbols = linker_symbols();
    struct Range {
        std::uint32_t start, end;
        std::string kind, owner;
    };
    std::vector<Range> ranges;
    std::istringstream lines(vornak::read_file_bytes(OUTPUT_DIR / "codebin_callable_boundary_residue_audit_166.csv"));
    std::string line;
    std::getline(lines, line);
    // The columns below are read by position, so a changed header has to stop the test before rows
    // are misread.
    ASSERT_EQ(line, "start,end,kind,owner");
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        Range range;
        std::string start, end;
        std::getline(fields, start, ',');
        std::getline(fields, end, ',');
        std::getline(fields, range.kind, ',');
        std::getline(fields, range.owner, ',');
        range.start = static_cast<std::uint32_t>(std::stoul(start, nullptr, 16));
        range.end = static_cast<std::uint32_t>(std::stoul(end, nullptr, 16));
        // Ranges are half-open, so an empty one would have start equal to end and fail here.
        EXPECT_LT(range.start, range.end) << line;
        EXPECT_EQ(range.start % 4, 0u) << line;
        ranges.push_back(range);
    }
    const json text = description().at("segments").at("text");
    const std::uint32_t text_end = text.at("address").get<std::uint32_t>() + text.at("file_size").get<std::uint32_t>();
    // Every `$d` mapping symbol of the text starts a recorded data range.
    std::size_t data_marks = 0;
    for (const ElfSymbol& symbol : symbols) {
        // Symbols at or past text_end are outside the text, and the residue file has no ranges to
        // offer for them.
        if (symbol.name != "$d" || symbol.value >= text_end)
            continue;
        ++data_marks;
        // The range must start exactly at the symbol; lying somewhere inside a range is not
        // enough, and neither is a range of another kind.
        bool covered = std::any_of(ranges.begin(), ranges.end(), [&](const Range& r) {
            return r.start == symbol.value && (r.kind == "literal_pool" || r.kind == "jump_table");
        });
        EXPECT_TRUE(covered) << std::hex << symbol.value;
    }
    // Without this, a symbol table that had lost its mapping symbols would pass the loop without
    // checking anything.
    EXPECT_GT(data_marks, 0u);
    EXPECT_TRUE(std::any_of(ranges.begin(), ranges.end(), [](const Range& r) { return r.kind == "jump_table"; }))
        << "the interpreter's switch should compile to a jump table";
    // Looks at the last row rather than the greatest end, so the file has to list the range that
    // closes the text last.
    EXPECT_EQ(ranges.back().end, text_end) << "the residue reaches the end of the text pages";
}

TEST(DemoTitle, RebuildingGivesTheSameBytes)
{
    TemporaryDirectory dir;
    // Runs the title's build script with the same tools and sources but another output directory,
    // so a path that leaked into a file would show up as a difference. The definitions stand
    // before -P because CMake only passes on to a script those given ahead of it.
    auto result = run_process(KELVO_CMAKE_COMMAND,
                              {std::string("-DCLANG=") + KELVO_DEMO_CLANG,
                               std::string("-DLLD=") + KELVO_DEMO_LLD, std::string("-DIMAGE_TOOL=") + KELVO_DEMO_IMAGE_TOOL,
                               std::string("-DSOURCE_DIR=") + KELVO_DEMO_SOURCE_DIR, "-DOUTPUT_DIR=" + dir.path().string(),
                               "-P", KELVO_DEMO_SCRIPT});
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    for (const char* name : {"demo_title.elf", "code.bin", "exheader.bin", "demo_title.json",
                             "codebin_function_inventory.csv", "codebin_callable_boundary_residue_audit_166.csv",
                             "whole_aot_functions.json", "whole_aot_product_manifest.json"}) {
        // Comparing digests keeps a failure message short where whole binaries would be printed
        // otherwise.
        EXPECT_EQ(vornak::sha256_file(dir / name), vornak::sha256_file(OUTPUT_DIR / name)) << name;
    }
}

// The preparation road of the title: entry intervals, structural program,
// product audit, each with the distribution's own data files.
TEST(DemoTitle, StructuralProgramOfTheTitlePassesTheProductAudit)
{
#ifndef KELVO_HAS_STRUCTURAL_BUILDER
    GTEST_SKIP() << "the structural builder whole_aot_program is not part of this build";
#else
    TemporaryDirectory dir;
    vornak::testing::write_demo_structural_program(OUTPUT_DIR, PACKAGE_RUNTIME_DIR, dir.path());
    // No generated manifest is named, since this road stops at the structural program and produces
    // no C++ sources.
    auto audit = audit_whole_aot_product::audit_product(
        {.product_manifest = PACKAGE_RUNTIME_DIR / "whole_aot_product_manifest.json",
         .program = dir / "aot_program.json",
         .code_path = OUTPUT_DIR / "code.bin",
         .exheader_path = OUTPUT_DIR / "exheader.bin",
         .selection_path = PACKAGE_RUNTIME_DIR / "whole_aot_functions.json"});
    std::string errors;
    for (const std::string& error : audit.errors)
        errors += error + "\n";
    EXPECT_TRUE(audit.ok) << errors;
    // Every function must be closed, not only the selected ones; the next check ties the number
    // selected to the count in demo_title.json.
    EXPECT_EQ(audit.summary.at("closed_functions"), audit.summary.at("functions"));
    EXPECT_EQ(audit.summary.at("selected_functions"), description().at("functions"));
#endif
}

// The host build supplies the expected result and output for the same inputs, so no fixed result
// has to be kept here when the demo's source changes.
TEST(DemoTitle, RunsToItsExitWithTheResultOfTheHostBuild)
{
    // Memory mode 0 (64 MiB) and mode 6 (124 MiB) of an old and a new model.
    const DemoInputs cases[] = {{0x04000000, 0, 1}, {0x07C00000, 6, 2}};
    std::vector<std::uint32_t> results;
    for (const DemoInputs& inputs : cases) {
        const DemoRun run = run_demo_under_unicorn(OUTPUT_DIR, inputs);
        // A failed run has no meaningful result, so the test stops here before comparing anything.
        ASSERT_TRUE(run.failure.empty()) << run.failure;
        ASSERT_TRUE(run.exited);

        const DemoRun host = run_demo_on_host(KELVO_DEMO_HOST, inputs);
        ASSERT_TRUE(host.failure.empty()) << host.failure;
        EXPECT_EQ(host.result, run.result);
        EXPECT_EQ(host.output, run.output);
        // Eight hex digits and the terminating null. The zero padding matters: 0x1a2b is searched
        // for as 00001a2b, and the newline after it pins the end of the number.
        char expected[9];
        std::snprintf(expected, sizeof expected, "%08x", run.result);
        EXPECT_NE(run.output.find(std::string(" result 0x") + expected + "\n"), std::string::npos) << run.output;
        results.push_back(run.result);
    }
    // Both elements exist here, because a fatal failure in the loop would have left the test.
    // Equal results would mean that the runs cannot show whether the inputs reach the program.
    EXPECT_NE(results[0], results[1]) << "the result must depend on the run-time inputs";
}

}  // namespace
}  // namespace kelvo
