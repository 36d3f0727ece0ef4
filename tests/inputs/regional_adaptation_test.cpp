/*
 * Checks the conversion of a North American RomFS image into a European one, at two levels.
 * adapt_qm_table is tested alone on the record table of a QM container, and normalize_romfs on
 * whole images written to a temporary directory. usa_container and europe_container give the table
 * before and after, and regional_tree wraps either one in a matching directory tree. Success is
 * judged by comparing the fingerprint of the output with that of a European image built from
 * scratch, so the two pairs of helpers must stay in step. Refusals are judged by their exact
 * message and by what is left on disk.
 */
#include "inputs/regional_adaptation.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "inputs/romfs.h"
#include "support/qm_builder.h"
#include "support/romfs_builder.h"
#include "support/temporary_directory.h"
#include "limited_child.h"

namespace vornak::inputs {
namespace {

namespace fs = std::filesystem;
using testing::QmContainer;
using testing::QmSlot;
using testing::RomfsDirectory;
using testing::RomfsImage;
using testing::RomfsKind;
namespace field = testing::romfs_field;
namespace header = testing::romfs_header;

// Runs the action and returns its ValueError text. Other exception types pass through and fail the
// test, and the marker for no failure differs from the expected messages, so an accepted input is
// reported too.
std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const ValueError& error) {
        return error.what();
    }
    return "(no failure)";
}

// Three records: US slots filled, European ones empty, except that record 2
// already carries slot 1's reference in slot 2.
QmContainer usa_container() {
    // Each record has nine slots, numbered from 0. The adaptation copies slot 1 to 2, 5 to 4 and 7
    // to 6, so those three destinations start out empty here. Record 1 lacks some other languages
    // and record 2 has nothing in slots 5 and 7, which covers empty sources as well.
    QmContainer container = testing::build_qm({
        {"jp0", "us-en0", "", "de0", "", "us-fr0", "", "us-es0", "it0"},
        {"jp1", "us-en1", "", "", "", "us-fr1", "", "us-es1", ""},
        {"", "us-en2", "", "de2", "", "", "", "", ""},
    });
    // A destination that already equals its source must be accepted; one that holds a different
    // reference is refused as populated.
    container.set_slot(2, 2, container.slot(2, 1));
    return container;
}

// What the adaptation must make of the container, written slot by slot.
QmContainer europe_container() {
    QmContainer container = usa_container();
    for (std::size_t record = 0; record < 3; ++record) {
        // Copies the reference, an offset and a size, so two slots then share one payload and the
        // container keeps its length. Where the source is empty, as in slot 5 of record 2, the
        // destination stays empty.
        container.set_slot(record, 2, container.slot(record, 1));
        container.set_slot(record, 4, container.slot(record, 5));
        container.set_slot(record, 6, container.slot(record, 7));
    }
    return container;
}

RomfsDirectory regional_tree(std::string_view region, const std::string& container) {
    // The region names two directories and one file, which is where the counts of two renamed
    // directories and one renamed file come from.
    const std::string r(region);
    RomfsDirectory root;
    root.add_file("message/" + r + "/" + r + ".qm", container);
    root.add_file("message/" + r + "/names.bin", "names");
    root.add_file("message/common.bin", std::string(100, 'm'));
    root.add_file("misc/" + r + "/banner.bin", std::string(33, 'b'));
    root.add_file("misc/" + r + "/empty", "");
    // This name contains "US" but is the same in both regions, so a conversion that renamed more
    // than the region directories and the container would change the fingerprint.
    root.add_file("menu/01_US_ENGLISH/menu_cursor00.ctxb", std::string(500, 'c'));
    // A directory without files has to survive the conversion too.
    root.directory("sound/stream");
    return root;
}

TEST(AdaptQmTable, FillsEuropeanSlotsFromNorthAmericanOnes) {
    const QmContainer source = usa_container();
    // The function sees just the table and is told the size of the whole container, which it needs
    // to check that payloads end inside the file.
    const std::string adapted = adapt_qm_table(std::string_view(source.bytes).substr(0, source.table_size()), source.bytes.size());
    EXPECT_EQ(adapted, europe_container().bytes.substr(0, source.table_size()));
}

