/*
 * Checks fingerprint, which reduces a RomFS image to a digest of its logical tree, together with
 * name_hash and the image builder that the reader tests rely on. Images are built from a tree,
 * sometimes bent by editing fields, written to a temporary directory and read back from there. The
 * digest tests spell out the canonical text by hand, and the layout test demands equal results for
 * differently arranged images. The refusal tests damage a good image and compare the exact
 * message. The last part recomputes the builder's IVFC hashes separately, so that reader and
 * fixture cannot agree on a shared mistake.
 */
#include "inputs/romfs.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "support/romfs_builder.h"
#include "support/temporary_directory.h"
#include "limited_child.h"

namespace vornak::inputs {
namespace {

using testing::RomfsDirectory;
using testing::RomfsImage;
using testing::RomfsKind;
using testing::RomfsLayout;
namespace field = testing::romfs_field;
namespace header = testing::romfs_header;

// Gives the little-endian UTF-16 bytes that name_hash takes, not UTF-8.
std::string utf16(std::string_view text) {
    return testing::utf16le_bytes(testing::utf16_from_utf8(text));
}

// Nested directories, an empty directory, two empty files, payloads of
// several sizes and a name outside the Basic Multilingual Plane.
RomfsDirectory sample_tree() {
    // Later tests reach into this tree by path and by index and state its totals, so a changed
    // name, order or size here must be carried over to them.
    RomfsDirectory root;
    root.add_file("top.bin", "top level");
    root.add_file("a/one.txt", "one");
    root.add_file("a/two.txt", std::string(1000, 'x'));
    root.add_file("a/empty1", "");
    root.add_file("a/b/deep.dat", "deep payload");
    root.add_file("a/b/empty2", "");
    root.add_file("c/\xf0\x9d\x84\x9e.bin", std::string(40000, '\x5a'));
    root.directory("d/e");
    return root;
}

RomfsFingerprint fingerprint_of(const RomfsImage& image, const testing::TemporaryDirectory& dir,
                                unsigned threads = 0) {
    // Each call overwrites the same romfs.bin, so a test that needs two images at once must write
    // them itself.
    image.write(dir / "romfs.bin");
    return fingerprint(dir / "romfs.bin", threads);
}

TEST(RomfsNameHash, MatchesKnownValues) {
    // With parent 0 and no characters nothing is mixed in, and the result is the seed itself,
    // 0x075BCD15.
    EXPECT_EQ(name_hash(0, ""), 123456789u);
    // Each UTF-16 unit is XORed in after a right rotation by 5 bits: 0x075BCD15 becomes 0xA83ADE09
    // after "a", 0x4D41D692 after "b" and 0x926A0ED7 after "c".
    EXPECT_EQ(name_hash(0, utf16("abc")), 0x926A0ED7u);
    // The parent offset enters the seed: the same name under another parent differs.
    EXPECT_NE(name_hash(0x18, utf16("abc")), name_hash(0, utf16("abc")));
}

TEST(RomfsFingerprint, DigestsTheCanonicalTreeText) {
    testing::TemporaryDirectory dir;
    RomfsDirectory root;
    root.add_file("a/b.bin", "abc");
    const RomfsFingerprint result = fingerprint_of(testing::build_romfs(root), dir);

    // The canonical text is JSON without spaces, with the directories first and then the files.
    // The root counts as a directory with an empty path, and a file carries its size and the
    // digest of its payload.
    const std::string text =
        R"([["directory",""],["directory","a"],["file","a/b.bin",3,")" + sha256_bytes("abc") + R"("]])";
    // The prefix is 21 characters and a NUL; the length 22 is given because the string would
    // otherwise end before the NUL.
    EXPECT_EQ(result.sha256, sha256_bytes(std::string("velmora-romfs-tree-v1\0", 22) + text));
    EXPECT_EQ(result.files, 1u);
    EXPECT_EQ(result.directories, 2u);
    EXPECT_EQ(result.payload_bytes, 3u);
    EXPECT_EQ(result.to_json(), (json{{"sha256", result.sha256}, {"files", 1}, {"directories", 2}, {"payload_bytes", 3}}));
}

TEST(RomfsFingerprint, EscapesNamesToAsciiAndSortsByCodePoint) {
    testing::TemporaryDirectory dir;
    RomfsDirectory root;
    // Inserted out of order: the canonical text sorts "Z" < "q..." < "\u00e9".
    root.add_file("\xc3\xa9", "");
    // Covers a quote, two control characters with short escapes, DEL, which needs a numeric
    // escape, and a character that becomes a surrogate pair.
    root.add_file("q\"\t\b\x7f\xf0\x9d\x84\x9e", "");
    root.add_file("Z", "");
    const RomfsFingerprint result = fingerprint_of(testing::build_romfs(root), dir);

    const std::string empty = sha256_bytes("");
    // In the raw strings the backslashes are literal, so the digest covers the escape sequences as
    // text and not the characters they name.
    const std::string text = R"([["directory",""],["file","Z",0,")" + empty + R"("],)" +
                             R"(["file","q\"\t\b\u007f\ud834\udd1e",0,")" + empty + R"("],)" +
                             R"(["file","\u00e9",0,")" + empty + R"("]])";
    EXPECT_EQ(result.sha256, sha256_bytes(std::string("velmora-romfs-tree-v1\0", 22) + text));
}

