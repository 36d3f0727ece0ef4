// The test loader for Windows DLLs: small DLLs built by LLVM's COFF tools
// are mapped, relocated and called; damaged images and images with
// dependencies are refused.
#include "support/pe_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "foundation/files.h"
#include "support/process_runner.h"
#include "support/refusal.h"

namespace vornak::testing {
namespace {

namespace fs = std::filesystem;

// The directory comes from a macro set by the build, so the DLLs are read from there and not from
// the working directory.
const fs::path FIXTURES = VORNAK_PE_FIXTURE_DIR;

std::string fixture(const char* name) { return read_file_bytes(FIXTURES / name); }

// The export names llvm-readobj reports for a DLL, in its order.
std::vector<std::string> readobj_exports(const fs::path& dll)
{
    ProcessResult result = run_process(VORNAK_LLVM_READOBJ, {"--coff-exports", dll.string()});
    // A non-void function cannot use ASSERT, so a failed run is recorded along with the tool's
    // error output and parsing goes on.
    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::vector<std::string> names;
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
        // The value starts 6 characters after the match, the length of "Name: " with its space.
        if (auto at = line.find("Name: "); at != std::string::npos && line.find("Export") == std::string::npos)
            names.push_back(line.substr(at + 6));
    }
    return names;
}

// The protection flags ("r-xp" ...) of the mapping that holds an address.
std::string protection_of(const void* address)
{
    // The map is opened again on each call, so the answer reflects the mappings at that moment,
    // including any made or removed since the last call.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const auto where = reinterpret_cast<std::uintptr_t>(address);
    while (std::getline(maps, line)) {
        std::uintptr_t start = 0, end = 0;
        // Four flag characters plus the terminator; the %4s below keeps the scan within them.
        char flags[5] = {};
        // A mapping covers start up to but not including end, so an address equal to end belongs
        // to the next one.
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, flags) == 3 && start <= where && where < end)
            return flags;
    }
    return "(unmapped)";
}

TEST(PeImage, MapsRelocatesAndCallsASelfContainedDll)
{
    const PeImage image = PeImage::load(fixture("sample.dll"));
    const std::vector<std::string> expected = {"sample_apply", "sample_counter", "sample_greeting", "sample_increment"};
    // The vectors compare in order, so the names must come back sorted as listed here, not just be
    // present.
    EXPECT_EQ(image.export_names(), expected);
    EXPECT_EQ(readobj_exports(FIXTURES / "sample.dll"), expected);
    EXPECT_EQ(image.symbol("twice"), nullptr) << "static functions are not exported";

    // The image moved away from its preferred base, so every pointer the
    // code follows was relocated.
    EXPECT_NE(image.base(), image.preferred_base());
    EXPECT_EQ(image.preferred_base(), 0x180000000u);
    // The extra parentheses keep the commas between template arguments from splitting the macro's
    // arguments. Index 0 picks twice, giving 2 * 21 = 42; index 1 picks thrice, giving 3 * 5 = 15.
    // Both go through the table of absolute addresses.
    EXPECT_EQ((image.call<int, int, int>("sample_apply", 0, 21)), 42);
    EXPECT_EQ((image.call<int, int, int>("sample_apply", 1, 5)), 15);
    EXPECT_STREQ(image.call<const char*>("sample_greeting"), "mapped");

    // Writable data is shared between the code and the caller.
    auto* counter = static_cast<int*>(image.symbol("sample_counter"));
    // Stops the test here, because the next lines dereference the pointer.
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(*counter, 41);
    EXPECT_EQ(image.call<int>("sample_increment"), 42);
    EXPECT_EQ(*counter, 42);

    // Each section has its own protection.
    EXPECT_EQ(protection_of(image.symbol("sample_apply")), "r-xp");
    EXPECT_EQ(protection_of(image.call<const char*>("sample_greeting")), "r--p");
    EXPECT_EQ(protection_of(counter), "rw-p");
    EXPECT_EQ(protection_of(reinterpret_cast<void*>(image.base())), "r--p") << "headers";
}