TEST(AdaptQmTable, RefusesMalformedTables) {
    struct Case {
        const char* name;
        std::function<void(QmContainer&)> bend;
        // Added to the true table size. The std::size_t(-1) used below wraps round in unsigned
        // arithmetic and so takes one byte away.
        std::size_t table_size_delta;
        const char* message;
    };
    // An empty slot has both offset and size zero, so a reference with just one of them zero is
    // refused. The payload past the end starts two bytes before it with size 3 and so overruns by
    // one. In the wrapping case 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits, which would look like a
    // small valid end unless the sum is made wider.
    const std::vector<Case> cases = {
        {"populated destination", [](QmContainer& c) { c.set_slot(1, 4, c.slot(0, 0)); }, 0,
         "QM destination language is already populated"},
        {"offset 0 with a size", [](QmContainer& c) { c.set_slot(0, 3, {0, 4}); }, 0, "QM payload is outside file"},
        {"size 0 with an offset", [](QmContainer& c) { c.set_slot(0, 3, {c.slot(0, 3).offset, 0}); }, 0,
         "QM payload is outside file"},
        {"payload inside the table", [](QmContainer& c) { c.set_slot(0, 8, {20, 4}); }, 0, "QM payload is outside file"},
        {"payload past the end",
         [](QmContainer& c) { c.set_slot(2, 0, {static_cast<std::uint32_t>(c.bytes.size() - 2), 3}); }, 0,
         "QM payload is outside file"},
        {"payload wrapping around", [](QmContainer& c) { c.set_slot(1, 0, {0xFFFFFFF0u, 0x20}); }, 0,
         "QM payload is outside file"},
        {"magic", [](QmContainer& c) { c.bytes[1] = 'N'; }, 0, "unsupported QM container"},
        {"version", [](QmContainer& c) { c.set_header_word(1, 3); }, 0, "unsupported QM container"},
        {"reserved word", [](QmContainer& c) { c.set_header_word(3, 1); }, 0, "unsupported QM container"},
        {"no records", [](QmContainer& c) { c.set_header_word(2, 0); }, 0, "unsupported QM container"},
        {"too many records", [](QmContainer& c) { c.set_header_word(2, 100001); }, 0, "unsupported QM container"},
        {"table one byte short", [](QmContainer&) {}, std::size_t(-1), "invalid QM record table"},
        {"table one byte long", [](QmContainer&) {}, 1, "invalid QM record table"},
    };
    for (const Case& c : cases) {
        QmContainer container = usa_container();
        // Taken before the case bends the container, so the table keeps the length of three
        // records even when the count word is rewritten.
        const std::size_t table = container.table_size() + c.table_size_delta;
        c.bend(container);
        EXPECT_EQ(error_of([&] { adapt_qm_table(std::string_view(container.bytes).substr(0, table), container.bytes.size()); }),
                  c.message)
            << c.name;
    }
    // The explicit length is needed because the header bytes contain NULs, at which a plain C
    // string would end.
    EXPECT_EQ(error_of([] { adapt_qm_table(std::string("QM\0\0\4\0\0", 7), 100); }), "truncated QM header");
    const QmContainer container = usa_container();
    // Here the table itself is whole, but the stated file size is one byte too small to hold it.
    EXPECT_EQ(error_of([&] { adapt_qm_table(container.bytes.substr(0, container.table_size()), container.table_size() - 1); }),
              "invalid QM record table");
}