TEST(RomfsFingerprint, PlacesSiblingsBetweenADirectoryAndItsContents) {
    testing::TemporaryDirectory dir;
    RomfsDirectory root;
    // "-" and "." sort below "/" and "0" above it, so "a-b" and "a.txt" come
    // between "a" and what lies below "a", and "a0" after it.
    root.add_file("a0/z", "");
    root.add_file("a/y", "");
    root.add_file("a/x/f", "");
    root.add_file("a.txt", "");
    root.add_file("a-b/g", "");
    const RomfsFingerprint result = fingerprint_of(testing::build_romfs(root), dir);

    const std::string e = sha256_bytes("");
    // Entries are ordered by the whole path, so "a-b" precedes "a/x". A plain depth-first walk
    // would put "a/x" directly after "a" and give another digest.
    const std::string text = R"([["directory",""],["directory","a"],["directory","a-b"],["directory","a/x"],)"
                             R"(["directory","a0"],["file","a-b/g",0,")" + e + R"("],["file","a.txt",0,")" + e +
                             R"("],["file","a/x/f",0,")" + e + R"("],["file","a/y",0,")" + e +
                             R"("],["file","a0/z",0,")" + e + R"("]])";
    EXPECT_EQ(result.sha256, sha256_bytes(std::string("velmora-romfs-tree-v1\0", 22) + text));
}

// A chain of 30,000 directories named "d" with the 4-byte file "f.bin" at the
// bottom: under 1 MiB of tables, but its paths add up to 900 MB.
testing::RomfsRecords deep_chain(std::size_t depth) {
    testing::RomfsRecords records;
    // Index 0 is the root, and each new directory becomes the parent of the next.
    std::size_t parent = 0;
    for (std::size_t level = 0; level < depth; ++level) {
        parent = records.add_directory(parent, "d");
    }
    records.add_file(parent, {"f.bin", "deep"});
    return records;
}

TEST(RomfsFingerprint, DeepTreeNeedsMemoryLinearInItsTables) {
    testing::TemporaryDirectory dir;
    testing::build_romfs(deep_chain(30000)).write(dir / "deep.bin");
    // The limit of 512 MiB lies below the 900 MB of joined paths, so the reader has to produce the
    // canonical text without holding the paths. The image is built before the limited call and
    // does not count.
    const std::string outcome = testing::run_with_memory_limit(std::uint64_t{512} << 20, [&] {
        const RomfsFingerprint result = fingerprint(dir / "deep.bin", 1);
        // Returns the whole result as one line of text, which the test compares with a fixed
        // string; 30001 there is the chain plus the root.
        return result.sha256 + " " + std::to_string(result.files) + " " + std::to_string(result.directories) + " " +
               std::to_string(result.payload_bytes);
    });
    // The digest of the canonical text written out by an independent script.
    EXPECT_EQ(outcome, "ok: 9bde148d948061bdb90817f1f14e11222da22b73c2455bcf08dc29ebac5497c8 1 30001 4");
}

