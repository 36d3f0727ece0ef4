/*
 * Builds cartridge images in memory, writes them to a temporary directory and checks what comes
 * out as code, ExHeader and RomFS files. The data takes one path: a spec becomes image bytes,
 * extraction or staging turns these into three files with digests, and publication moves the three
 * into a directory named after their combined identity. Failure cases compare the whole error text
 * and then check that the output path was not created or that existing data was left alone. Some
 * cases fork child processes, to limit memory or to kill an extraction halfway, so that the parent
 * can inspect what is left on disk. The last test runs the fixture tool as a separate process and
 * extracts the image it wrote.
 */
#include "inputs/cartridge.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "foundation/digest.h"
#include "inputs/work_directory.h"
#include "support/ctr_image_builder.h"
#include "support/process_runner.h"
#include "support/temporary_directory.h"
#include "limited_child.h"

namespace vornak::inputs {
namespace {

namespace fs = std::filesystem;
using testing::NcchSpec;
using testing::NcsdPartitions;
using testing::TemporaryDirectory;
using testing::read_file;
using testing::write_file;

// Fills the buffer with runs of four equal bytes and adds 7 at each multiple of 13, so the data
// repeats enough to shrink but is not uniform. Index 0 gives 7, indexes 4 to 7 give 1, and index
// 13 gives 3 + 7 = 10. The result depends on the size alone, so a test can build the same code
// again for comparison.
std::string compressible_code(std::size_t size) {
    std::string code(size, '\0');
    for (std::size_t i = 0; i < size; ++i) code[i] = static_cast<char>((i / 4) % 61 + (i % 13 == 0 ? 7 : 0));
    return code;
}

// The fixed seed makes the bytes the same on each run, because the output sequence of std::mt19937
// is set by the standard. Each byte is the low eight bits of one draw.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// Gives a spec that extraction accepts as it stands; tests change one property at a time to get a
// refusal. The RomFS text contains the program id, so titles with different ids also differ in
// their RomFS and a mix-up of partitions shows in the file comparison.
NcchSpec title(std::uint64_t program_id = 0x000400000F00D000) {
    NcchSpec spec;
    spec.program_id = program_id;
    spec.code = compressible_code(3000);
    spec.romfs = testing::ivfc_stub("romfs payload of " + std::to_string(program_id));
    return spec;
}

// Rounds the length up to a multiple of 512 with zero bytes, which is the form in which an
// extracted RomFS is expected. A length of 513 becomes 1024, 512 stays 512 and 0 stays 0.
std::string padded(std::string bytes) {
    bytes.resize((bytes.size() + 511) / 512 * 512, '\0');
    return bytes;
}

// Turns the expected failure into a string, so one comparison checks both that the action failed
// and why. Only CtrRomError is caught; an exception of another type leaves the helper and fails
// the test. An action that succeeds yields "no error", which matches none of the expected
// messages.
std::string message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const CtrRomError& error) {
        return error.what();
    }
    return "no error";
}

// Writes the value lowest byte first, as the image headers store it: 0x1000 becomes 00 10 00 00.
// It overwrites in place and does not grow the string, so four bytes must already exist at the
// offset.
void patch_u32(std::string& bytes, std::uint64_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
}

// Checks the returned record and the file on disk against the same expected bytes, so a correct
// digest beside a wrongly written file still fails, and the reverse too.
void expect_file(const ExtractedFile& file, const fs::path& path, const std::string& bytes) {
    EXPECT_EQ(file.path, path);
    EXPECT_EQ(file.bytes, bytes.size());
    EXPECT_EQ(file.sha256, sha256_bytes(bytes));
    EXPECT_EQ(read_file(path), bytes);
}

// The suffix is compared without regard to case and must be the last extension, so "game.3ds.bin"
// is refused. A bare "3ds" has no dot and therefore no extension.
TEST(CartridgeImage, SupportedSuffixes) {
    EXPECT_TRUE(is_supported_rom_path("a/game.3ds"));
    EXPECT_TRUE(is_supported_rom_path("game.3DS"));
    EXPECT_TRUE(is_supported_rom_path("game.Cci"));
    EXPECT_FALSE(is_supported_rom_path("game.3ds.bin"));
    EXPECT_FALSE(is_supported_rom_path("game.cia"));
    EXPECT_FALSE(is_supported_rom_path("3ds"));
}

