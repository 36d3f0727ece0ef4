/*
 * Exercises build_manifest and check_process_manifest on title files written into temporary
 * directories. The builder tests write an ExHeader, a code file and a RomFS image, build the JSON
 * manifest from the three paths, and compare it with values worked out from the same
 * ExHeaderFields or with literals. The refusal tests spoil one input at a time and compare the
 * full error message, so they also settle which check reports first. The fixture at the end feeds
 * a good manifest, a recipe and the digests of its files to the later check, whose tests then
 * alter copies of the manifest and recipe.
 */
#include "content/process_manifest.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <initializer_list>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "support/failure_message.h"
#include "support/temporary_directory.h"
#include "support/title_files.h"

namespace vornak::content {
namespace {

namespace fs = std::filesystem;
using testing::message_of;
using testing::ExHeaderFields;
using testing::TemporaryDirectory;
using testing::TitleFiles;
using testing::write_file;

// Returns a copy of the first entry with the given name, or JSON null when there is none. Entries
// are indexed through a const reference, which does not add missing keys, so the list must hold
// objects that have a name.
json value_at(const json& list, const char* name) {
    for (const json& entry : list) {
        if (entry["name"] == name) {
            return entry;
        }
    }
    return nullptr;
}

// The initial value stored at an offset of a system region.
json initial_value_at(const json& region, std::uint64_t offset) {
    // The whole record comes back rather than its number, so callers still pick out "value"; an
    // offset that is not stored gives null, which then fails the comparison with the expected
    // number.
    for (const json& value : region["initial_values"]) {
        if (value["offset"] == offset) {
            return value;
        }
    }
    return nullptr;
}

// Expected values are computed here from the same fields object that wrote the files, so changing
// a default in ExHeaderFields moves both sides together. Literals are used for what does not come
// from those fields.
TEST(BuildManifest, DerivesTheLayoutFromTheExHeader) {
    TemporaryDirectory directory;
    const ExHeaderFields fields;
    const TitleFiles files = testing::write_title_files(directory.path(), fields);
    const json manifest = build_manifest(files.exheader, files.code, files.romfs);

    EXPECT_EQ(manifest["format"], "kelvo_native_process_manifest_v1");
    const json& source = manifest["source"];
    EXPECT_EQ(source["exheader_path"], files.exheader.string());
    EXPECT_EQ(source["code_bin_sha256"], sha256_file(files.code));
    EXPECT_EQ(source["exheader_sha256"], sha256_file(files.exheader));
    EXPECT_EQ(source["code_bin_size"], fs::file_size(files.code));
    EXPECT_EQ(source["romfs_image_file_size"], fs::file_size(files.romfs));
    // The RomFS image written by default is already a service view, so the window starts at 0 and
    // spans the whole file. The form with a superblock in front has its own test below.
    EXPECT_EQ(source["romfs_service_offset"], 0);
    EXPECT_EQ(source["romfs_service_size"], fs::file_size(files.romfs));

    const json& process = manifest["process"];
    EXPECT_EQ(process["name"], fields.name);
    EXPECT_EQ(process["entrypoint"], fields.text_address);
    EXPECT_EQ(process["bss_declared_size"], fields.bss_size);
    // Rounds up to whole 0x1000-byte pages: a declared size of 0x1001 would give 0x2000, while
    // 0x2000 stays 0x2000 and 0 stays 0. The manifest keeps the declared and the rounded size
    // apart.
    const std::uint64_t bss_mapped = (fields.bss_size + 0xFFF) / 0x1000 * 0x1000;
    EXPECT_EQ(process["bss_mapped_size"], bss_mapped);

    // The ull suffix makes the products 64 bits wide, like the sums built from them below.
    const std::uint64_t text = fields.text_pages * 0x1000ull;
    const std::uint64_t ro = fields.ro_pages * 0x1000ull;
    const std::uint64_t data = fields.data_pages * 0x1000ull;
    // File offsets are running totals of the page sizes, because the code file holds the three
    // segments back to back. BSS takes no file bytes: with one data page and 0x2000 of BSS the
    // last segment maps 0x3000 but reads only 0x1000 from the file.
    const json expected_segments = json::array({
        {{"name", "text"}, {"address", fields.text_address}, {"mapped_size", text},
         {"declared_code_size", fields.text_code_size}, {"file_offset", 0}, {"file_size", text},
         {"writable", false}, {"executable", true}},
        {{"name", "rodata"}, {"address", fields.ro_address}, {"mapped_size", ro},
         {"declared_code_size", fields.ro_code_size}, {"file_offset", text}, {"file_size", ro},
         {"writable", false}, {"executable", false}},
        {{"name", "data_bss"}, {"address", fields.data_address}, {"mapped_size", data + bss_mapped},
         {"declared_code_size", fields.data_code_size}, {"file_offset", text + ro}, {"file_size", data},
         {"writable", true}, {"executable", false}},
    });
    EXPECT_EQ(process["segments"], expected_segments);

    // Names are gathered in manifest order, so a reordering fails as well as a missing region.
    // Tests further down reach VRAM as system_regions[0] and depend on that order.
    std::vector<std::string> region_names;
    for (const json& region : process["system_regions"]) {
        region_names.push_back(region["name"]);
    }
    EXPECT_EQ(region_names,
              (std::vector<std::string>{"ctr_vram", "ctr_dsp_ram", "ctr_config_memory", "ctr_shared_page"}));
    const json vram = value_at(process["system_regions"], "ctr_vram");
    EXPECT_EQ(vram["address"], 0x1F000000);
    EXPECT_EQ(vram["mapped_size"], 0x600000);
    EXPECT_TRUE(vram["initial_values"].empty());
    // (offset, width, value) in the order the runtime stores them; memory
    // mode 0 gives 64, 44 and 20 MiB.
    const auto values = [](std::initializer_list<std::array<std::uint64_t, 3>> triples) {
        // Starting from an array rather than a default null value makes an empty list of triples
        // compare as [] and not as null.
        json list = json::array();
        for (const auto& [offset, size, value] : triples) {
            list.push_back({{"offset", offset}, {"size", size}, {"value", value}});
        }
        return list;
    };
    // JSON arrays compare element by element, so a missing, extra or moved store fails here, not
    // just a wrong value.
    const json config = value_at(process["system_regions"], "ctr_config_memory");
    EXPECT_EQ(config["initial_values"],
              values({{0x01, 1, 58}, {0x03, 1, 2}, {0x08, 8, 0x0004013000008002ULL}, {0x10, 4, 2}, {0x14, 1, 1},
                      {0x16, 1, 1}, {0x18, 4, 0xF450}, {0x30, 4, 0}, {0x40, 4, 0x4000000}, {0x44, 4, 0x2C00000},
                      {0x48, 4, 0x1400000}, {0x62, 1, 58}, {0x63, 1, 2}, {0x64, 4, 2}, {0x68, 4, 0xF450}}));
    EXPECT_EQ(value_at(process["system_regions"], "ctr_shared_page")["initial_values"],
              values({{0x04, 1, 1}, {0x66, 1, 3}, {0x67, 1, 2}, {0x85, 1, 23}, {0x86, 1, 1}}));
    for (const char* name : {"ctr_config_memory", "ctr_shared_page"}) {
        const json region = value_at(process["system_regions"], name);
        EXPECT_EQ(region["mapped_size"], 0x1000) << name;
        EXPECT_EQ(region["writable"], false) << name;
        EXPECT_EQ(region["executable"], false) << name;
    }
    // The two pages are neighbours: 0x1FF80000 + 0x1000 is 0x1FF81000, and the page after that
    // starts at 0x1FF82000, the thread pointer expected below.
    EXPECT_EQ(value_at(process["system_regions"], "ctr_config_memory")["address"], 0x1FF80000);
    EXPECT_EQ(value_at(process["system_regions"], "ctr_shared_page")["address"], 0x1FF81000);

    // Memory already in use at start: the segments with BSS in its rounded size, plus the stack.
    // With the default fields the image part is 0x2000 + 0x1000 + 0x1000 + 0x2000 = 0x6000.
    // Neither heap is counted.
    const std::uint64_t commit = text + ro + data + bss_mapped + fields.stack_size;
    // Limits and starting values are parallel lists of ten. Slot 1 is memory in bytes, so its
    // limit equals the linear heap size and its starting value is the commit computed above.
    EXPECT_EQ(process["resource_limit"]["limit_values"], json::array({24, 0x4000000, 32, 32, 32, 8, 8, 16, 2, 0}));
    EXPECT_EQ(process["resource_limit"]["initial_values"], json::array({0, commit, 1, 0, 0, 0, 0, 0, 0, 0}));
    // The parentheses around the json value are needed because the preprocessor does not treat
    // braces as grouping and would split the macro argument at the commas inside them.
    EXPECT_EQ(process["linear_heap"], (json{{"base_address", 0x14000000}, {"size", 0x4000000}}));
    EXPECT_EQ(process["heap"], (json{{"base_address", 0x08000000}, {"size", 0x08000000}}));

    const json& thread = manifest["primary_thread"];
    // The stack ends at 0x10000000 and its base moves down with its size; a stack of 0x8000 bytes
    // would start at 0x0FFF8000.
    EXPECT_EQ(thread["stack_base_address"], 0x10000000 - fields.stack_size);
    EXPECT_EQ(thread["stack_size"], fields.stack_size);
    EXPECT_EQ(thread["priority"], fields.priority);
    EXPECT_EQ(thread["thread_pointer"], 0x1FF82000);
    EXPECT_EQ(thread["initial_fpscr"], 0x03C00010);
}

// Two titles that differ in name and stack size must carry an identical authority text, so nothing
// specific to a title may be worked into it.
TEST(BuildManifest, LayoutAuthorityIsTheSameFixedTextForEveryTitle) {
    TemporaryDirectory directory;
    ExHeaderFields other;
    other.name = "other";
    other.stack_size = 0x8000;
    const TitleFiles first = testing::write_title_files(directory / "a");
    const TitleFiles second = testing::write_title_files(directory / "b", other);
    const json a = build_manifest(first.exheader, first.code, first.romfs);
    const json b = build_manifest(second.exheader, second.code, second.romfs);
    // Stops the test on a wrong type, since the get<std::string>() that follows would throw on
    // anything but a string.
    ASSERT_TRUE(a["source"]["layout_authority"].is_string());
    EXPECT_FALSE(a["source"]["layout_authority"].get<std::string>().empty());
    EXPECT_EQ(a["source"]["layout_authority"], b["source"]["layout_authority"]);
    // Building again from unchanged files must give an equal manifest, so no value that varies
    // between runs, such as a time, may enter it.
    EXPECT_EQ(build_manifest(first.exheader, first.code, first.romfs), a);
}

TEST(BuildManifest, MemoryModeChoosesTheMemorySizes) {
    TemporaryDirectory directory;
    // Mode 1 is left out because the builder refuses it, as it does 8 and 15; the refusal test
    // covers those.
    for (std::uint8_t mode : {0, 2, 3, 4, 5, 6, 7}) {
        ExHeaderFields fields;
        // Only the low four bits count.
        fields.memory_mode = static_cast<std::uint8_t>(0xA0 | mode);
        const TitleFiles files = testing::write_title_files(directory / std::to_string(mode), fields);
        const json process = build_manifest(files.exheader, files.code, files.romfs)["process"];
        const MemoryRegionSizes& sizes = CTR_MEMORY_REGION_SIZES[mode];
        const json config = value_at(process["system_regions"], "ctr_config_memory");
        // The cast makes a failure print the mode as a number, because a std::uint8_t streams as a
        // character.
        EXPECT_EQ(process["linear_heap"]["size"], sizes.application) << int(mode);
        EXPECT_EQ(process["resource_limit"]["limit_values"][1], sizes.application) << int(mode);
        EXPECT_EQ(initial_value_at(config, 0x30)["value"], mode);
        EXPECT_EQ(initial_value_at(config, 0x40)["value"], sizes.application) << int(mode);
        EXPECT_EQ(initial_value_at(config, 0x44)["value"], sizes.system) << int(mode);
        EXPECT_EQ(initial_value_at(config, 0x48)["value"], sizes.base) << int(mode);
    }
    // The loop takes its expectations from the table itself and would not notice a changed row, so
    // one entry is also held to a literal: 0x7C00000 is 124 MiB.
    EXPECT_EQ(CTR_MEMORY_REGION_SIZES[6].application, 0x7C00000u);
}

TEST(BuildManifest, ReadsTheServiceWindowOfEitherRomFSForm) {
    TemporaryDirectory directory;
    const TitleFiles files = testing::write_title_files(directory.path());
    // Replaces the default image with one that has 0x1000 bytes in front of the service data. The
    // file is then 0x1300 bytes long, and the window is the 0x300 bytes from offset 0x1000 on.
    write_file(files.romfs, testing::ivfc_romfs_bytes(0x300));
    const json source = build_manifest(files.exheader, files.code, files.romfs)["source"];
    EXPECT_EQ(source["romfs_service_offset"], 0x1000);
    EXPECT_EQ(source["romfs_service_size"], 0x300);
    EXPECT_EQ(source["romfs_image_file_size"], 0x1300);
}

TEST(BuildManifest, RefusesInvalidLayouts) {
    // Starts from the valid defaults and applies one change, so that a case differs from an
    // accepted header only in what its lambda sets.
    const auto fields_with = [](const std::function<void(ExHeaderFields&)>& change) {
        ExHeaderFields fields;
        change(fields);
        return fields;
    };
    const std::string page_total = "0x4000";
    // Some cases change a second field to keep another check quiet. Moving ro to 0x101000 also
    // moves data to 0x102000, where ro now ends, leaving only the overlap of text and ro. Dropping
    // the data pages also clears the data code size, which would otherwise exceed them. A stack of
    // 0x20000000 bytes is larger than the 0x10000000 below its top, so its base would fall below
    // zero; it must be refused, not wrapped round.
    const struct {
        const char* name;
        ExHeaderFields fields;
        std::string message;
    } cases[] = {
        {"1023-byte ExHeader", fields_with([](auto& f) { f.size = 1023; }), "ExHeader is truncated"},
        {"text unaligned", fields_with([](auto& f) { f.text_address += 4; }), "text address is not page aligned"},
        {"ro unaligned", fields_with([](auto& f) { f.ro_address += 0x800; }), "ro address is not page aligned"},
        {"data without pages", fields_with([](auto& f) { f.data_pages = 0; f.data_code_size = 0; }),
         "data has no physical pages"},
        {"ro code beyond its pages", fields_with([](auto& f) { f.ro_code_size = 0x1001; }),
         "ro code size exceeds mapped pages"},
        {"text into ro", fields_with([](auto& f) { f.ro_address = 0x00101000; f.data_address = 0x00102000; }),
         "text and ro virtual ranges overlap"},
        {"ro into data", fields_with([](auto& f) { f.data_address = 0x00102000; }),
         "ro and data virtual ranges overlap"},
        {"no stack", fields_with([](auto& f) { f.stack_size = 0; }), "main stack size is zero or not page aligned"},
        {"stack unaligned", fields_with([](auto& f) { f.stack_size = 0x4100; }),
         "main stack size is zero or not page aligned"},
        // data 0x103000 + 0x1000 pages + 0x2000 BSS ends at 0x106000.
        {"data end on the stack base", fields_with([](auto& f) { f.stack_size = 0x10000000 - 0x106000; }),
         "process image collides with the main stack"},
        {"stack above everything", fields_with([](auto& f) { f.stack_size = 0x20000000; }),
         "process image collides with the main stack"},
        {"non-ASCII name", fields_with([](auto& f) { f.name = "d\xe9mo"; }), "ExHeader process name is not ASCII"},
        {"memory mode 1", fields_with([](auto& f) { f.memory_mode = 1; }), "unused CTR memory mode 1"},
        {"memory mode 8", fields_with([](auto& f) { f.memory_mode = 8; }), "unsupported CTR memory mode 8"},
        {"memory mode 15", fields_with([](auto& f) { f.memory_mode = 0xFF; }), "unsupported CTR memory mode 15"},
    };
    TemporaryDirectory directory;
    for (const auto& c : cases) {
        // The files are written with default fields and only the ExHeader is replaced, so code and
        // RomFS stay well formed. A header without data pages no longer matches the 0x4000-byte
        // code file, yet the header message is expected: the header checks come before the code
        // size check. Case names become directory names and must suit a path.
        const TitleFiles files = testing::write_title_files(directory / c.name, ExHeaderFields{});
        write_file(files.exheader, testing::exheader_bytes(c.fields));
        EXPECT_EQ(message_of<ValueError>([&] { build_manifest(files.exheader, files.code, files.romfs); }), c.message)
            << c.name;
    }
}

// The accepted side of limits whose refused side is tested above: 1024 bytes against 1023, and a
// ro code size of 0x1000 against 0x1001. The stack case puts the base at 0x107000, one page above
// the image end at 0x106000; a base of exactly 0x106000 is refused.
TEST(BuildManifest, AcceptsTheBoundariesOfEachCheck) {
    const std::pair<const char*, std::function<void(ExHeaderFields&)>> cases[] = {
        {"1024-byte ExHeader", [](auto& f) { f.size = 1024; }},
        {"touching text and ro", [](auto&) {}},
        {"data end one page below the stack", [](auto& f) { f.stack_size = 0x10000000 - 0x107000; }},
        {"code size fills its pages", [](auto& f) { f.ro_code_size = 0x1000; }},
        {"eight-character name", [](auto& f) { f.name = "ABCDEFGH"; }},
    };
    TemporaryDirectory directory;
    for (const auto& [name, change] : cases) {
        ExHeaderFields fields;
        change(fields);
        // Unlike in the refusal test, the case's own fields write the whole set of files, so the
        // code file fits the header.
        const TitleFiles files = testing::write_title_files(directory / name, fields);
        EXPECT_NO_THROW(build_manifest(files.exheader, files.code, files.romfs)) << name;
    }
}

TEST(BuildManifest, RefusesCodeAndRomFSThatDoNotFit) {
    TemporaryDirectory directory;
    const TitleFiles files = testing::write_title_files(directory.path());
    // The default code is 0x4000 bytes. Dropping its first page leaves 0x3000 and appending one
    // character gives 0x4001, so both directions of a size mismatch are tried.
    const std::string code = testing::code_bytes(ExHeaderFields{});
    // The romfs action edits the image on disk; an empty lambda leaves the good one for the cases
    // about code. In the IVFC cases the superblock takes 0x1000 bytes: nothing after it, three
    // bytes after it, and four bytes of a wrong header are three separate refusals. The two-byte
    // image is built with an explicit length because its zero byte would otherwise end the string
    // early.
    const struct {
        const char* name;
        std::string code;
        std::function<void()> romfs;
        std::string message;
    } cases[] = {
        {"code one page short", code.substr(0x1000), [] {},
         "decompressed code size 0x3000 does not match ExHeader page total 0x4000"},
        {"code one byte long", code + "x", [] {},
         "decompressed code size 0x4001 does not match ExHeader page total 0x4000"},
        {"RomFS missing", code, [&] { fs::remove(files.romfs); }, "RomFS image does not exist: " + files.romfs.string()},
        {"RomFS a directory", code, [&] { fs::remove(files.romfs); fs::create_directory(files.romfs); },
         "RomFS image does not exist: " + files.romfs.string()},
        {"RomFS empty", code, [&] { write_file(files.romfs, ""); }, "RomFS image is empty"},
        {"IVFC of exactly its superblock", code, [&] { write_file(files.romfs, testing::ivfc_romfs_bytes(0)); },
         "raw NCCH RomFS is smaller than its IVFC superblock"},
        {"IVFC with a short Level 3", code, [&] { write_file(files.romfs, testing::ivfc_romfs_bytes(3)); },
         "raw NCCH RomFS has no Level-3 header after its IVFC superblock"},
        {"IVFC with another header", code,
         [&] { write_file(files.romfs, std::string("IVFC") + std::string(0x1000, '\x01')); },
         "raw NCCH RomFS has no Level-3 header after its IVFC superblock"},
        {"neither form", code, [&] { write_file(files.romfs, "NCCH...."); },
         "RomFS image is neither raw NCCH IVFC nor a Level-3 service view"},
        {"shorter than a word", code, [&] { write_file(files.romfs, std::string("\x28\0", 2)); },
         "RomFS image is neither raw NCCH IVFC nor a Level-3 service view"},
    };
    for (const auto& c : cases) {
        // An earlier case may have deleted the image or put a directory in its place. remove_all
        // copes with both, and the path must be free before a good image is written there again.
        fs::remove_all(files.romfs);
        write_file(files.romfs, testing::level3_romfs_bytes());
        write_file(files.code, c.code);
        // Runs after the good files are back, since it removes or overwrites what was just
        // written.
        c.romfs();
        EXPECT_EQ(message_of<ValueError>([&] { build_manifest(files.exheader, files.code, files.romfs); }), c.message)
            << c.name;
    }
    // A missing ExHeader or code file is a file failure, passed on as such.
    EXPECT_THROW(build_manifest(directory / "absent", files.code, files.romfs), std::system_error);
}

// Gives a test a manifest, a recipe and verified inputs that agree with one another. GoogleTest
// makes a new fixture object for every test, so changes made in one do not reach the next.
class PreparationCheck : public ::testing::Test {
protected:
    void SetUp() override {
        files = testing::write_title_files(directory.path());
        manifest = build_manifest(files.exheader, files.code, files.romfs);
        recipe = testing::recipe_for("demo-1.0", files);
        // The same default text address is what the builder recorded as the entry point, so the
        // unmodified recipe and manifest match.
        recipe["process"] = {{"entrypoint", ExHeaderFields{}.text_address}};
        // Size and digest are taken from the files on disk, the same files the manifest was built
        // from, which is why its recorded digests agree.
        const auto input = [](const char* kind, const fs::path& path) {
            return VerifiedInput{kind, path, fs::file_size(path), sha256_file(path)};
        };
        // The order is fixed: code, ExHeader, RomFS, then a fourth slot left without an input.
        inputs = {input("code", files.code), input("exheader", files.exheader), input("romfs", files.romfs),
                  std::nullopt};
    }