TEST(RomfsFingerprint, IgnoresLayoutWrappingAndThreadCount) {
    testing::TemporaryDirectory dir;
    const RomfsDirectory tree = sample_tree();
    // The single-threaded result for the default layout is the yardstick for the layouts and
    // thread counts below.
    const RomfsFingerprint reference = fingerprint_of(testing::build_romfs(tree), dir, 1);
    EXPECT_EQ(reference.files, 7u);
    EXPECT_EQ(reference.directories, 6u);
    EXPECT_EQ(reference.payload_bytes, 9u + 3 + 1000 + 12 + 40000);

    // Moving records changes their offsets and with them the name hashes, which are seeded with
    // the parent's offset. One bucket puts all the directories into a single chain, while 29
    // buckets for seven files leave at least 22 empty.
    const std::vector<std::pair<const char*, RomfsLayout>> layouts = {
        {"ivfc", {.ivfc = true}},
        {"empty files at zero", {.empty_files_at_zero = true}},
        {"records and payloads reversed", {.reverse_records = true, .reverse_payloads = true}},
        {"gaps and other bucket counts",
         {.table_gap = 32, .payload_gap = 48, .directory_buckets = 1, .file_buckets = 29}},
        {"ivfc and everything moved",
         {.ivfc = true, .empty_files_at_zero = true, .reverse_records = true, .reverse_payloads = true,
          .table_gap = 16, .directory_buckets = 2}},
    };
    for (const auto& [name, layout] : layouts) {
        for (unsigned threads : {1u, 3u, 0u}) {
            EXPECT_EQ(fingerprint_of(testing::build_romfs(tree, layout), dir, threads), reference)
                << name << ", threads " << threads;
        }
    }

    // One payload byte, one name or one empty directory more changes the digest.
    RomfsDirectory changed = sample_tree();
    // The indices lead to a/two.txt, the 1000-byte file, so a change in the middle of a payload is
    // tested.
    changed.directories[0].files[1].data[500] = 'y';
    EXPECT_NE(fingerprint_of(testing::build_romfs(changed), dir).sha256, reference.sha256);
    RomfsDirectory renamed = sample_tree();
    // The new name is as long as the old one, so the layout stays the same and the name alone
    // makes the difference.
    renamed.files[0].name = "top.bim";
    EXPECT_NE(fingerprint_of(testing::build_romfs(renamed), dir).sha256, reference.sha256);
    RomfsDirectory extra = sample_tree();
    // Adds no file and no payload, so the difference has to come from the directory entry.
    extra.directory("d/f");
    EXPECT_NE(fingerprint_of(testing::build_romfs(extra), dir).sha256, reference.sha256);
}

struct FaultCase {
    const char* name;
    // Edits a freshly built sample_tree image in place; paths and field values in the cases refer
    // to that tree.
    std::function<void(RomfsImage&)> bend;
    const char* message;
};

// Moves directory "e" of a root-with-one-directory tree so that its record
// starts inside the root's.
void overlap_first_directory(RomfsImage& image) {
    // Takes a copy first, as the old and new places overlap. The 28 bytes are 24 of fixed fields
    // and the one-letter name, padded from 2 bytes to 4.
    const std::string record = image.table_bytes(RomfsKind::DIRECTORY, image.directory_offset("e"), 28);
    // The root's record ends at 24, so starting at 20 overlaps its last word. That word is the
    // root's name length, and the parent offset written over it is 0 as well, which leaves the
    // root readable.
    image.overwrite(RomfsKind::DIRECTORY, 20, record);
    image.set_field(RomfsKind::DIRECTORY, "", field::DIRECTORY_CHILD, 20);
}

