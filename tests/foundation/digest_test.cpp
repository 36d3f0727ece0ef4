/*
 * Compares digests of in-memory text, files and text fed in pieces, so that the three routes must
 * agree with each other and with known values. File sizes are chosen around HASH_CHUNK_BYTES to
 * make a file read span more than one chunk.
 */
#include "foundation/digest.h"

#include <gtest/gtest.h>

#include "support/temporary_directory.h"

namespace vornak {
namespace {

TEST(Sha256, MatchesKnownDigests) {
    EXPECT_EQ(sha256_bytes(std::string_view()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, FileDigestEqualsDigestOfItsBytesAcrossChunkBoundaries) {
    testing::TemporaryDirectory directory;
    std::string bytes(HASH_CHUNK_BYTES + 17, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The first term repeats every 256 bytes and the shift adds one every 8192, so byte 0 is 0
        // but byte 8192 is 1; equal blocks would hide a chunk read twice.
        bytes[i] = static_cast<char>(i * 31 + (i >> 13));
    }
    testing::write_file(directory / "big.bin", bytes);
    EXPECT_EQ(sha256_file(directory / "big.bin"), sha256_bytes(bytes));

    Sha256 pieces;
    pieces.update(std::string_view(bytes).substr(0, 5));
    pieces.update(std::string_view(bytes).substr(5));
    EXPECT_EQ(pieces.hex_digest(), sha256_bytes(bytes));
    EXPECT_THROW(sha256_file(directory / "missing"), std::filesystem::filesystem_error);
}

TEST(Sha256, SmallerFilesAfterALargeOneHashOnlyTheirOwnBytes) {
    testing::TemporaryDirectory directory;
    testing::write_file(directory / "big.bin", std::string(HASH_CHUNK_BYTES + 3, 'x'));
    testing::write_file(directory / "abc.txt", "abc");
    testing::write_file(directory / "empty", "");
    // The large file goes first so that any bytes left behind in a reused buffer would spoil the
    // two short digests below.
    sha256_file(directory / "big.bin");
    EXPECT_EQ(sha256_file(directory / "abc.txt"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_file(directory / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace vornak