TEST(PeImage, ImageWithoutLargeAddressAwarenessGetsLowAddressesRelocated)
{
    const PeImage image = PeImage::load(fixture("low_address.dll"));
    EXPECT_EQ(image.preferred_base(), 0x10000000u);
    // A 32-bit relocation can only hold an address below 4 GiB. Checking the end of the image, not
    // just its base, covers every address inside it.
    EXPECT_LT(image.base() + image.size(), std::uintptr_t{1} << 32);
    const auto* text = static_cast<const char*>(image.symbol("low_text"));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "low");
    // The stored 32-bit word is compared with the full pointer, so a truncated or unrelocated
    // address would not match.
    EXPECT_EQ(image.call<std::uint32_t>("low_text_address"), reinterpret_cast<std::uintptr_t>(text));
}

TEST(PeImage, MovedImageIsUnmappedOnce)
{
    PeImage first = PeImage::load(fixture("sample.dll"));
    // Kept only as an address to compare and look up; it is not called after the image behind it
    // is replaced.
    const void* code = first.symbol("sample_apply");
    PeImage second = std::move(first);
    EXPECT_EQ(second.symbol("sample_apply"), code);
    EXPECT_EQ((second.call<int, int, int>("sample_apply", 0, 1)), 2);
    // Move assignment has to release the mapping that second took over from first before this test
    // looks the old address up.
    second = PeImage::load(fixture("low_address.dll"));
    EXPECT_EQ(protection_of(code), "(unmapped)") << "the replaced image is released";
}

// --- Refusals. ---