TEST(NormalizeRomfs, WritesTheEuropeanTreeOverTheUserPayloads) {
    testing::TemporaryDirectory dir;
    // Built once with the default layout. Fingerprints do not depend on layout, so this one value
    // serves all four combinations below.
    const RomfsFingerprint europe = [&] {
        testing::build_romfs(regional_tree("eu", europe_container().bytes)).write(dir / "europe.bin");
        return fingerprint(dir / "europe.bin");
    }();
    for (bool ivfc : {false, true}) {
        for (bool reversed : {false, true}) {
            const fs::path source = dir / "usa.bin";
            // Each combination gets its own directory, "00" to "11", because an existing output is
            // refused. None of them exists beforehand, so normalize_romfs has to create the
            // parents.
            const fs::path output = dir / "out" / (std::to_string(ivfc) + std::to_string(reversed)) / "romfs.bin";
            testing::build_romfs(regional_tree("us", usa_container().bytes),
                                 {.ivfc = ivfc, .reverse_records = reversed, .reverse_payloads = reversed})
                .write(source);
            // Taken so that the source can be shown to be unchanged after the conversion.
            const RomfsFingerprint before = fingerprint(source);

            const RegionalAdaptation result = normalize_romfs(source, output);
            // The counts follow from regional_tree: six files, of which us.qm is renamed.
            // payloads_replaced stays 0 although the table inside the container changes.
            EXPECT_EQ(result.to_json(), (json{{"files", 6},
                                              {"renamed_directories", 2},
                                              {"renamed_files", 1},
                                              {"qm_records", 3},
                                              {"language_slots", {{"2", 1}, {"4", 5}, {"6", 7}}},
                                              {"output_format", "romfs_level3_service_view"},
                                              {"payloads_replaced", 0}}));
            // With the IVFC wrapping, Level 3 starts 4096 bytes into the source; the output drops
            // exactly those bytes and keeps the remaining length.
            EXPECT_EQ(fs::file_size(output), fs::file_size(source) - (ivfc ? 4096 : 0));
            // The output must open with the Level-3 header, whose first word is its own length,
            // 0x28, and not with an IVFC header.
            EXPECT_EQ(testing::read_file(output).substr(0, 4), std::string("\x28\0\0\0", 4));
            // Full validation, hash buckets included, and the same logical tree as
            // a European image holding the adapted container.
            EXPECT_EQ(fingerprint(output), europe) << ivfc << reversed;
            EXPECT_EQ(fingerprint(source), before);
            EXPECT_EQ(fs::directory_iterator(output.parent_path())->path(), output);
        }
    }
}

TEST(NormalizeRomfs, ChainsEachBucketFromTheHighestOffset) {
    testing::TemporaryDirectory dir;
    // One bucket per table puts every record into one chain; the source's
    // chains are even broken, since they are rebuilt.
    RomfsImage image = testing::build_romfs(regional_tree("us", usa_container().bytes),
                                            {.reverse_records = true, .directory_buckets = 1, .file_buckets = 1});
    // The fingerprint reader would refuse this image, since one file can no longer be looked up;
    // the conversion has to succeed from the tree links.
    image.drop_from_chains(RomfsKind::FILE, "message/common.bin");
    image.write(dir / "usa.bin");
    normalize_romfs(dir / "usa.bin", dir / "eu.bin");
    const std::string out = testing::read_file(dir / "eu.bin");
    // Reads a little-endian word. Each char goes through uint8_t first, because a negative char
    // would otherwise set the higher bits.
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<std::uint8_t>(out[at]) | static_cast<std::uint8_t>(out[at + 1]) << 8 |
                                          static_cast<std::uint8_t>(out[at + 2]) << 16 |
                                          static_cast<std::uint32_t>(static_cast<std::uint8_t>(out[at + 3])) << 24);
    };
    struct Table {
        // The two word members count 32-bit words in the Level-3 header, hence the factor 4 below,
        // while next_field is a byte offset inside a record.
        std::size_t hash_word, table_word, next_field, records;
    };
    // regional_tree has nine directories, the root included, and six files.
    for (const Table& t : {Table{header::DIRECTORY_HASH_OFFSET, header::DIRECTORY_TABLE_OFFSET, field::DIRECTORY_HASH_NEXT, 9},
                           Table{header::FILE_HASH_OFFSET, header::FILE_TABLE_OFFSET, field::FILE_HASH_NEXT, 6}}) {
        std::vector<std::uint32_t> chain;
        // With one bucket the first word of the hash table heads the whole chain. Links are byte
        // offsets into the record table, and 0xFFFFFFFF ends the chain.
        for (std::uint32_t link = u32(u32(4 * t.hash_word)); link != 0xFFFFFFFF; link = u32(u32(4 * t.table_word) + link + t.next_field)) {
            chain.push_back(link);
            // Ends the test if the chain runs in a circle, which would otherwise never stop.
            ASSERT_LE(chain.size(), t.records);
        }
        EXPECT_EQ(chain.size(), t.records);
        // Read backwards the offsets must rise, so in chain order they fall.
        EXPECT_TRUE(std::is_sorted(chain.rbegin(), chain.rend())) << "chain is not highest offset first";
    }
    EXPECT_NO_THROW(fingerprint(dir / "eu.bin"));
}

