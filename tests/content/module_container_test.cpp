/*
 * Checks the module container byte by byte, along with its metadata and the refusals given for bad
 * requests. The tests start from one valid request over two small image files, change a copy or
 * the request itself, and pass it to build_vlm. Two helpers decode the header and section table
 * from the raw bytes, so the layout is checked without relying on the library to read its own
 * output. The last tests run the staged command-line tool on the same inputs and compare its file
 * with the library's bytes. Some cases alter the image files on disk, so these must be written
 * again before the next case.
 */
#include "content/module_container.h"

#include <gtest/gtest.h>

#include <functional>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "support/process_runner.h"
#include "support/failure_message.h"
#include "support/temporary_directory.h"

namespace vornak::content {
namespace {

namespace fs = std::filesystem;
using testing::message_of;
using testing::read_file;
using testing::TemporaryDirectory;
using testing::write_file;

// Reads a little-endian number of up to eight bytes: byte i is shifted left by 8 * i, so the bytes
// 2C 01 give 0x012C, which is 300. Nothing checks the range; the caller must keep offset + width
// within the string.
std::uint64_t le(const std::string& bytes, std::size_t offset, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        // The step through unsigned char matters where char is signed: a byte such as 0x90 would
        // otherwise widen to a negative value and set all the higher bits of the result.
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    }
    return value;
}

// One section as the table describes it.
struct SectionEntry {
    // 1 is the metadata, 2 the native image and 3 the title AOT image, in the order they appear in
    // the table.
    std::uint32_t kind;
    // The tests expect 1 for the metadata and 3 for both images.
    std::uint32_t flags;
    // Counted from the start of the container, not from the end of the table.
    std::uint64_t offset;
    // The payload alone, without the zero bytes that may follow it.
    std::uint64_t size;
    // Hex text made from the 32 raw bytes in the table, so that it can be compared with the result
    // of sha256_bytes.
    std::string digest;
};

// The header gives the entry count at byte 20 and the table offset at byte 32. Entries are 64
// bytes apart, so with a table at 64 the third one starts at 64 + 64 * 2 = 192. Within an entry
// come kind, flags, offset, size, digest and eight zero bytes: 4 + 4 + 8 + 8 + 32 + 8 = 64.
std::vector<SectionEntry> read_table(const std::string& bytes) {
    std::vector<SectionEntry> sections;
    const std::uint64_t count = le(bytes, 20, 4);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t entry = le(bytes, 32, 8) + 64 * i;
        // Kept in a named string because hex_text is handed a pointer into it, which must stay
        // valid during the call.
        const std::string digest = bytes.substr(entry + 24, 32);
        sections.push_back({static_cast<std::uint32_t>(le(bytes, entry, 4)),
                            static_cast<std::uint32_t>(le(bytes, entry + 4, 4)), le(bytes, entry + 8, 8),
                            le(bytes, entry + 16, 8),
                            hex_text({reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size()})});
        // The fatal ASSERT macros can be used only in functions returning void, so this one
        // records a failure and lets the reading go on.
        EXPECT_EQ(le(bytes, entry + 56, 8), 0u);
    }
    return sections;
}

class ModuleContainer : public ::testing::Test {
protected:
    // Neither 100 nor 33 is a multiple of 16, so the padding between payloads shows in the
    // offsets. The resulting request is valid as it stands and has no title AOT image.
    void SetUp() override {
        write_file(native_path, std::string(100, '\x90'));
        write_file(aot_path, std::string(33, '\xcc'));
        request.native_image = native_path;
        request.recipe = "demo-1.0";
        request.target_triple = "x86_64-unknown-linux-gnu";
        request.source_identity = std::string(64, 'a');
        request.translator_identity = std::string(64, 'b');
    }

    // Must be declared before the two paths, whose initialisers use it.
    TemporaryDirectory directory;
    fs::path native_path = directory / "game.so";
    fs::path aot_path = directory / "title_aot.so";
    VlmRequest request;
};