// A record can be reached in two ways, by child and sibling links and by hash chains, and both
// must lead to the same set. unlink_file leaves a record in its chain but takes it off the tree,
// while drop_from_chains does the reverse. Since the first rule broken decides the message, a new
// case should break just the rule it is named for.
TEST(RomfsFingerprint, RefusesMalformedMetadataWithItsMessage) {
    using K = RomfsKind;
    // Many values are picked to pass the neighbouring checks: 16777220 is 16 MiB plus 4 and so
    // still aligned, and a name length of 1 << 16 is even but too long. The wrapping payload
    // starts at 2^64 - 3 and has 3 bytes, so its end computed in 64 bits is 0 and would look
    // inside the image. The bytes ED A0 80 stand for the single surrogate U+D800. Renamed entries
    // keep the length of their names in UTF-16 units, so record sizes do not change.
    const std::vector<FaultCase> cases = {
        {"header length", [](RomfsImage& i) { i.set_header(header::LENGTH, 44); }, "Invalid RomFS Level-3 header"},
        {"table before the header ends",
         [](RomfsImage& i) { i.set_header(header::DIRECTORY_HASH_OFFSET, 36); }, "Invalid RomFS metadata bounds"},
        {"misaligned table", [](RomfsImage& i) { i.set_header(header::FILE_TABLE_OFFSET, i.header(header::FILE_TABLE_OFFSET) + 2); },
         "Invalid RomFS metadata bounds"},
        {"tables out of order",
         [](RomfsImage& i) { i.set_header(header::FILE_HASH_OFFSET, i.header(header::DIRECTORY_TABLE_OFFSET)); },
         "Invalid RomFS metadata bounds"},
        {"empty table", [](RomfsImage& i) { i.set_header(header::FILE_TABLE_LENGTH, 0); }, "Invalid RomFS metadata bounds"},
        {"table over 16 MiB", [](RomfsImage& i) { i.set_header(header::FILE_TABLE_LENGTH, 16777220); },
         "Invalid RomFS metadata bounds"},
        {"table beyond the image", [](RomfsImage& i) { i.set_header(header::FILE_TABLE_LENGTH, 1 << 20); },
         "RomFS extent outside image"},
        {"hash table length not a multiple of 4",
         [](RomfsImage& i) { i.set_header(header::DIRECTORY_HASH_LENGTH, i.header(header::DIRECTORY_HASH_LENGTH) - 2); },
         "Invalid RomFS data bounds"},
        {"data offset not a multiple of 16",
         [](RomfsImage& i) { i.set_header(header::DATA_OFFSET, i.header(header::DATA_OFFSET) + 4); }, "Invalid RomFS data bounds"},
        {"data offset inside the file metadata",
         [](RomfsImage& i) { i.set_header(header::DATA_OFFSET, i.header(header::FILE_TABLE_OFFSET) / 16 * 16); },
         "Invalid RomFS data bounds"},
        {"misaligned record",
         [](RomfsImage& i) { i.set_field(K::DIRECTORY, "", field::DIRECTORY_CHILD, i.directory_offset("a") + 2); },
         "Invalid RomFS record"},
        {"record past its table",
         [](RomfsImage& i) { i.set_field(K::DIRECTORY, "a", field::DIRECTORY_FILE, i.header(header::FILE_TABLE_LENGTH) - 8); },
         "Invalid RomFS record"},
        {"odd name length", [](RomfsImage& i) { i.set_field(K::FILE, "a/one.txt", field::FILE_NAME_LENGTH, 13); },
         "Invalid RomFS name bounds"},
        {"name past its table", [](RomfsImage& i) { i.set_field(K::FILE, "a/one.txt", field::FILE_NAME_LENGTH, 1 << 16); },
         "Invalid RomFS name bounds"},
        {"slash in a name", [](RomfsImage& i) { i.rename(K::FILE, "a/one.txt", "on/.txt"); }, "Invalid RomFS name"},
        {"backslash in a name", [](RomfsImage& i) { i.rename(K::DIRECTORY, "a/b", "\\"); }, "Invalid RomFS name"},
        {"NUL in a name", [](RomfsImage& i) { i.rename(K::FILE, "top.bin", std::string("top\0bin", 7)); }, "Invalid RomFS name"},
        {"dot directory", [](RomfsImage& i) { i.rename(K::DIRECTORY, "d/e", "."); }, "Invalid RomFS name"},
        {"lone surrogate", [](RomfsImage& i) { i.rename(K::FILE, "a/one.txt", "one.tx\xed\xa0\x80"); }, "Invalid RomFS name"},
        {"root with a sibling", [](RomfsImage& i) { i.set_field(K::DIRECTORY, "", field::DIRECTORY_SIBLING, i.directory_offset("c")); },
         "Invalid RomFS ancestry"},
        {"wrong directory parent", [](RomfsImage& i) { i.set_field(K::DIRECTORY, "a/b", field::DIRECTORY_PARENT, 0); },
         "Invalid RomFS ancestry"},
        {"directory without a name", [](RomfsImage& i) { i.set_field(K::DIRECTORY, "d", field::DIRECTORY_NAME_LENGTH, 0); },
         "Invalid RomFS ancestry"},
        {"directory sibling loop",
         [](RomfsImage& i) { i.set_field(K::DIRECTORY, "d", field::DIRECTORY_SIBLING, i.directory_offset("a")); },
         "Cyclic RomFS directory"},
        {"file linked from two directories",
         [](RomfsImage& i) { i.set_field(K::DIRECTORY, "d/e", field::DIRECTORY_FILE, i.file_offset("top.bin")); },
         "Cyclic RomFS file"},
        {"file sibling loop",
         [](RomfsImage& i) { i.set_field(K::FILE, "a/empty1", field::FILE_SIBLING, i.file_offset("a/one.txt")); },
         "Cyclic RomFS file"},
        {"wrong file parent", [](RomfsImage& i) { i.set_field(K::FILE, "a/b/deep.dat", field::FILE_PARENT, i.directory_offset("a")); },
         "Invalid RomFS file bounds or ancestry"},
        {"file without a name", [](RomfsImage& i) { i.set_field(K::FILE, "top.bin", field::FILE_NAME_LENGTH, 0); },
         "Invalid RomFS file bounds or ancestry"},
        {"payload past the image", [](RomfsImage& i) { i.set_field64(K::FILE, "c/\xf0\x9d\x84\x9e.bin", field::FILE_DATA_SIZE, 1 << 20); },
         "Invalid RomFS file bounds or ancestry"},
        {"payload offset wrapping around",
         [](RomfsImage& i) { i.set_field64(K::FILE, "a/one.txt", field::FILE_DATA_OFFSET, ~std::uint64_t{0} - 2); },
         "Invalid RomFS file bounds or ancestry"},
        {"duplicate directory path", [](RomfsImage& i) { i.rename(K::DIRECTORY, "d", "c"); }, "Duplicate RomFS path"},
        {"duplicate file path", [](RomfsImage& i) { i.rename(K::FILE, "a/two.txt", "one.txt"); }, "Duplicate RomFS path"},
        {"chained record not reachable", [](RomfsImage& i) { i.unlink_file("a/one.txt"); }, "Invalid RomFS hash chain"},
        {"chain that loops",
         [](RomfsImage& i) { i.set_field(K::FILE, "a/two.txt", field::FILE_HASH_NEXT, i.file_offset("a/two.txt")); },
         "Invalid RomFS hash chain"},
        {"chain to a non-record",
         [](RomfsImage& i) { i.set_field(K::DIRECTORY, "a/b", field::DIRECTORY_HASH_NEXT, 4); }, "Invalid RomFS hash chain"},
        {"directory in no chain", [](RomfsImage& i) { i.drop_from_chains(K::DIRECTORY, "a/b"); }, "RomFS traversal and lookup differ"},
        {"file in no chain", [](RomfsImage& i) { i.drop_from_chains(K::FILE, "a/b/deep.dat"); }, "RomFS traversal and lookup differ"},
        {"directory in the wrong bucket", [](RomfsImage& i) { i.move_to_wrong_bucket(K::DIRECTORY, "d/e"); },
         "Incorrect RomFS hash bucket"},
        {"file in the wrong bucket", [](RomfsImage& i) { i.move_to_wrong_bucket(K::FILE, "a/two.txt"); }, "Incorrect RomFS hash bucket"},
        {"overlapping payloads",
         [](RomfsImage& i) { i.set_field64(K::FILE, "a/one.txt", field::FILE_DATA_OFFSET, i.data_offset("a/two.txt") + 8); },
         "Overlapping RomFS payloads"},
    };
    testing::TemporaryDirectory dir;
    for (bool ivfc : {false, true}) {
        for (const FaultCase& fault : cases) {
            // Rebuilt for each case, because bending changes the image and faults must not add up.
            RomfsImage image = testing::build_romfs(sample_tree(), {.ivfc = ivfc});
            fault.bend(image);
            image.write(dir / "romfs.bin");
            try {
                fingerprint(dir / "romfs.bin");
                // Reached when nothing was thrown. Without it an accepted image would pass
                // unnoticed; the failure is not fatal, so the remaining cases still run.
                ADD_FAILURE() << fault.name << ": accepted";
            } catch (const ValueError& error) {
                // Compares the characters; a plain equality check would compare two pointers.
                EXPECT_STREQ(error.what(), fault.message) << fault.name << (ivfc ? " (ivfc)" : "");
            }
        }
    }
}