// The regional tree beside a chain of `depth` directories named "d" that
// holds one file at the bottom, as flat records.
testing::RomfsRecords deep_regional_records(std::string_view region, const std::string& container, std::size_t depth) {
    const std::string r(region);
    testing::RomfsRecords records;
    const std::size_t message = records.add_directory(0, "message");
    const std::size_t message_region = records.add_directory(message, r);
    records.add_file(message_region, {r + ".qm", container});
    const std::size_t misc = records.add_directory(0, "misc");
    records.add_file(records.add_directory(misc, r), {"banner.bin", std::string(33, 'b')});
    // Index 0 is the root. Each round hangs the new directory under the one before, so the depth
    // equals the number of rounds.
    std::size_t parent = 0;
    for (std::size_t level = 0; level < depth; ++level) {
        parent = records.add_directory(parent, "d");
    }
    records.add_file(parent, {"f.bin", "deep"});
    return records;
}

TEST(NormalizeRomfs, DeepTreeNeedsMemoryLinearInItsTables) {
    testing::TemporaryDirectory dir;
    // Both images are built before the limited call, so their construction does not count against
    // its memory.
    testing::build_romfs(deep_regional_records("us", usa_container().bytes, 30000)).write(dir / "usa.bin");
    testing::build_romfs(deep_regional_records("eu", europe_container().bytes, 30000)).write(dir / "europe.bin");
    // The limit is 512 MiB. Paths "d", "d/d" and so on have 2k - 1 characters at level k, which
    // adds up to 900,000,000 for 30,000 levels, so storing full paths cannot fit.
    const std::string outcome = testing::run_with_memory_limit(std::uint64_t{512} << 20, [&] {
        const RegionalAdaptation result = normalize_romfs(dir / "usa.bin", dir / "out.bin");
        const bool same = fingerprint(dir / "out.bin", 1) == fingerprint(dir / "europe.bin", 1);
        return std::to_string(result.files) + " files, " + std::to_string(result.qm_records) + " records, " +
               (same ? "the European tree" : "another tree");
    });
    // The three files are the container, banner.bin and f.bin.
    EXPECT_EQ(outcome, "ok: 3 files, 3 records, the European tree");
}

