/*
 * Checks that copying a region of one file into another gives the right bytes and their SHA-256,
 * whichever route does the copying. The tests write seeded pseudo-random data to a temporary
 * directory, run both routes through `copy` and compare with a slice held in memory. `copy`
 * insists on a new target, so a test removes the target before the next copy.
 */
#include "inputs/hashing_copy.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/digest.h"
#include "inputs/cartridge.h"
#include "support/temporary_directory.h"

namespace vornak::inputs {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryDirectory;

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// Copies a region of `source` into the new file `target` by the given route.
std::string copy(const fs::path& source, std::uint64_t offset, std::uint64_t size, const fs::path& target,
                 CopyRoute route) {
    const int input = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const int output = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // Closes both descriptors once the result is built, and also when `copy_hashing` throws, as
    // the refusal test makes it do.
    struct Closer {
        int a, b;
        ~Closer() { close(a), close(b); }
    } closer{input, output};
    return copy_hashing(input, source, offset, size, output, target, route);
}

const char* name_of(CopyRoute route) { return route == CopyRoute::FASTEST ? "fastest" : "buffers"; }

TEST(HashingCopy, EveryRouteWritesAndHashesTheRegion) {
    TemporaryDirectory temporary;
    // Two whole 4 MiB pieces and a short one, at an offset that is not page-aligned.
    const std::string bytes = random_bytes((9 << 20) + 1000, 3);
    testing::write_file(temporary / "source.bin", bytes);
    struct Region {
        std::uint64_t offset, size;
    };
    for (CopyRoute route : {CopyRoute::FASTEST, CopyRoute::BUFFERS}) {
        // 8388731 bytes from offset 777 make two whole pieces and 123 bytes. The empty region must
        // still leave an empty file and return the digest of no bytes.
        for (Region region : {Region{777, (8 << 20) + 123}, Region{0, 1}, Region{4096, 0}, Region{0, bytes.size()}}) {
            SCOPED_TRACE(std::string(name_of(route)) + " " + std::to_string(region.offset) + "+" +
                         std::to_string(region.size));
            const fs::path target = temporary / "copy.bin";
            const std::string expected = bytes.substr(region.offset, region.size);
            EXPECT_EQ(copy(temporary / "source.bin", region.offset, region.size, target, route), sha256_bytes(expected));
            EXPECT_TRUE(testing::read_file(target) == expected);
            fs::remove(target);
        }
    }
}

TEST(HashingCopy, SourceEndingEarlyIsRefusedByEveryRoute) {
    TemporaryDirectory temporary;
    // The source holds 5242890 bytes and 6291456 are asked for. From offset 100 the first piece is
    // complete, but the second finds just 1048486 of its 2097152 bytes.
    testing::write_file(temporary / "source.bin", random_bytes((5 << 20) + 10, 4));
    for (CopyRoute route : {CopyRoute::FASTEST, CopyRoute::BUFFERS}) {
        SCOPED_TRACE(name_of(route));
        // Ends in the second piece, and at the very first byte.
        for (std::uint64_t offset : {std::uint64_t{100}, std::uint64_t{(5 << 20) + 10}}) {
            try {
                copy(temporary / "source.bin", offset, 6 << 20, temporary / "copy.bin", route);
                ADD_FAILURE() << "accepted a region past the end at " << offset;
            } catch (const CtrRomError& error) {
                EXPECT_STREQ(error.what(), "the ROM ended while extracting RomFS");
            }
            // If a refused copy left its target behind, `O_EXCL` would make the next open fail.
            fs::remove(temporary / "copy.bin");
        }
    }
}

}  // namespace
}  // namespace vornak::inputs