TEST_F(ModuleContainer, LaysOutHeaderTableAndAlignedPayloads) {
    for (bool with_aot : {false, true}) {
        // Works on a copy, so the optional image is added for the second round only and the
        // fixture's request stays as SetUp left it.
        VlmRequest given = request;
        if (with_aot) {
            given.title_aot_image = aot_path;
        }
        const VlmContainer container = build_vlm(given);
        const std::string& bytes = container.bytes;
        const std::uint64_t count = with_aot ? 3 : 2;

        EXPECT_EQ(bytes.substr(0, 8), "VELMORA1");
        EXPECT_EQ(le(bytes, 8, 2), 1u);
        // This field is 1 only when a title AOT image is present.
        EXPECT_EQ(le(bytes, 10, 2), with_aot ? 1u : 0u);
        // This value and the next agree with the layout seen below: the table begins at byte 64,
        // and its entries are 64 bytes apart.
        EXPECT_EQ(le(bytes, 12, 2), 64u);
        EXPECT_EQ(le(bytes, 14, 2), 64u);
        EXPECT_EQ(le(bytes, 16, 4), 1u);
        EXPECT_EQ(le(bytes, 20, 4), count);
        // The header stores the total length, so a file cut short can be told from a whole one.
        EXPECT_EQ(le(bytes, 24, 8), bytes.size());
        EXPECT_EQ(le(bytes, 32, 8), 64u);
        // Bytes 40 to 63 are zero and fill the header up to its 64 bytes.
        EXPECT_EQ(bytes.substr(40, 24), std::string(24, '\0'));

        const std::vector<SectionEntry> sections = read_table(bytes);
        ASSERT_EQ(sections.size(), count);
        // The line break belongs to the payload: it counts in the section's size and is covered by
        // its digest.
        const std::string metadata_text = compact_json_text(container.metadata) + "\n";
        const std::uint64_t metadata_size = metadata_text.size();
        EXPECT_EQ(sections[0].kind, 1u);
        EXPECT_EQ(sections[0].flags, 1u);
        // The metadata follows the table directly. Two sections give 64 + 128 = 192 and three give
        // 64 + 192 = 256, both already multiples of 16, so no gap is needed here.
        EXPECT_EQ(sections[0].offset, 64 + 64 * count);
        EXPECT_EQ(sections[0].size, metadata_size);
        EXPECT_EQ(bytes.substr(sections[0].offset, sections[0].size), metadata_text);
        EXPECT_EQ(parse_json(bytes.substr(sections[0].offset, sections[0].size)), container.metadata);

        // Rounds the end of the metadata up to a multiple of 16: an end at 401 gives 416, while an
        // end at 416 stays at 416.
        const std::uint64_t native_offset = (sections[0].offset + metadata_size + 15) / 16 * 16;
        EXPECT_EQ(sections[1].kind, 2u);
        EXPECT_EQ(sections[1].flags, 3u);
        EXPECT_EQ(sections[1].offset, native_offset);
        EXPECT_EQ(sections[1].size, 100u);
        // The gap after the metadata is zero.
        const std::uint64_t gap_start = sections[0].offset + metadata_size;
        EXPECT_EQ(bytes.substr(gap_start, native_offset - gap_start), std::string(native_offset - gap_start, '\0'));
        if (with_aot) {
            EXPECT_EQ(sections[2].kind, 3u);
            EXPECT_EQ(sections[2].flags, 3u);
            // The native image starts on a multiple of 16 and is 100 bytes long, so this payload
            // begins 112 bytes after it, with a gap of 12.
            EXPECT_EQ(sections[2].offset, (native_offset + 100 + 15) / 16 * 16);
            EXPECT_EQ(sections[2].size, 33u);
            // The last payload is not padded; the container ends with its final byte.
            EXPECT_EQ(bytes.size(), sections[2].offset + 33);
            EXPECT_EQ(container.metadata["title_aot_image"],
                      (json{{"abi", 1}, {"bytes", 33}, {"sha256", sha256_file(aot_path)}}));
        } else {
            EXPECT_EQ(bytes.size(), native_offset + 100);
            EXPECT_FALSE(container.metadata.contains("title_aot_image"));
        }
        for (const SectionEntry& section : sections) {
            EXPECT_EQ(section.offset % 16, 0u);
            // The digest covers exactly the payload's own bytes, so the padding is not part of any
            // section's digest.
            EXPECT_EQ(section.digest, sha256_bytes(bytes.substr(section.offset, section.size))) << section.kind;
        }
    }
}