TEST(CartridgeImage, ExtractsTheFirstUsableTitle) {
    NcchSpec compressed = title(0x0004000000ABCD00);
    compressed.compress_code = true;
    // The three section sizes add up to 2048 + 512 + 440 = 3000, the length of the code that
    // title() supplies.
    compressed.exheader.text = {0x00100000, 0, 2048};
    compressed.exheader.rodata = {0x00101000, 0, 512};
    compressed.exheader.data = {0x00102000, 0, 440};
    NcchSpec incompressible = title(0x0004000000ABCD01);
    incompressible.compress_code = true;
    // Random bytes do not shrink, so although compression is requested the code is expected to be
    // stored raw, and the matching table row expects the compressed flag to be clear.
    incompressible.code = random_bytes(5000, 3);
    NcchSpec large_romfs = title(0x0004000000ABCD02);
    // More than 4 MiB of RomFS, far larger than the other payloads here, so the copy is also
    // checked on a long file.
    large_romfs.romfs = testing::ivfc_stub(random_bytes(4 * 1024 * 1024 + 4321, 4));
    NcchSpec encrypted = title(0x0004000000BAD000);
    encrypted.encrypted = true;

    // The image is a function, so each one is built only when its row runs. The functions capture
    // the specs above by reference, which works because the loop ends before those locals do. The
    // expected spec is what the files are compared with, and the last field says whether the
    // extracted ExHeader should carry the compressed-code flag.
    struct Case {
        std::string name;
        std::string file_name;
        std::function<std::string()> image;
        NcchSpec expected;
        std::string kind;
        int partition;
        bool code_flagged_compressed;
    };
    const std::vector<Case> cases = {
        {"NCSD partition 0, compressed code", "game.3ds",
         [&] { return testing::ncsd_image_bytes({compressed, title(1)}); }, compressed, "NCSD", 0, true},
        {"NCSD partition 1 after an encrypted partition 0", "game.cci",
         [&] { return testing::ncsd_image_bytes({encrypted, compressed}); }, compressed, "NCSD", 1, true},
        {"NCSD partition 3 after empty slots", "game.3ds",
         [&] {
             NcsdPartitions partitions;
             partitions[3] = large_romfs;
             return testing::ncsd_image_bytes(partitions);
         },
         large_romfs, "NCSD", 3, false},
        {"bare NCCH named in capitals, code stored raw", "GAME.3DS",
         [&] { return testing::ncch_image_bytes(incompressible); }, incompressible, "NCCH", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory temporary;
        write_file(temporary / c.file_name, c.image());
        // Neither "deep" nor "staging" exists yet, so extraction has to create the parent
        // directory as well.
        const fs::path output = temporary / "deep" / "staging";
        const ExtractedTitleInputs inputs = extract_decrypted_rom(temporary / c.file_name, output);
        EXPECT_EQ(inputs.container_kind, c.kind);
        EXPECT_EQ(inputs.partition_index, c.partition);
        EXPECT_EQ(inputs.program_id, c.expected.program_id);
        expect_file(inputs.exheader, output / "exheader.bin",
                    testing::exheader_bytes(c.expected, c.code_flagged_compressed));
        expect_file(inputs.code, output / "code.bin", c.expected.code);
        expect_file(inputs.romfs, output / "romfs.bin", padded(c.expected.romfs));
        // Exactly three entries: a temporary or helper file left in the output would raise the
        // count.
        EXPECT_EQ(std::distance(fs::directory_iterator(output), fs::directory_iterator()), 3);
    }
}

TEST(CartridgeImage, RefusesUnusableImagesAndLeavesNoDirectory) {
    // Changes the spec before the image is built, so the builder lays out a consistent image that
    // lacks or alters one thing. The next helper works the other way round: it damages finished
    // bytes, for states in which header fields contradict the contents.
    auto ncch_with = [](const std::function<void(NcchSpec&)>& change) {
        NcchSpec spec = title();
        change(spec);
        return testing::ncch_image_bytes(spec);
    };
    // The builder reports where it put things through the placement argument, so a patch can find
    // the fields of the code entry without repeating the layout rules.
    auto patched_ncch = [](const std::function<void(std::string&, const testing::NcchPlacement&)>& change) {
        testing::NcchPlacement placement;
        std::string image = testing::ncch_image_bytes(title(), &placement);
        change(image, placement);
        return image;
    };
    NcchSpec encrypted = title();
    encrypted.encrypted = true;
    NcchSpec data_only = title(2);
    data_only.executable = false;
    NcchSpec oversize = title();
    // A footer asking for 4 GiB of output: refused before anything is allocated.
    oversize.code = std::string(24, '\0') + std::string("\x20\x00\x00\x08\xff\xff\xff\xff", 8);
    // Sets the flag without compressing, so the hand-made footer above reaches the decompressor
    // unchanged.
    oversize.code_marked_compressed = true;

    struct Case {
        std::string name;
        std::string image;
        std::string message;
    };
    // The images are built while the table is filled, unlike in the extraction test. When several
    // partitions are unusable, the expected message gives the reason for each one in partition
    // order, joined by semicolons.
    const std::vector<Case> cases = {
        {"empty partition table", testing::ncsd_image_bytes({}),
         "no usable decrypted application partition was found: the partition table is empty"},
        {"encrypted partition 0 and non-executable partition 1", testing::ncsd_image_bytes({encrypted, data_only}),
         "no usable decrypted application partition was found: partition 0 has no readable ExeFS .code section; "
         "the ROM may still be encrypted; partition 1 is not executable"},
        {"partition beyond the end of the image",
         [&] {
             std::string image = testing::ncsd_image_bytes({title()});
             // Drops the last 512 bytes but leaves the partition table alone, so partition 0
             // claims more than the file now holds.
             image.resize(image.size() - 512);
             return image;
         }(),
         "no usable decrypted application partition was found: partition 0 exceeds the ROM size"},
        {"neither NCSD nor NCCH", std::string(1024, 'x'), "the selected file is not a Nintendo 3DS NCSD/NCCH image"},
        {"shorter than a header", "NCSD", "the ROM is truncated while reading container header"},
        {"bare NCCH still encrypted", testing::ncch_image_bytes(encrypted),
         "partition 0 has no readable ExeFS .code section; the ROM may still be encrypted"},
        {"RomFS without IVFC", ncch_with([](NcchSpec& s) { s.romfs = std::string(600, '\x5a'); }),
         "the selected title RomFS is not decrypted or has an invalid IVFC header"},
        {"no ExHeader", ncch_with([](NcchSpec& s) { s.has_exheader = false; }), "partition 0 has no ExHeader"},
        {"no ExeFS", ncch_with([](NcchSpec& s) { s.has_exefs = false; }), "partition 0 has no ExeFS"},
        {"no RomFS", ncch_with([](NcchSpec& s) { s.has_romfs = false; }), "partition 0 has no RomFS"},
        {"not executable", ncch_with([](NcchSpec& s) { s.executable = false; }), "partition 0 is not executable"},
        {".code of size 0", ncch_with([](NcchSpec& s) { s.code.clear(); }),
         "ExeFS .code lies outside the selected title partition"},
        {".code past the end of the ExeFS",
         patched_ncch([](std::string& image, const testing::NcchPlacement& p) {
             // Each ExeFS entry is an eight-byte name, then a four-byte offset, then a four-byte
             // size, so + 8 reaches the offset. Setting it to 4096 pushes the 3000-byte code past
             // the end of its ExeFS.
             patch_u32(image, p.code_entry_offset + 8, 0x1000);
         }),
         "ExeFS .code lies outside the selected title partition"},
        {"RomFS past the end of the partition",
         patched_ncch([](std::string& image, const testing::NcchPlacement& p) {
             // 0x1B4 is the RomFS size in the NCCH header, counted in units of 512 bytes. Adding
             // one unit makes the RomFS claim 512 bytes more than it has, the smallest overrun
             // this field can express.
             patch_u32(image, 0x1B4, static_cast<std::uint32_t>(p.romfs_size / 512 + 1));
         }),
         "RomFS lies outside the selected title partition"},
        {"compressed code with an oversize footer", testing::ncch_image_bytes(oversize),
         "compressed ExeFS .code declares an invalid output size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory temporary;
        write_file(temporary / "game.3ds", c.image);
        const fs::path output = temporary / "out";
        EXPECT_EQ(message_of([&] { extract_decrypted_rom(temporary / "game.3ds", output); }), c.message);
        // symlink_status does not follow links, so even a dangling link left at the output path
        // would count as existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(output)));
    }
}

// A bare NCCH whose ExeFS is stretched so that its .code section spans
// `code_size` bytes, most of them a sparse hole that reads as zeros.
void write_stretched_code_image(const fs::path& path, const NcchSpec& spec, std::uint64_t code_size) {
    testing::NcchPlacement placement;
    std::string image = testing::ncch_image_bytes(spec, &placement);
    const std::uint64_t code_end = placement.code_offset + code_size;
    // The ExeFS size is counted in whole units of 512 bytes from the start of the ExeFS, so the
    // end of the code is rounded up. Rounding down would leave the tail of the section outside the
    // ExeFS, and extraction would report that instead of the size.
    const std::uint64_t exefs_units = (code_end - placement.exefs_offset + 511) / 512;
    patch_u32(image, 0x1A4, static_cast<std::uint32_t>(exefs_units));
    // + 12 skips the entry's name and offset and reaches its size field.
    patch_u32(image, placement.code_entry_offset + 12, static_cast<std::uint32_t>(code_size));
    write_file(path, image);
    // Growing a file with resize_file adds zeros, which takes little disk space where the file
    // system supports holes. The maximum keeps the call from cutting off bytes already written
    // when the stretched ExeFS ends before the image does.
    fs::resize_file(path, std::max<std::uint64_t>(image.size(), placement.exefs_offset + exefs_units * 512));
}

TEST(CartridgeImage, BoundsTheCodeSectionBeforeReadingIt) {
    NcchSpec compressed = title();
    compressed.compress_code = true;
    NcchSpec raw = title();
    raw.code = random_bytes(3000, 5);
    // The spec is held by reference, so the two specs above must outlive the table.
    struct Case {
        const char* name;
        const NcchSpec& spec;
        std::uint64_t code_size;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        // The zero footer adds nothing, so the section itself is the output size.
        {"3 GiB compressed section", compressed, std::uint64_t{3} << 30,
         "error: compressed ExeFS .code declares an invalid output size"},
        {"600 MiB raw section", raw, std::uint64_t{600} << 20, "error: uncompressed ExeFS .code exceeds 512 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory temporary;
        write_stretched_code_image(temporary / "game.3ds", c.spec, c.code_size);
        // Refused without reading the section: far less memory than it holds.
        EXPECT_EQ(testing::run_with_memory_limit(std::uint64_t{256} << 20,
                                                 [&] {
                                                     extract_decrypted_rom(temporary / "game.3ds", temporary / "out");
                                                     return std::string("extracted");
                                                 }),
                  c.outcome);
        EXPECT_FALSE(fs::exists(fs::symlink_status(temporary / "out")));
    }
}

// The names in a directory that look like extraction work directories.
std::vector<std::string> work_directories(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(".vornak-extract.", 0) == 0 && name != ".vornak-extract.lock") {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Runs an extraction in a child that is killed with SIGKILL while it writes
// romfs.bin: crossing the file-size limit raises SIGXFSZ, whose handler sends
// the kill, so the child dies at a known point without unwinding anything.
int killed_extraction(const fs::path& image, const fs::path& output) {
    const pid_t child = fork();
    if (child == 0) {
        struct sigaction action {};
        action.sa_handler = [](int) { raise(SIGKILL); };
        sigaction(SIGXFSZ, &action, nullptr);
        // The soft limit is 1 MiB per file. The 2048-byte ExHeader and the 3000-byte code stay
        // below it, so the first file to cross it is the RomFS.
        const rlimit limit{1 << 20, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &limit);
        try {
            extract_decrypted_rom(image, output);
        } catch (...) {
        }
        // Reached only if the kill did not happen, whether extraction succeeded or threw. _exit
        // ends the child at once, without running the rest of the test program in it or flushing
        // output buffers copied from the parent.
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

TEST(CartridgeImage, NextExtractionRemovesWhatKilledRunsLeft) {
    TemporaryDirectory temporary;
    NcchSpec spec = title();
    // 6 MiB of random data is well above the 1 MiB file limit in the killed child, so the kill is
    // bound to come during this copy.
    spec.romfs = testing::ivfc_stub(random_bytes(6 << 20, 9));
    write_file(temporary / "game.3ds", testing::ncch_image_bytes(spec));

    // A live run of the operation, holding its work directory.
    int to_parent[2];
    int to_child[2];
    ASSERT_EQ(pipe(to_parent), 0);
    ASSERT_EQ(pipe(to_child), 0);
    const pid_t live = fork();
    // The child creates its work directory, sends the path to the parent and then blocks in read,
    // since nothing is ever written to that pipe. This keeps the directory in use until the parent
    // sends the kill. A SIGKILL runs no destructor, so the directory then stays behind as a
    // leftover too.
    if (live == 0) {
        WorkDirectory work(temporary.path(), "vornak-extract");
        const std::string path = work.path().string();
        char byte = 0;
        const bool told = write(to_parent[1], path.data(), path.size()) == static_cast<ssize_t>(path.size());
        _exit(told && read(to_child[0], &byte, 1) >= 0 ? 0 : 1);
    }
    // With the parent's write end closed, a child that dies before sending its path makes the read
    // below return 0 and the assertion fail; otherwise the read would wait forever.
    close(to_parent[1]);
    char buffer[4096];
    const ssize_t got = read(to_parent[0], buffer, sizeof buffer);
    ASSERT_GT(got, 0);
    const fs::path live_directory(std::string(buffer, static_cast<std::size_t>(got)));

    ASSERT_EQ(killed_extraction(temporary / "game.3ds", temporary / "first"), SIGKILL);
    EXPECT_FALSE(fs::exists(temporary / "first"));
    const std::vector<std::string> after_kill = work_directories(temporary.path());
    // Two directories are expected: the one held by the live child and the one the killed
    // extraction left.
    ASSERT_EQ(after_kill.size(), 2u);
    for (const std::string& name : after_kill) {
        if (temporary / name != live_directory) {
            // Killed inside the RomFS copy, after the ExHeader and the code.
            EXPECT_EQ(fs::file_size(temporary / name / "romfs.bin"), 1u << 20);
            // The code file shows that the RomFS is written last: the kill arrives with the
            // earlier files already in place.
            EXPECT_TRUE(fs::exists(temporary / name / "code.bin"));
        }
    }

    // While a run is alive nothing is removed: its directory is not told
    // apart from a killed one's.
    extract_decrypted_rom(temporary / "game.3ds", temporary / "second");
    // An equal list also shows that the second extraction left no work directory of its own.
    EXPECT_EQ(work_directories(temporary.path()), after_kill);

    // Once no run is alive, the next run removes every leftover.
    kill(live, SIGKILL);
    // Waiting makes certain that the child has ended before the next extraction looks for live
    // runs; kill alone only sends the signal.
    waitpid(live, nullptr, 0);
    close(to_parent[0]);
    close(to_child[0]);
    close(to_child[1]);
    const ExtractedTitleInputs third = extract_decrypted_rom(temporary / "game.3ds", temporary / "third");
    EXPECT_EQ(work_directories(temporary.path()), std::vector<std::string>{});
    expect_file(third.romfs, temporary / "third" / "romfs.bin", padded(spec.romfs));
    // The cleaning must take only work directories; the finished output of an earlier run beside
    // them has to survive.
    EXPECT_EQ(read_file(temporary / "second" / "romfs.bin"), padded(spec.romfs));
}

TEST(CartridgeImage, RefusesBadPathsBeforeTouchingTheOutput) {
    TemporaryDirectory temporary;
    const std::string image = testing::ncch_image_bytes(title());
    write_file(temporary / "game.bin", image);
    write_file(temporary / "game.3ds", image);
    // The target is a valid image and the link has an accepted suffix, so being a link is the only
    // reason left for the refusal. In the same way game.bin holds the same bytes as game.3ds, and
    // only its name is wrong.
    fs::create_symlink(temporary / "game.3ds", temporary / "link.3ds");
    write_file(temporary / "taken" / "keep.txt", "mine");

    EXPECT_EQ(message_of([&] { extract_decrypted_rom(temporary / "game.bin", temporary / "a"); }),
              "Vornak accepts decrypted ROMs with .3ds or .cci extension");
    EXPECT_EQ(message_of([&] { extract_decrypted_rom(temporary / "link.3ds", temporary / "a"); }),
              "the selected ROM must be a regular local file");
    EXPECT_EQ(message_of([&] { extract_decrypted_rom(temporary / "missing.3ds", temporary / "a"); }),
              "the selected ROM does not exist: " + (temporary / "missing.3ds").string());
    EXPECT_EQ(message_of([&] { extract_decrypted_rom(temporary / "game.3ds", temporary / "taken"); }),
              "ROM extraction directory already exists: " + (temporary / "taken").string());
    EXPECT_FALSE(fs::exists(temporary / "a"));
    // An output directory that already exists is refused, not merged into or emptied, so the
    // user's file is unchanged.
    EXPECT_EQ(read_file(temporary / "taken" / "keep.txt"), "mine");

    // Without the suffix rule any name is read.
    EXPECT_EQ(extract_decrypted_rom(temporary / "game.bin", temporary / "b", false).container_kind, "NCCH");
}

TEST(CartridgeImage, IdentityCoversTheThreeDigestsInOrder) {
    TemporaryDirectory temporary;
    write_file(temporary / "game.3ds", testing::ncch_image_bytes(title()));
    const ExtractedTitleInputs inputs = extract_decrypted_rom(temporary / "game.3ds", temporary / "s");

    Sha256 expected;
    // The text is 33 characters long; the explicit length of 34 takes in the closing zero byte,
    // which a view built from the literal alone would drop.
    expected.update(std::string_view("velmora-extracted-title-inputs-v1\0", 34));
    for (const auto& [kind, path] : {std::pair{"code", "code.bin"}, {"exheader", "exheader.bin"}, {"romfs", "romfs.bin"}}) {
        Sha256 file;
        file.update(read_file(temporary / "s" / path));
        const auto digest = file.digest();
        // Each label is hashed with its terminating zero, so "code" adds 5 bytes, and is followed
        // by the digest of that file, not its contents. The order code, exheader, romfs is part of
        // the identity: another order gives another directory name for the same title.
        expected.update(std::string_view(kind, std::strlen(kind) + 1));
        expected.update(digest);
    }
    EXPECT_EQ(input_identity(inputs), expected.hex_digest());

    ExtractedTitleInputs swapped = inputs;
    // The same set of digests under exchanged labels must give a different identity.
    std::swap(swapped.code, swapped.romfs);
    EXPECT_NE(input_identity(swapped), input_identity(inputs));
}

TEST(Publication, SecondImportReusesTheFirstCopy) {
    TemporaryDirectory temporary;
    write_file(temporary / "game.3ds", testing::ncsd_image_bytes({title()}));
    const fs::path sources = temporary / "data" / "sources";

    const ExtractedTitleInputs first = extract_decrypted_rom(temporary / "game.3ds", temporary / "stage1");
    const ExtractedTitleInputs published = publish_extracted_inputs(first, sources);
    const fs::path destination = sources / input_identity(first);
    // Publication takes over the staging directory: it is gone afterwards, and the returned paths
    // point into the directory named by the identity.
    EXPECT_FALSE(fs::exists(temporary / "stage1"));
    EXPECT_EQ(published.code.path, destination / "code.bin");
    EXPECT_EQ(published.romfs.path, destination / "romfs.bin");
    EXPECT_EQ(published.romfs.sha256, first.romfs.sha256);
    EXPECT_EQ(published.container_kind, "NCSD");
    // The stamps taken as the files were written still describe them once
    // published, so their digests may be trusted without reading them again.
    for (const ExtractedFile* file : {&published.code, &published.exheader, &published.romfs}) {
        ASSERT_TRUE(file->written.has_value()) << file->path;
        EXPECT_TRUE(*file->written == file_stamp(file->path)) << file->path;
    }

    const ExtractedTitleInputs second = extract_decrypted_rom(temporary / "game.3ds", temporary / "stage2");
    // An additional file in the staging directory does not enter the identity. As the first copy
    // is reused, this file disappears with the second staging directory and must not turn up in
    // the published one.
    write_file(temporary / "stage2" / "input-adaptation.json", "{}");
    const ExtractedTitleInputs again = publish_extracted_inputs(second, sources);
    EXPECT_EQ(input_identity(second), input_identity(first));
    EXPECT_FALSE(fs::exists(temporary / "stage2"));
    EXPECT_EQ(again.exheader.path, published.exheader.path);
    // The kept copy is stamped as it was when publication hashed it.
    ASSERT_TRUE(again.romfs.written.has_value());
    EXPECT_TRUE(*again.romfs.written == file_stamp(again.romfs.path));
    EXPECT_FALSE(fs::exists(destination / "input-adaptation.json"));
    EXPECT_EQ(std::distance(fs::directory_iterator(sources), fs::directory_iterator()), 1);
}

TEST(Publication, RefusesDamagedOrMisplacedInputs) {
    TemporaryDirectory temporary;
    write_file(temporary / "game.3ds", testing::ncsd_image_bytes({title()}));
    const fs::path sources = temporary / "sources";
    const ExtractedTitleInputs first = extract_decrypted_rom(temporary / "game.3ds", temporary / "stage1");
    const std::string identity = input_identity(first);
    publish_extracted_inputs(first, sources);

    // An altered published RomFS of the same size.
    std::string romfs = read_file(sources / identity / "romfs.bin");
    // Flipping one bit of the last byte keeps the size the same, so only hashing the published
    // file again can find the change.
    romfs.back() ^= 1;
    write_file(sources / identity / "romfs.bin", romfs);
    const ExtractedTitleInputs second = extract_decrypted_rom(temporary / "game.3ds", temporary / "stage2");
    EXPECT_EQ(message_of([&] { publish_extracted_inputs(second, sources); }),
              "existing private romfs input does not match its content identity");
    // A refused publication keeps its staging files, which the next two attempts in this test use
    // again.
    EXPECT_TRUE(fs::exists(temporary / "stage2" / "romfs.bin"));
    EXPECT_EQ(read_file(sources / identity / "romfs.bin"), romfs);

    // A file where the directory should be.
    fs::remove_all(sources / identity);
    write_file(sources / identity, "not a directory");
    EXPECT_EQ(message_of([&] { publish_extracted_inputs(second, sources); }),
              "private title source path is invalid: " + (sources / identity).string());

    // Only the path differs; the bytes and digest are still right. The plain file still blocks the
    // destination at this point, so the expected message also shows that the shared staging
    // directory is checked before the destination.
    ExtractedTitleInputs scattered = second;
    write_file(temporary / "elsewhere" / "romfs.bin", read_file(second.romfs.path));
    scattered.romfs.path = temporary / "elsewhere" / "romfs.bin";
    EXPECT_EQ(message_of([&] { publish_extracted_inputs(scattered, sources); }),
              "extracted title inputs do not share one staging directory");
}

// Prepares a folder of three valid extracted files for each test. The ExHeader is kept as a member
// because tests compare the staged copy with it.
class StagingTest : public ::testing::Test {
protected:
    // Besides the call the framework makes before each test, the table test below calls this again
    // for each row, so it must be able to rebuild the folder after it was deleted.
    void SetUp() override {
        exheader_ = testing::exheader_bytes(title(0x00040000CAFE0000), false);
        write_file(folder() / "code.bin", "code bytes");
        write_file(folder() / "exheader.bin", exheader_);
        write_file(folder() / "romfs.bin", testing::ivfc_stub(random_bytes(4096, 9)));
    }
    fs::path folder() const { return temporary_ / "extracted"; }

    TemporaryDirectory temporary_;
    std::string exheader_;
};

TEST_F(StagingTest, CopiesTheThreeFiles) {
    // Large enough to travel in several pieces.
    write_file(folder() / "romfs.bin", testing::ivfc_stub(random_bytes(4 * 1024 * 1024 + 7, 9)));
    const ExtractedTitleInputs inputs = stage_directory(folder(), temporary_ / "stage");
    EXPECT_EQ(inputs.container_kind, "EXTRACTED");
    EXPECT_EQ(inputs.partition_index, 0);
    // The program id comes out of the ExHeader bytes, as a plain folder has no container header to
    // read it from. The partition index is 0 for the same reason.
    EXPECT_EQ(inputs.program_id, 0x00040000CAFE0000u);
    expect_file(inputs.code, temporary_ / "stage" / "code.bin", "code bytes");
    expect_file(inputs.exheader, temporary_ / "stage" / "exheader.bin", exheader_);
    expect_file(inputs.romfs, temporary_ / "stage" / "romfs.bin", read_file(folder() / "romfs.bin"));
}

TEST_F(StagingTest, RefusesIncompleteFoldersAndInsideOutputs) {
    struct Case {
        std::string name;
        std::function<void()> change;
        fs::path output;
        std::string message;
    };
    const fs::path outside = temporary_ / "stage";
    const std::vector<Case> cases = {
        {"output inside the folder", [] {}, folder() / "sub" / "stage", "Staging must be outside the source directory"},
        {"output is the folder", [] {}, folder(), "Staging must be outside the source directory"},
        {"ExHeader of 1024 bytes", [&] { write_file(folder() / "exheader.bin", std::string(1024, 'e')); }, outside,
         "Extracted ExHeader must contain exactly 2048 bytes"},
        {"empty code", [&] { write_file(folder() / "code.bin", ""); }, outside, "Extracted code.bin has an invalid size"},
        {"encrypted RomFS", [&] { write_file(folder() / "romfs.bin", "IVF"); }, outside,
         "Extracted romfs.bin must be a decrypted IVFC image"},
        {"code missing", [&] { fs::remove(folder() / "code.bin"); }, outside,
         "Extracted data requires a local code.bin file"},
        {"RomFS linked from elsewhere",
         [&] {
             // The RomFS is still complete and readable through the link, so it is refused for
             // being a link and not for its contents.
             fs::rename(folder() / "romfs.bin", temporary_ / "romfs.bin");
             fs::create_symlink(temporary_ / "romfs.bin", folder() / "romfs.bin");
         },
         outside, "Extracted data requires a local romfs.bin file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from a complete folder, so a change made by the row before cannot cause
        // the failure that is checked. The cleanup at the end of the loop body also removes the
        // RomFS that the link case moved out; for other rows that call finds nothing and does no
        // harm.
        SetUp();
        c.change();
        EXPECT_EQ(message_of([&] { stage_directory(folder(), c.output); }), c.message);
        EXPECT_FALSE(fs::exists(outside));
        EXPECT_FALSE(fs::exists(folder() / "sub"));
        fs::remove_all(folder());
        fs::remove_all(temporary_ / "romfs.bin");
    }

    // The last row deleted the folder, so it is rebuilt here; otherwise the link would dangle and
    // the refusal would prove nothing about links to valid folders.
    SetUp();
    fs::create_symlink(folder(), temporary_ / "linked");
    EXPECT_EQ(message_of([&] { stage_directory(temporary_ / "linked", outside); }),
              "Select a regular extracted-data directory");
}

}  // namespace
}  // namespace vornak::inputs

namespace vornak::inputs {
namespace {

// The section sizes in the JSON add up to 16384 + 2048 + 1568 = 20000, the length of the code. The
// data section asks for 2 pages although 1568 bytes fit in one page of 4096, so the checks at the
// end can tell a value taken from the JSON from one computed from the size.
TEST(FixtureTool, WritesADemoCartridgeThatExtracts) {
    TemporaryDirectory temporary;
    const std::string code = compressible_code(20000);
    const std::string romfs = testing::ivfc_stub("demo romfs");
    write_file(temporary / "code.bin", code);
    write_file(temporary / "romfs.bin", romfs);
    write_file(temporary / "exheader.json",
               R"({"title": "DEMO", "program_id": "0x0004000000DE5000", "compress_code": true,
                   "text": {"address": 1048576, "size": 16384}, "rodata": {"address": 1064960, "size": 2048},
                   "data": {"address": 1069056, "size": 1568, "pages": 2}, "bss_size": 4096})");
    const auto result = testing::run_process(VORNAK_FIXTURE_TOOL,
                                             {"cartridge", "--code", (temporary / "code.bin").string(), "--romfs",
                                              (temporary / "romfs.bin").string(), "--exheader",
                                              (temporary / "exheader.json").string(), "--partition", "2", "--output",
                                              (temporary / "demo.3ds").string()});
    ASSERT_EQ(result.exit_status, 0) << result.err;

    const ExtractedTitleInputs inputs = extract_decrypted_rom(temporary / "demo.3ds", temporary / "out");
    EXPECT_EQ(inputs.container_kind, "NCSD");
    EXPECT_EQ(inputs.partition_index, 2);
    EXPECT_EQ(inputs.program_id, 0x0004000000DE5000u);
    EXPECT_EQ(read_file(inputs.code.path), code);
    EXPECT_EQ(read_file(inputs.romfs.path), padded(romfs));
    const std::string exheader = read_file(inputs.exheader.path);
    EXPECT_EQ(exheader.substr(0, 4), "DEMO");
    EXPECT_EQ(exheader[0x0D] & 1, 1);                               // code was compressed
    EXPECT_EQ(exheader.substr(0x34, 4), std::string("\x02\0\0\0", 4));  // data pages as given
    // 1568 is 0x620, stored lowest byte first as 20 06 00 00. The explicit length of 4 keeps the
    // zero bytes in the expected string.
    EXPECT_EQ(exheader.substr(0x38, 4), std::string("\x20\x06\0\0", 4));  // data size 1568
}

}  // namespace
}  // namespace vornak::inputs