TEST(RomfsFingerprint, RefusesOverlappingRecordsAndShortImages) {
    testing::TemporaryDirectory dir;
    RomfsDirectory root;
    root.add_file("f", "x");
    root.directory("e");
    RomfsImage image = testing::build_romfs(root);
    overlap_first_directory(image);
    image.write(dir / "overlap.bin");
    EXPECT_THROW(
        {
            try {
                fingerprint(dir / "overlap.bin");
            } catch (const ValueError& error) {
                EXPECT_STREQ(error.what(), "Overlapping RomFS records");
                // Thrown again after its text is checked, so that EXPECT_THROW still sees the
                // exception and can judge its type.
                throw;
            }
        },
        ValueError);

    const std::string whole = testing::build_romfs(root, {.ivfc = true}).bytes();
    // The cuts leave nothing, a part of the IVFC header, and the whole 4096 bytes before Level 3
    // with just four bytes of the Level-3 header behind them.
    for (std::size_t length : {std::size_t{0}, std::size_t{20}, std::size_t{4100}}) {
        testing::write_file(dir / "short.bin", whole.substr(0, length));
        try {
            fingerprint(dir / "short.bin");
            ADD_FAILURE() << length << " bytes accepted";
        } catch (const ValueError& error) {
            EXPECT_STREQ(error.what(), "RomFS extent outside image") << length;
        }
    }
}