TEST_F(ModuleContainer, MetadataIsCompactSortedAndBindsTheRequest) {
    // Upper-case digits are accepted but stored in lower case, so the same identity gives the same
    // metadata in either spelling.
    request.source_identity = std::string(32, 'A') + std::string(32, 'f');
    request.translator_identity = std::string(64, 'C');
    request.recipe = "d\xc3\xa9mo";
    // Given in descending order on purpose. The metadata lists services by ascending ID, so
    // 1094928720 comes before 1398362950.
    request.required_services = {FILESYSTEM_SERVICE_V1, PICA_SERVICE_V1};
    request.physical_memory_regions = json::array({{0x18000000, 0x1F000000, 0x600000}, {0x20000000, 0x14000000, 0x4000000}});
    const VlmContainer container = build_vlm(request);
    const json& metadata = container.metadata;

    EXPECT_EQ(metadata["source_identity_sha256"], std::string(32, 'a') + std::string(32, 'f'));
    EXPECT_EQ(metadata["translator_identity_sha256"], std::string(64, 'c'));
    EXPECT_EQ(metadata["required_services"],
              json::array({{{"id", PICA_SERVICE_V1}, {"schema_version", 1}},
                           {{"id", FILESYSTEM_SERVICE_V1}, {"schema_version", 1}}}));
    // The three numbers of a region are, in order, physical base, guest base and byte count.
    EXPECT_EQ(metadata["physical_memory_regions"][0],
              (json{{"physical_base", 0x18000000}, {"guest_base", 0x1F000000}, {"bytes", 0x600000}}));
    EXPECT_EQ(metadata["native_image"], (json{{"bytes", 100}, {"sha256", sha256_file(native_path)}}));
    EXPECT_EQ(metadata["private_local_artifact"], true);
    EXPECT_EQ(metadata["redistributable"], false);
    EXPECT_EQ(metadata["query_symbol"], "VelmoraQueryModuleV1");
    EXPECT_EQ(metadata["vornak_tool_version"], "0.5.0");
    EXPECT_EQ(metadata["format"], "velmora_module_metadata_v1");
    EXPECT_EQ(metadata["runtime_abi"], 1);

    const std::vector<SectionEntry> sections = read_table(container.bytes);
    // Compact, keys sorted at every level, non-ASCII escaped, one final line break.
    EXPECT_EQ(container.bytes.substr(sections[0].offset, sections[0].size),
              R"({"format":"velmora_module_metadata_v1",)"
              R"("native_image":{"bytes":100,"sha256":"60f9736b77660948794679f6afff9c99b22eded41459ffe26243dfe8737599fb"},)"
              R"("physical_memory_regions":[{"bytes":6291456,"guest_base":520093696,"physical_base":402653184},)"
              R"({"bytes":67108864,"guest_base":335544320,"physical_base":536870912}],)"
              R"("private_local_artifact":true,"query_symbol":"VelmoraQueryModuleV1","recipe":"d\u00e9mo",)"
              R"("redistributable":false,)"
              R"("required_services":[{"id":1094928720,"schema_version":1},{"id":1398362950,"schema_version":1}],)"
              R"("runtime_abi":1,)"
              R"("source_identity_sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaffffffffffffffffffffffffffffffff",)"
              R"("target_triple":"x86_64-unknown-linux-gnu",)"
              R"("translator_identity_sha256":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",)"
              R"("vornak_tool_version":"0.5.0"})"
              "\n");
}