TEST(NormalizeRomfs, RefusesAndLeavesNothingBehind) {
    struct Case {
        const char* name;
        // Runs before the image is built and edits the logical tree, so the image itself stays
        // well formed.
        std::function<void(RomfsDirectory&)> change_tree;
        // Runs on the built image, for damage that a tree cannot express, such as loops, wrong
        // parents or false lengths.
        std::function<void(RomfsImage&)> bend;
        const char* message;
    };
    const auto same_tree = [](RomfsDirectory&) {};
    const auto as_built = [](RomfsImage&) {};
    using K = RomfsKind;
    // The conversion words its messages differently from fingerprint, so a case taken over from
    // there needs another text. Several values break one rule while keeping the others: 16777220
    // is 16 MiB plus 4 and so still a multiple of 4, and a file table of 1 MiB is under the size
    // limit but past the image. Each renamed entry gets a name of the same length. The entries at
    // index 0 and 1 depend on the order in which regional_tree adds them.
    const std::vector<Case> cases = {
        {"EU directories present", [](RomfsDirectory& t) { t.directory("message/eu"); }, as_built,
         "EU resource directories already exist"},
        {"misc/eu present", [](RomfsDirectory& t) { t.directory("misc/eu"); }, as_built, "EU resource directories already exist"},
        {"no misc/us",
         [](RomfsDirectory& t) { t.directories.erase(t.directories.begin() + 1); }, as_built, "missing USA resource directories"},
        {"no container", [](RomfsDirectory& t) { t.directory("message/us").files.erase(t.directory("message/us").files.begin()); },
         as_built, "missing USA message container"},
        {"container of no records",
         [](RomfsDirectory& t) {
             QmContainer qm = usa_container();
             // adapt_qm_table calls a zero count an unsupported container; through normalize_romfs
             // the same damage has to surface as an invalid count.
             qm.set_header_word(2, 0);
             t.directory("message/us").files[0].data = qm.bytes;
         },
         as_built, "invalid QM count"},
        {"container shorter than its table",
         [](RomfsDirectory& t) { t.directory("message/us").files[0].data = usa_container().bytes.substr(0, 100); }, as_built,
         "invalid QM count"},
        {"container shorter than its header",
         [](RomfsDirectory& t) { t.directory("message/us").files[0].data = "QM"; }, as_built, "invalid QM count"},
        {"populated European slot",
         [](RomfsDirectory& t) {
             QmContainer qm = usa_container();
             // Slot 6 now holds record 0's first reference instead of being empty or equal to slot
             // 7, so the refusal comes from the table adaptation.
             qm.set_slot(0, 6, qm.slot(0, 0));
             t.directory("message/us").files[0].data = qm.bytes;
         },
         as_built, "QM destination language is already populated"},
        {"header length", same_tree, [](RomfsImage& i) { i.set_header(header::LENGTH, 0); }, "invalid Level-3 header"},
        {"hash table length", same_tree, [](RomfsImage& i) { i.set_header(header::FILE_HASH_LENGTH, 6); }, "invalid Level-3 header"},
        {"table over 16 MiB", same_tree, [](RomfsImage& i) { i.set_header(header::DIRECTORY_TABLE_LENGTH, 16777220); },
         "RomFS metadata exceeds limits"},
        {"tables out of order", same_tree,
         [](RomfsImage& i) { i.set_header(header::FILE_TABLE_OFFSET, i.header(header::FILE_HASH_OFFSET)); },
         "invalid or overlapping RomFS metadata extents"},
        {"table past the image", same_tree, [](RomfsImage& i) { i.set_header(header::FILE_TABLE_LENGTH, 1 << 20); },
         "invalid or overlapping RomFS metadata extents"},
        {"misaligned data", same_tree, [](RomfsImage& i) { i.set_header(header::DATA_OFFSET, i.header(header::DATA_OFFSET) + 8); },
         "invalid RomFS data extent"},
        {"misaligned record", same_tree,
         [](RomfsImage& i) { i.set_field(K::DIRECTORY, "", field::DIRECTORY_CHILD, i.directory_offset("message") + 2); },
         "invalid RomFS record offset"},
        {"odd name length", same_tree, [](RomfsImage& i) { i.set_field(K::FILE, "message/common.bin", field::FILE_NAME_LENGTH, 3); },
         "invalid RomFS record name"},
        {"directory loop", same_tree,
         [](RomfsImage& i) { i.set_field(K::DIRECTORY, "sound", field::DIRECTORY_SIBLING, i.directory_offset("message")); },
         "cyclic or duplicate RomFS directory"},
        {"slash in a directory name", same_tree, [](RomfsImage& i) { i.rename(K::DIRECTORY, "misc", "mi/c"); },
         "invalid RomFS directory ancestry"},
        {"wrong directory parent", same_tree,
         [](RomfsImage& i) { i.set_field(K::DIRECTORY, "misc/us", field::DIRECTORY_PARENT, i.directory_offset("message")); },
         "invalid RomFS directory ancestry"},
        {"file linked twice", same_tree,
         [](RomfsImage& i) { i.set_field(K::DIRECTORY, "sound/stream", field::DIRECTORY_FILE, i.file_offset("misc/us/banner.bin")); },
         "cyclic or duplicate RomFS file"},
        {"wrong file parent", same_tree,
         [](RomfsImage& i) { i.set_field(K::FILE, "misc/us/empty", field::FILE_PARENT, 0); }, "invalid RomFS file ancestry"},
        {"payload past the image", same_tree,
         [](RomfsImage& i) { i.set_field64(K::FILE, "misc/us/banner.bin", field::FILE_DATA_SIZE, 1 << 24); },
         "RomFS file outside image"},
        {"duplicate directory", same_tree, [](RomfsImage& i) { i.rename(K::DIRECTORY, "misc", "menu"); },
         "duplicate RomFS path"},
        {"duplicate file", [](RomfsDirectory& t) { t.add_file("misc/us/other", ""); },
         [](RomfsImage& i) { i.rename(K::FILE, "misc/us/other", "empty"); }, "duplicate RomFS path"},
    };
    testing::TemporaryDirectory dir;
    for (bool ivfc : {false, true}) {
        for (const Case& c : cases) {
            // Built anew for each case, since the changes are made in place.
            RomfsDirectory tree = regional_tree("us", usa_container().bytes);
            c.change_tree(tree);
            RomfsImage image = testing::build_romfs(tree, {.ivfc = ivfc});
            c.bend(image);
            image.write(dir / "source.bin");
            const fs::path output = dir / "out" / "romfs.bin";
            const std::string error = error_of([&] { normalize_romfs(dir / "source.bin", output); });
            EXPECT_EQ(error, c.message) << c.name;
            // Either the output directory was never made or it is empty; a partial or temporary
            // file in it fails the case.
            EXPECT_TRUE(!fs::exists(output.parent_path()) || fs::is_empty(output.parent_path())) << c.name;
            // Clears the way for the next case, which must not find anything from this one.
            fs::remove_all(dir / "out");
        }
    }
}