TEST(RomfsFingerprint, AcceptsEmptyFilesSharingAnOffset) {
    testing::TemporaryDirectory dir;
    RomfsDirectory root;
    root.add_file("data", "payload");
    root.add_file("empty1", "");
    root.add_file("empty2", "");
    RomfsImage image = testing::build_romfs(root);
    // Both empty files placed inside the payload of another file.
    image.set_field64(RomfsKind::FILE, "empty1", field::FILE_DATA_OFFSET, 0);
    image.set_field64(RomfsKind::FILE, "empty2", field::FILE_DATA_OFFSET, 0);
    // An empty file covers no bytes, so it cannot overlap a payload, and its offset does not enter
    // the digest. Both calls write the same romfs.bin, which works because one finishes before the
    // other starts.
    EXPECT_EQ(fingerprint_of(image, dir).sha256, fingerprint_of(testing::build_romfs(root), dir).sha256);
}

}  // namespace
}  // namespace vornak::inputs

namespace vornak::testing {
namespace {

// Reads a little-endian number by starting at the highest byte and shifting, so the bytes 00 10
// and six zeros give 0x1000.
std::uint64_t u64_at(const std::string& bytes, std::size_t at) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

// Makes one level of the hash tree: a 32-byte SHA-256 for each 4096-byte block, joined in order.
// Empty data gives an empty result.
std::string block_hashes(std::string_view data) {
    std::string out;
    for (std::size_t at = 0; at < data.size(); at += 4096) {
        std::string block(data.substr(at, 4096));
        // Fills a short last block with zeros before hashing, so 12,388 bytes make four blocks and
        // 128 bytes of hashes; a full block is left as it is.
        block.resize(4096, '\0');
        Sha256 hash;
        hash.update(block);
        auto digest = hash.digest();
        out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    }
    return out;
}

// The fixture must write what real images hold, since every reader is tested on it.
TEST(RomfsBuilder, UsesTheToolsBucketCountsAndRealIvfcHashes) {
    // Small counts are raised to 3 or to the next odd number, as 18 becomes 19. Larger ones move
    // on past multiples of small primes: from 120 the search must skip 121, which is 11 squared,
    // and 289 itself is 17 squared, so it ends at 293.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> counts = {
        {0, 3}, {2, 3}, {3, 3}, {4, 5}, {18, 19}, {19, 19}, {20, 23}, {120, 127}, {289, 293}};
    for (auto [entries, buckets] : counts) {
        EXPECT_EQ(romfs_bucket_count(entries), buckets) << entries;
    }