TEST_F(ModuleContainer, ChecksRunInOrder) {
    // Each case also carries the fault of a later check, which must not be
    // the one reported.
    const std::string missing = (directory / "missing.so").string();
    // The rows follow the order of the checks in build_vlm. A new check needs its row at the
    // matching place, and the row before it can carry the new fault as its second one.
    const struct {
        const char* name;
        std::function<void(VlmRequest&)> change;
        // A std::string and not a plain pointer, because some messages end with a path known only
        // at run time.
        std::string message;
    } cases[] = {
        {"native image missing", [&](VlmRequest& r) { r.native_image = missing; r.recipe = " "; },
         "native module image does not exist: " + missing},
        {"blank recipe", [](VlmRequest& r) { r.recipe = " \t"; r.target_triple = "i386-linux"; },
         "recipe and target triple must not be empty"},
        {"empty triple", [](VlmRequest& r) { r.target_triple = ""; }, "recipe and target triple must not be empty"},
        {"unknown triple", [](VlmRequest& r) { r.target_triple = "x86_64-linux-gnu"; r.source_identity = "x"; },
         "unsupported target triple: x86_64-linux-gnu"},
        {"63-character source", [](VlmRequest& r) { r.source_identity.pop_back(); r.translator_identity = ""; },
         "source identity must be a lowercase or uppercase SHA-256"},
        {"non-hex translator", [](VlmRequest& r) { r.translator_identity[5] = 'g'; r.runtime_abi = 2; },
         "translator identity must be a lowercase or uppercase SHA-256"},
        {"runtime ABI 2", [](VlmRequest& r) { r.runtime_abi = 2; r.required_services = {0}; },
         "unsupported runtime ABI: 2"},
        {"duplicate services",
         [](VlmRequest& r) {
             // The repeated ID is not next to its twin, so comparing neighbours in the given order
             // would miss it. The region with only two numbers is the later fault.
             r.required_services = {PICA_SERVICE_V1, AUDIO_SERVICE_V1, PICA_SERVICE_V1};
             r.physical_memory_regions = json::array({{1, 2}});
         },
         "required service IDs must be unique nonzero uint32 values"},
        {"zero service", [](VlmRequest& r) { r.required_services = {0}; },
         "required service IDs must be unique nonzero uint32 values"},
        {"negative service", [](VlmRequest& r) { r.required_services = {-5}; },
         "required service IDs must be unique nonzero uint32 values"},
        {"service beyond 32 bits", [](VlmRequest& r) { r.required_services = {0x100000000}; },
         "required service IDs must be unique nonzero uint32 values"},
        {"bad region", [](VlmRequest& r) {
             r.required_services = {PICA_SERVICE_V1};
             // A boolean does not count as an integer here, although C++ would convert true to 1.
             r.physical_memory_regions = json::array({{1, 2, true}});
         },
         "physical memory regions must contain three integers"},
        {"PICA without regions", [&](VlmRequest& r) {
             // The missing regions must be reported before the native image is found to be empty.
             // That second fault lies on disk and not in the request.
             r.required_services = {PICA_SERVICE_V1};
             write_file(native_path, "");
         },
         "PICA service requires at least one physical memory region"},
        {"empty native image", [&](VlmRequest& r) { write_file(native_path, ""); r.title_aot_image = missing; },
         "native module image is empty"},
        {"AOT image missing", [&](VlmRequest& r) { r.title_aot_image = missing; },
         "title AOT image does not exist: " + missing},
        {"AOT image empty", [&](VlmRequest& r) {
             write_file(aot_path, "");
             r.title_aot_image = aot_path;
         },
         "title AOT image is empty"},
    };
    for (const auto& c : cases) {
        // Some cases empty these files, and a new copy of the request would not undo that, so both
        // images are written again before each case.
        write_file(native_path, std::string(100, '\x90'));
        write_file(aot_path, std::string(33, '\xcc'));
        VlmRequest changed = request;
        c.change(changed);
        EXPECT_EQ(message_of<ValueError>([&] { build_vlm(changed); }), c.message) << c.name;
    }
}