std::uint32_t u32_at(const std::string& bytes, std::size_t at)
{
    std::uint32_t value;
    // Copying avoids an unaligned read, since header fields can sit at any offset. The caller must
    // ensure that four bytes exist at that offset.
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

std::string hex_upper(std::size_t value)
{
    // Room for the 16 digits of a 64-bit value and the terminator. No prefix or leading zeros are
    // written, so 248 gives F8.
    char text[24];
    std::snprintf(text, sizeof text, "%zX", value);
    return text;
}

std::string with(std::string bytes, std::size_t at, std::uint64_t value, unsigned width)
{
    // The string was passed by value, so the caller's bytes stay intact. The low bytes of the
    // value come first on this little-endian target: 0x14C with width 2 writes 4C 01. Width must
    // be at most 8.
    std::memcpy(bytes.data() + at, &value, width);
    return bytes;
}

// Offsets inside sample.dll, found through its own headers.
struct Layout {
    std::size_t pe, optional, sections;
    std::string dll;

    explicit Layout(std::string bytes) : dll(std::move(bytes))
    {
        // These are assigned in the body because they are declared before dll, and reading them
        // needs dll to be filled already.
        pe = u32_at(dll, 0x3C);
        // Skips the 4-byte signature and the 20-byte file header.
        optional = pe + 24;
        // The optional header's size is a 16-bit field, so the mask drops the field that follows
        // it. The section table starts right after that header.
        sections = optional + (u32_at(dll, pe + 20) & 0xFFFF);
    }
    // The file offset of an RVA.
    std::size_t file_offset(std::uint32_t rva) const
    {
        // Section headers are 40 bytes and begin with the name; a zero first byte ends the walk.
        // The explicit length 1 matters, as "\0" alone would compare as an empty string.
        for (std::size_t at = sections; dll.compare(at, 1, "\0", 1) != 0; at += 40) {
            // The size is that of the data in the file, so an RVA in a zero-filled tail has no
            // offset. With a section at RVA 0x2000 whose data starts at 0x600, RVA 0x2010 maps to
            // 0x610.
            std::uint32_t address = u32_at(dll, at + 12), size = u32_at(dll, at + 16);
            if (rva >= address && rva < address + size)
                return u32_at(dll, at + 20) + (rva - address);
        }
        ADD_FAILURE() << "no section holds RVA " << rva;
        return 0;
    }
    // In a PE32+ optional header the directories start at byte 112, each an RVA followed by a
    // size. Index 0 is exports and index 5 is base relocations, at 112 + 40 = 152.
    std::uint32_t directory(unsigned index) const { return u32_at(dll, optional + 112 + index * 8); }
};

TEST(PeImage, RefusesDamagedImagesAndImagesWithDependencies)
{
    const Layout sample(fixture("sample.dll"));
    const std::string& dll = sample.dll;
    // A block holds its page RVA, its size, then 16-bit entries with the type in the top four bits
    // and the page offset in the low twelve. Writing 0x5000 at +8 therefore makes the first entry
    // type 5 at offset 0.
    const std::size_t relocations = sample.file_offset(sample.directory(5));
    // Field 0x14 counts the exported addresses and 0x20 locates the name pointers. A count of 1
    // leaves an address only for index 0, so sample_counter at index 1 is the export refused.
    const std::size_t exports = sample.file_offset(sample.directory(0));
    const std::size_t first_section = sample.sections;

    // Rows built by with() change one field of an otherwise valid DLL, so the expected message
    // belongs to that field's check. The numbers depend on the layout of sample.dll: moving the
    // second section to 0x1000, for instance, puts it on top of .text.
    const struct {
        const char* name;
        std::string image;
        std::string message;
    } cases[] = {
        {"import", fixture("importer.dll"),
         "PE image: the DLL imports from provider.dll; only self-contained DLLs are mapped"},
        {"forwarded export", fixture("forwarder.dll"),
         "PE image: export forwarded is forwarded to another module"},
        {"empty", "", "PE image: not an MZ executable"},
        {"truncated DOS header", dll.substr(0, 0x30), "PE image: PE header offset lies outside the file"},
        {"truncated headers", dll.substr(0, sample.optional + 64), "PE image: optional header is truncated"},
        {"truncated section data", dll.substr(0, 0x500), "PE image: section .rdata lies outside the file"},
        {"PE offset far away", with(dll, 0x3C, 0xFFFFFFF0u, 4), "PE image: PE signature lies outside the file"},
        {"no signature", with(dll, sample.pe, 0x4551u, 4), "PE image: no PE signature at 0x" + hex_upper(sample.pe)},
        {"other machine", with(dll, sample.pe + 4, 0x14C, 2), "PE image: not an x86-64 image"},
        {"PE32", with(dll, sample.optional, 0x10B, 2), "PE image: not a PE32+ image"},
        {"small section alignment", with(dll, sample.optional + 32, 0x200, 4),
         "PE image: section alignment 0x200 is not a multiple of the page size"},
        {"huge image", with(dll, sample.optional + 56, 0x80000000u, 4), "PE image: image size 0x80000000 is out of range"},
        {"section past the image", with(dll, first_section + 12, 0x7000, 4),
         "PE image: section .text lies outside the image or overlaps another"},
        {"overlapping sections", with(dll, first_section + 40 + 12, 0x1000, 4),
         "PE image: section .rdata lies outside the image or overlaps another"},
        {"section data past the file", with(dll, first_section + 20, 0x100000, 4),
         "PE image: section .text lies outside the file"},
        {"relocation block size", with(dll, relocations + 4, 7, 4),
         "PE image: relocation block at 0x4000 has a bad size"},
        {"relocation type", with(dll, relocations + 8, 0x5000, 2),
         "PE image: unsupported relocation type 5 at 0x2000"},
        {"relocation target", with(dll, relocations, 0x4FFC, 4),
         "PE image: relocation target 0x4FFC lies outside the image"},
        {"export names", with(dll, exports + 0x20, 0x7FFFFFF0u, 4), "PE image: export tables lie outside the image"},
        {"export without address", with(dll, exports + 0x14, 1, 4), "PE image: export sample_counter has no address"},
    };
    // Messages must match exactly, and a mismatch does not stop the remaining rows; the row's name
    // tells which one failed.
    for (const auto& c : cases)
        EXPECT_EQ(refusal([&] { PeImage::load(c.image); }), c.message) << c.name;
}

}  // namespace
}  // namespace vornak::testing