    RomfsDirectory root;
    // Makes Level 3 span several blocks and end in a partial one, so both joining and padding of
    // hashes are exercised.
    root.add_generated_file("big.bin", 3 * 4096 + 100, 7);
    root.add_file("small/a.txt", "a");
    const RomfsImage image = build_romfs(root, {.ivfc = true});
    // The root and "small" are two directories, which get three buckets of 4 bytes each.
    EXPECT_EQ(image.header(romfs_header::DIRECTORY_HASH_LENGTH), 4 * 3);
    const std::string bytes = image.bytes();
    ASSERT_EQ(bytes.substr(0, 4), "IVFC");
    // The size must be read from the header, since the hash levels follow Level 3 in the file.
    const std::uint64_t level3_size = u64_at(bytes, 0x44);
    const std::string level3 = bytes.substr(0x1000, level3_size);
    EXPECT_EQ(level3.substr(0, 4), std::string("\x28\0\0\0", 4));
    // Each level is hashed from the one below it, so these two lines must run in this order.
    const std::string level2 = block_hashes(level3);
    const std::string level1 = block_hashes(level2);
    EXPECT_EQ(u64_at(bytes, 0x2C), level2.size());
    EXPECT_EQ(u64_at(bytes, 0x14), level1.size());
    // Level 1 follows Level 3, Level 2 follows Level 1, each block-aligned.
    const std::size_t level1_at = (0x1000 + level3_size + 4095) / 4096 * 4096;
    EXPECT_EQ(bytes.substr(level1_at, level1.size()), level1);
    // Level 2 is far shorter than 4096 bytes here, so Level 1 is a single hash in one block and
    // Level 2 starts exactly one block later. A tree with more than 128 blocks of Level 3 would
    // still need Level 1 to fit in that block.
    EXPECT_EQ(bytes.substr(level1_at + 4096, level2.size()), level2);
    // Level 1 fits in one block, so the master hash in the header is exactly 32 bytes.
    EXPECT_EQ(bytes.substr(0x60, 32), block_hashes(level1));
}

}  // namespace
}  // namespace vornak::testing