TEST_F(ModuleContainer, NormalisesPhysicalMemoryRegions) {
    // 0xFFFFF000 + 0x1000 is exactly 2^32. A region may end there, since the end is the first
    // address after it, but may not go one byte further.
    const json limit = json::array({0xFFFFF000, 0x1000, 0x1000});
    // A region must have a nonzero size, fit in 32 bits in both address spaces and overlap no
    // other in either. In the crossing case the physical range 0x1000 to 0x3000 contains 0x2000
    // while the guest ranges are apart, and that is enough for a refusal. Ranges that only touch,
    // one ending at 0x2000 where the next starts, are accepted.
    const struct {
        const char* name;
        // Always a list of regions. The inner braces become an array, except in the object case,
        // where a pair beginning with a string makes nlohmann's library build an object.
        json regions;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {"ends exactly at 2^32", json::array({limit}), nullptr},
        {"physical one byte past", json::array({{0xFFFFF000, 0x1000, 0x1001}}),
         "physical memory region is outside the 32-bit address space"},
        {"guest one byte past", json::array({{0x1000, 0xFFFFF001, 0x1000}}),
         "physical memory region is outside the 32-bit address space"},
        {"zero bytes", json::array({{0, 0, 0}}), "physical memory region is outside the 32-bit address space"},
        {"negative base", json::array({{-1, 0, 1}}), "physical memory region is outside the 32-bit address space"},
        {"two numbers", json::array({{1, 2}}), "physical memory regions must contain three integers"},
        {"four numbers", json::array({{1, 2, 3, 4}}), "physical memory regions must contain three integers"},
        {"boolean", json::array({{false, 2, 3}}), "physical memory regions must contain three integers"},
        {"fraction", json::array({{1, 2.0, 3}}), "physical memory regions must contain three integers"},
        {"object", json::array({{{"physical_base", 1}}}), "physical memory regions must contain three integers"},
        {"same guest range", json::array({{0x20000000, 0x14000000, 0x1000}, {0x30000000, 0x14000000, 0x1000}}),
         "physical memory regions overlap"},
        {"physical ranges cross", json::array({{0x1000, 0, 0x2000}, {0x2000, 0x10000, 0x1000}}),
         "physical memory regions overlap"},
        {"touching ranges", json::array({{0x1000, 0x1000, 0x1000}, {0x2000, 0x2000, 0x1000}}), nullptr},
    };
    for (const auto& c : cases) {
        VlmRequest changed = request;
        // The request asks for no service at all, which shows that regions are checked whether or
        // not a service needs them.
        changed.physical_memory_regions = c.regions;
        if (c.message == nullptr) {
            EXPECT_NO_THROW(build_vlm(changed)) << c.name;
        } else {
            EXPECT_EQ(message_of<ValueError>([&] { build_vlm(changed); }), c.message) << c.name;
        }
    }

    json many = json::array();
    // The bound is inclusive, so this makes 65 regions. They lie end to end without overlapping
    // and stay far below 2^32, which leaves their number as the only fault.
    for (int i = 0; i <= 64; ++i) {
        many.push_back({i * 0x1000, i * 0x1000, 0x1000});
    }
    VlmRequest changed = request;
    changed.physical_memory_regions = many;
    EXPECT_EQ(message_of<ValueError>([&] { build_vlm(changed); }), "too many physical memory regions");
    // Removing the last one leaves 64, the largest number accepted.
    many.erase(many.size() - 1);
    changed.physical_memory_regions = many;
    EXPECT_EQ(build_vlm(changed).metadata["physical_memory_regions"].size(), 64u);

    // Sorted by physical base, then guest base.
    changed.physical_memory_regions =
        json::array({{0x3000, 0x0, 0x1000}, {0x1000, 0x5000, 0x1000}, {0x2000, 0x1000, 0x1000}});
    // Ordered by guest base, these regions would come out as 0x3000, 0x2000, 0x1000. The ascending
    // result below shows that the physical base leads.
    const VlmContainer sorted = build_vlm(changed);
    json bases = json::array();
    for (const json& region : sorted.metadata["physical_memory_regions"]) {
        bases.push_back(region["physical_base"]);
    }
    EXPECT_EQ(bases, json::array({0x1000, 0x2000, 0x3000}));
}

// The builder's command line, run as the staged tool.
class VlmBuilderTool : public ModuleContainer {
protected:
    // Supplies the five fixed arguments, then the test's own, which must include --output. It uses
    // the image written by the base fixture and returns the exit status together with both output
    // streams.
    testing::ProcessResult run(std::vector<std::string> extra) {
        std::vector<std::string> arguments = {"--native-image", native_path.string(),
                                              "--recipe", "demo-1.0",
                                              "--target-triple", "x86_64-pc-windows-msvc",
                                              "--source-identity", std::string(64, 'A'),
                                              "--translator-identity", std::string(64, 'b')};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return testing::run_process(tool, arguments);
    }

    fs::path tool = fs::path(VORNAK_PACKAGE_DIR) / "vornak" / "velmora-vlm-builder";
};

