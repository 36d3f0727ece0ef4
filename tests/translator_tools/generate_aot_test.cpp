/*
 * Pins down how add_local_entry_intervals merges an inventory CSV, a supplemental CSV and an entry
 * point into one address-ordered inventory, which it both writes to out.csv and returns as rows.
 * The tests write small input files into a temporary directory, call the function, then compare
 * the output text or the error message. Accepted output must also survive a round trip through
 * read_function_inventory. Malformed content must be refused with kelvo::InputError, whose text
 * value_error_of hands back, and must leave no out.csv behind.
 */
#include "generate_aot.h"

#include <gtest/gtest.h>

#include <functional>

#include "kelvo_pack/support_files.h"
#include "support/temporary_directory.h"

namespace kelvo::generate_aot {
namespace {

namespace fs = std::filesystem;
using vornak::testing::read_file;
using vornak::testing::TemporaryDirectory;
using vornak::testing::write_file;

// Turns an expected refusal into text that can be compared. If the action succeeds, the
// placeholder comes back and the comparison fails with a readable value; an exception of another
// type passes through and fails the test.
std::string value_error_of(const std::function<void()>& action)
{
    try {
        action();
    } catch (const kelvo::InputError& error) {
        return error.what();
    }
    return "(no InputError)";
}

TEST(AddLocalEntryIntervals, MergesShippedSupplementalAndEntryPoint)
{
    TemporaryDirectory dir;
    write_file(dir / "inventory.csv",
               "entry,end,name,source\n"
               "0x00100100,0x00100140,helper,symbol\n"
               "0x00100040,0x00100080,main,symbol\n");
    // One new entry inside a gap, one already shipped under another name
    // (the shipped name stays), one without a name; CRLF and blank lines.
    write_file(dir / "supplemental.csv",
               "entry,name,origin\r\n"
               "0x00100200,callback,indirect_call\r\n"
               "\r\n"
               "0x00100040,other_main,manual\r\n"
               "0x001000C0,,indirect_branch\r\n");
    auto rows = add_local_entry_intervals(dir / "inventory.csv", dir / "supplemental.csv", 0x00100000, dir / "out.csv");

    // An added row ends where the next entry begins: the entry point runs to 0x00100040 and
    // 0x001000C0 to 0x00100100. The shipped main keeps its own end, 0x00100080, although the next
    // entry lies further on. Nothing follows 0x00100200, so its end stays blank. Both added
    // supplemental rows get the source runtime whatever their origin was.
    EXPECT_EQ(read_file(dir / "out.csv"),
              "entry,end,name,source\n"
              "0x00100000,0x00100040,entrypoint,entrypoint\n"
              "0x00100040,0x00100080,main,symbol\n"
              "0x001000c0,0x00100100,sub_001000c0,runtime\n"
              "0x00100100,0x00100140,helper,symbol\n"
              "0x00100200,,callback,runtime\n");
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[2].entry, 0x001000C0u);
    EXPECT_EQ(rows[2].end, 0x00100100u);
    EXPECT_FALSE(rows[4].end.has_value());
    // What it writes, it reads back unchanged.
    auto again = read_function_inventory(dir / "out.csv");
    // Stops the test on a size mismatch, because the loop below indexes again with the positions
    // of rows.
    ASSERT_EQ(again.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(again[i].entry, rows[i].entry);
        EXPECT_EQ(again[i].end, rows[i].end);
        EXPECT_EQ(again[i].name, rows[i].name);
        EXPECT_EQ(again[i].source, rows[i].source);
    }
}

TEST(AddLocalEntryIntervals, EntryPointAlreadyKnownIsNotAddedAgain)
{
    TemporaryDirectory dir;
    write_file(dir / "inventory.csv", "entry,end,name,source\n0x00100000,0x00100010,_start,symbol\n");
    write_file(dir / "supplemental.csv", "entry,name,origin\n");
    // The entry point equals the address of _start, so the shipped row must keep its name, end and
    // source, and the output repeats the inventory byte for byte.
    add_local_entry_intervals(dir / "inventory.csv", dir / "supplemental.csv", 0x00100000, dir / "out.csv");
    EXPECT_EQ(read_file(dir / "out.csv"), "entry,end,name,source\n0x00100000,0x00100010,_start,symbol\n");
}

TEST(AddLocalEntryIntervals, RefusesMalformedFilesNamingFileAndLineWithoutWriting)
{
    const std::string good_inventory = "entry,end,name,source\n0x00100000,0x00100010,_start,symbol\n";
    const std::string good_supplemental = "entry,name,origin\n";
    struct Case {
        // Each case breaks one file and keeps the other valid, so the message can be traced to one
        // cause. For example, 0x00100022 is even but not a multiple of 4, and 0x1000200000 does
        // not fit in 32 bits.
        std::string inventory, supplemental, expected;
    } cases[] = {
        {"entry,name\n", good_supplemental, "inventory.csv:1: the header must be 'entry,end,name,source'"},
        {"", good_supplemental, "inventory.csv:1: the header must be"},
        {good_inventory + "0x00100020,0x00100030,f\n", good_supplemental, "inventory.csv:3: expected 4 fields, found 3"},
        {good_inventory + "100020,,f,symbol\n", good_supplemental,
         "inventory.csv:3: entry '100020' is not a 0x-prefixed hexadecimal address"},
        {good_inventory + "0x1000200000,,f,symbol\n", good_supplemental, "is not a 0x-prefixed hexadecimal address"},
        {good_inventory + "0x00100022,,f,symbol\n", good_supplemental,
         "inventory.csv:3: entry 0x00100022 is not an A32 instruction address"},
        {good_inventory + "0x00100020,0x00100020,f,symbol\n", good_supplemental,
         "inventory.csv:3: end 0x00100020 does not lie after entry 0x00100020"},
        {good_inventory + "0x00100020,,,symbol\n", good_supplemental, "inventory.csv:3: function 0x00100020 has no name"},
        {good_inventory + "0x00100020,,a b,symbol\n", good_supplemental, "inventory.csv:3: name 'a b' holds characters"},
        {good_inventory + "0x00100020,,f,guess\n", good_supplemental,
         "inventory.csv:3: source 'guess' is not symbol, runtime or entrypoint"},
        {good_inventory + "0x00100000,,again,symbol\n", good_supplemental,
         "inventory.csv:3: entry 0x00100000 is listed twice"},
        {good_inventory, "entry,end,name,source\n", "supplemental.csv:1: the header must be 'entry,name,origin'"},
        {good_inventory, good_supplemental + "0x00100040,f,seen\n",
         "supplemental.csv:2: origin 'seen' is not indirect_call, indirect_branch or manual"},
        {good_inventory, good_supplemental + "0x00100040,f,manual\n0x00100040,g,manual\n",
         "supplemental.csv:3: entry 0x00100040 is listed twice"},
        {good_inventory, good_supplemental + "0x00100041,f,manual\n",
         "supplemental.csv:2: entry 0x00100041 is not an A32 instruction address"},
    };
    for (const Case& c : cases) {
        // A fresh directory for each case keeps an out.csv from an earlier case from upsetting the
        // check that none was written.
        TemporaryDirectory dir;
        write_file(dir / "inventory.csv", c.inventory);
        write_file(dir / "supplemental.csv", c.supplemental);
        std::string message = value_error_of([&] {
            add_local_entry_intervals(dir / "inventory.csv", dir / "supplemental.csv", 0x00100000, dir / "out.csv");
        });
        // Searches for a part of the message, since some expected texts give just its beginning or
        // its end.
        EXPECT_NE(message.find(c.expected), std::string::npos) << message;
        EXPECT_FALSE(fs::exists(dir / "out.csv")) << c.expected;
    }
}

TEST(AddLocalEntryIntervals, RefusesAThumbEntryPointAndPassesOnMissingFiles)
{
    TemporaryDirectory dir;
    write_file(dir / "inventory.csv", "entry,end,name,source\n");
    write_file(dir / "supplemental.csv", "entry,name,origin\n");
    EXPECT_EQ(value_error_of([&] {
                  // Both files are valid here, so the odd address is the sole reason to refuse;
                  // bit 0 set marks Thumb code.
                  add_local_entry_intervals(dir / "inventory.csv", dir / "supplemental.csv", 0x00100001, dir / "out.csv");
              }),
              "ExHeader entry point 0x00100001 is not an A32 instruction address");
    // A file that cannot be found surfaces as the filesystem's own exception, not as InputError,
    // so value_error_of would not catch it.
    EXPECT_THROW(add_local_entry_intervals(dir / "inventory.csv", dir / "missing.csv", 0x00100000, dir / "out.csv"),
                 fs::filesystem_error);
    EXPECT_FALSE(fs::exists(dir / "out.csv"));
}

}  // namespace
}  // namespace kelvo::generate_aot