TEST(NormalizeRomfs, RefusesOverlappingRecords) {
    testing::TemporaryDirectory dir;
    RomfsDirectory root;
    root.add_file("f", "x");
    root.directory("e");
    RomfsImage image = testing::build_romfs(root);
    // Directory e's record moved to start inside the root's.
    image.overwrite(RomfsKind::DIRECTORY, 20, image.table_bytes(RomfsKind::DIRECTORY, image.directory_offset("e"), 28));
    // Offset 20 is a multiple of 4, so the alignment check passes. The root's record takes 24
    // bytes, and the moved one shares its last four. Those hold the root's name length, 0, and now
    // also the parent of "e", which is the root at offset 0, so both records still read correctly
    // and just the overlap is left to refuse.
    image.set_field(RomfsKind::DIRECTORY, "", field::DIRECTORY_CHILD, 20);
    image.write(dir / "source.bin");
    EXPECT_EQ(error_of([&] { normalize_romfs(dir / "source.bin", dir / "out.bin"); }), "overlapping RomFS records");
}

TEST(NormalizeRomfs, RefusesAnExistingOrSameOutputBeforeReading) {
    testing::TemporaryDirectory dir;
    testing::write_file(dir / "garbage.bin", "not a RomFS at all");
    testing::write_file(dir / "existing.bin", "keep me");
    const std::string message = "normalization requires a regular input and a new output";
    // The source is not a RomFS either, so getting this message shows that the paths are checked
    // before the content.
    EXPECT_EQ(error_of([&] { normalize_romfs(dir / "garbage.bin", dir / "existing.bin"); }), message);
    EXPECT_EQ(testing::read_file(dir / "existing.bin"), "keep me");
    EXPECT_EQ(error_of([&] { normalize_romfs(dir / "missing.bin", dir / "new.bin"); }), message);
    EXPECT_EQ(error_of([&] { normalize_romfs(dir.path(), dir / "new.bin"); }), message);
    // The link points to a regular file and is refused all the same; the check must not follow it.
    fs::create_symlink(dir / "garbage.bin", dir / "link.bin");
    EXPECT_EQ(error_of([&] { normalize_romfs(dir / "link.bin", dir / "new.bin"); }), message);
    EXPECT_EQ(error_of([&] { normalize_romfs(dir / "garbage.bin", dir / "garbage.bin"); }), message);
    // None of the refused calls above may have created the output.
    EXPECT_FALSE(fs::exists(dir / "new.bin"));
    // A garbage source with a new output fails on its content instead.
    EXPECT_EQ(error_of([&] { normalize_romfs(dir / "garbage.bin", dir / "new.bin"); }), "RomFS extent outside image");
}

}  // namespace
}  // namespace vornak::inputs