TEST_F(VlmBuilderTool, WritesTheContainerAndReportsIt) {
    // The modules directory does not exist yet, so the tool has to create it.
    const fs::path output = directory / "modules" / "game.vlm";
    const testing::ProcessResult result =
        run({"--output", output.string(), "--required-service", "0x41434950", "--required-service", "1398362950",
             "--physical-memory-region", "0x20000000:0x14000000:0x4000000"});
    // Stops the test here on failure, since the report parsed next would not describe a built
    // container.
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    const ordered_json report = ordered_json::parse(result.out);
    std::vector<std::string> keys;
    for (const auto& item : report.items()) {
        keys.push_back(item.key());
    }
    // Compared as an ordered list, so the order of the report's fields is fixed as well.
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "output", "bytes", "sha256", "metadata"}));
    EXPECT_EQ(report["status"], "built");
    EXPECT_EQ(report["output"], output.string());
    EXPECT_EQ(report["bytes"], fs::file_size(output));
    EXPECT_EQ(report["sha256"], sha256_file(output));
    EXPECT_EQ(report["metadata"]["source_identity_sha256"], std::string(64, 'a'));
    // One ID was given in hexadecimal and one in decimal, and both are accepted. 0x41434950 is
    // 1094928720, the smaller of the two, so the filesystem service stands second.
    EXPECT_EQ(report["metadata"]["required_services"][1]["id"], FILESYSTEM_SERVICE_V1);
    EXPECT_EQ(report["metadata"]["physical_memory_regions"][0]["guest_base"], 0x14000000);
    // The temporary file beside the output has the output's name with a leading dot and .tmp
    // added. It must be gone after a successful run.
    EXPECT_FALSE(fs::exists(directory / "modules" / ".game.vlm.tmp"));

    // The same request through the library gives the same bytes.
    VlmRequest same = request;
    // These fields repeat what the command line set differently from the fixture. The recipe and
    // the translator identity are already equal, and the native image is the same file.
    same.target_triple = "x86_64-pc-windows-msvc";
    same.required_services = {PICA_SERVICE_V1, FILESYSTEM_SERVICE_V1};
    same.physical_memory_regions = json::array({{0x20000000, 0x14000000, 0x4000000}});
    same.source_identity = std::string(64, 'A');
    EXPECT_EQ(read_file(output), build_vlm(same).bytes);

    // An existing output is never replaced.
    const testing::ProcessResult again = run({"--output", output.string()});
    // A refused request exits with 1 and still prints a JSON report, now with an error. The text
    // is compared exactly, including the two-space indent and the final line break.
    EXPECT_EQ(again.exit_status, 1);
    EXPECT_EQ(again.out, "{\n  \"status\": \"error\",\n  \"error\": \"VLM output already exists: " + output.string() +
                             "\"\n}\n");
}

TEST_F(VlmBuilderTool, RefusesAStaleTemporaryAndMalformedValues) {
    const fs::path output = directory / "game.vlm";
    // A file with the temporary's name makes the tool refuse instead of overwriting it, and no
    // output appears under the final name.
    write_file(directory / ".game.vlm.tmp", "left over");
    const testing::ProcessResult stale = run({"--output", output.string()});
    EXPECT_EQ(stale.exit_status, 1);
    EXPECT_EQ(ordered_json::parse(stale.out)["error"],
              "stale VLM temporary output exists: " + (directory / ".game.vlm.tmp").string());
    EXPECT_FALSE(fs::exists(output));

    // Uses another output name because the leftover temporary still blocks game.vlm. The message
    // is the one build_vlm gives for the same value.
    const testing::ProcessResult invalid = run({"--output", (directory / "b.vlm").string(), "--required-service", "0"});
    EXPECT_EQ(invalid.exit_status, 1);
    EXPECT_EQ(ordered_json::parse(invalid.out)["error"], "required service IDs must be unique nonzero uint32 values");

    // The number of parts is checked first. "1::3" does have three, so its empty middle is
    // reported as an invalid integer and not as a wrong shape.
    const std::pair<const char*, const char*> malformed[] = {
        {"1:2", "memory region must be PHYSICAL_BASE:GUEST_BASE:BYTES"},
        {"1:2:3:4", "memory region must be PHYSICAL_BASE:GUEST_BASE:BYTES"},
        {"1:0xZZ:3", "memory region contains an invalid integer"},
        {"1::3", "memory region contains an invalid integer"},
    };
    for (const auto& [value, message] : malformed) {
        const testing::ProcessResult result =
            run({"--output", (directory / "c.vlm").string(), "--physical-memory-region", value});
        // A value that cannot be parsed counts as a usage error: status 2, the message on the
        // error stream and no JSON on the output stream. Status 1 is used for requests that parse
        // but are refused.
        EXPECT_EQ(result.exit_status, 2) << value;
        EXPECT_NE(result.err.find(message), std::string::npos) << value << ": " << result.err;
        EXPECT_TRUE(result.out.empty()) << value;
    }
    EXPECT_FALSE(fs::exists(directory / "c.vlm"));
}

}  // namespace
}  // namespace vornak::content