    TemporaryDirectory directory;
    TitleFiles files;
    json manifest;
    json recipe;
    VerifiedSources inputs;
};

TEST_F(PreparationCheck, GivesTheLinearHeapAndVramRegions) {
    const std::vector<PhysicalMemoryRegion> regions = check_process_manifest(manifest, recipe, inputs);
    // The elements are indexed right after this, so a wrong count has to end the test here.
    ASSERT_EQ(regions.size(), 2u);
    // The fields are physical base, guest base and size, with the linear heap ahead of VRAM. The
    // guest addresses and sizes come from the manifest.
    EXPECT_EQ(regions[0], (PhysicalMemoryRegion{0x20000000, 0x14000000, 0x4000000}));
    EXPECT_EQ(regions[1], (PhysicalMemoryRegion{0x18000000, 0x1F000000, 0x600000}));
    // Comparing the dumped text fixes the key order and the decimal form: 0x20000000 is 536870912,
    // 0x14000000 is 335544320 and 0x4000000 is 67108864.
    EXPECT_EQ(regions[0].to_json().dump(), R"({"physical_base":536870912,"guest_base":335544320,"bytes":67108864})");

    // Upper-case digests in the manifest still describe the verified inputs,
    // and the first of two VRAM regions counts.
    json changed = manifest;
    std::string digest = changed["source"]["code_bin_sha256"];
    std::transform(digest.begin(), digest.end(), digest.begin(), [](char c) { return std::toupper(c); });
    changed["source"]["code_bin_sha256"] = digest;
    // Copied while VRAM is still at index 0. Appended with another address, it comes after the
    // original, so a result of 0x1E000000 would mean the later region had won.
    json second_vram = changed["process"]["system_regions"][0];
    second_vram["address"] = 0x1E000000;
    changed["process"]["system_regions"].push_back(second_vram);
    // An entry that is not an object has to be skipped and not treated as an error. Inserting it
    // moves the real VRAM region to index 1.
    changed["process"]["system_regions"].insert(changed["process"]["system_regions"].begin(), json("not a region"));
    EXPECT_EQ(check_process_manifest(changed, recipe, inputs)[1].guest_base, 0x1F000000u);

    // A recipe without a process object does not check the entry point.
    json plain = recipe;
    plain.erase("process");
    // An entry point of 4 differs from the recipe's and would be refused if the recipe still had
    // its process object.
    changed["process"]["entrypoint"] = 4;
    EXPECT_NO_THROW(check_process_manifest(changed, plain, inputs));
}

// Altered manifests and recipes must fail with exactly the listed message. A missing VRAM size is
// reported like one of the wrong type, as not an integer. Values that are integers but unusable,
// namely a size of 0, an address of 0x100000000 (one more than 32 bits can hold) and a base of -1,
// share the message about an invalid region.
TEST_F(PreparationCheck, RefusesManifestsThatDoNotDescribeTheInputs) {
    const struct {
        const char* name;
        std::function<void(json& manifest, json& recipe)> change;
        const char* message;
    } cases[] = {
        {"not an object", [](json& m, json&) { m = json::array(); }, "process manifest builder did not return an object"},
        {"other format", [](json& m, json&) { m["format"] = "kelvo_native_process_manifest_v2"; },
         "process manifest builder returned an unsupported format"},
        {"no source", [](json& m, json&) { m.erase("source"); },
         "process manifest is missing source or process metadata"},
        {"process a list", [](json& m, json&) { m["process"] = json::array(); },
         "process manifest is missing source or process metadata"},
        {"both digests wrong", [](json& m, json&) {
             // With both digests wrong the message names the ExHeader, which means it is compared
             // before the code.
             m["source"]["code_bin_sha256"] = std::string(64, '0');
             m["source"]["exheader_sha256"] = std::string(64, '0');
         },
         "process manifest exheader_sha256 does not match verified input"},
        {"code digest wrong", [](json& m, json&) { m["source"]["code_bin_sha256"] = std::string(64, '0'); },
         "process manifest code_bin_sha256 does not match verified input"},
        {"recipe entry point as text", [](json&, json& r) { r["process"]["entrypoint"] = "0x100000"; },
         "recipe process entrypoint is not an integer"},
        {"boolean entry point", [](json& m, json& r) {
             // If true were taken as the integer 1, the two entry points would be equal and the
             // manifest would pass. The expected message shows that the type is checked first.
             r["process"]["entrypoint"] = 1;
             m["process"]["entrypoint"] = true;
         },
         "process manifest entrypoint is not an integer"},
        {"other entry point", [](json&, json& r) { r["process"]["entrypoint"] = 0x100004; },
         "process manifest entrypoint does not match recipe"},
        {"no linear heap", [](json& m, json&) { m["process"].erase("linear_heap"); },
         "process manifest has no physical-memory layout"},
        {"regions not a list", [](json& m, json&) { m["process"]["system_regions"] = json::object(); },
         "process manifest has no physical-memory layout"},
        {"heap base a float", [](json& m, json&) { m["process"]["linear_heap"]["base_address"] = 1.5; },
         "linear heap base address is not an integer"},
        {"heap size boolean", [](json& m, json&) { m["process"]["linear_heap"]["size"] = true; },
         "linear heap size is not an integer"},
        {"no VRAM", [](json& m, json&) { m["process"]["system_regions"].erase(0); },
         "process manifest has no CTR VRAM region"},
        {"VRAM address text", [](json& m, json&) { m["process"]["system_regions"][0]["address"] = "0x1F000000"; },
         "CTR VRAM address is not an integer"},
        {"VRAM size missing", [](json& m, json&) { m["process"]["system_regions"][0].erase("mapped_size"); },
         "CTR VRAM mapped size is not an integer"},
        {"empty heap", [](json& m, json&) { m["process"]["linear_heap"]["size"] = 0; },
         "process manifest physical-memory region is invalid"},
        {"VRAM beyond 32 bits", [](json& m, json&) { m["process"]["system_regions"][0]["address"] = 0x100000000; },
         "process manifest physical-memory region is invalid"},
        {"negative heap base", [](json& m, json&) { m["process"]["linear_heap"]["base_address"] = -1; },
         "process manifest physical-memory region is invalid"},
    };
    for (const auto& c : cases) {
        // Fresh copies for each case keep one alteration from leaking into the next; the verified
        // inputs are shared because no case changes them.
        json changed_manifest = manifest;
        json changed_recipe = recipe;
        c.change(changed_manifest, changed_recipe);
        EXPECT_EQ(message_of<VornakError>([&] { check_process_manifest(changed_manifest, changed_recipe, inputs); }),
                  c.message)
            << c.name;
    }
}

}  // namespace
}  // namespace vornak::content
