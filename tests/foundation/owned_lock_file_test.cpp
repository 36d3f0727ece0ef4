/*
 * Checks that a lock file shuts out a second taker while its holder lives, and that a file left
 * with no lock on it can be taken over. Each test reads the file back to see whose content it
 * carries.
 */
#include "foundation/owned_lock_file.h"

#include <gtest/gtest.h>

#include "support/temporary_directory.h"

namespace vornak {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TemporaryDirectory;
using testing::write_file;

TEST(OwnedLockFile, ExcludesWhileHeldAndVanishesOnRelease) {
    TemporaryDirectory directory;
    const fs::path path = directory / ".key.lock";
    std::optional<OwnedLockFile> first = try_take_lock_file(path, "pid=1\n");
    ASSERT_TRUE(first);
    EXPECT_EQ(read_file(path), "pid=1\n");
    EXPECT_FALSE(try_take_lock_file(path, "pid=2\n")) << "a living holder keeps it, also within one process";
    // The refused attempt must leave the holder's content untouched.
    EXPECT_EQ(read_file(path), "pid=1\n");

    first->release();
    EXPECT_FALSE(fs::exists(path));
    std::optional<OwnedLockFile> second = try_take_lock_file(path, "pid=2\n");
    ASSERT_TRUE(second);
    EXPECT_EQ(read_file(path), "pid=2\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(directory.path()), fs::directory_iterator()), 1)
        << "no temporary is left beside the lock";
}

TEST(OwnedLockFile, TakesOverTheFileOfAHolderThatIsGone) {
    TemporaryDirectory directory;
    const fs::path path = directory / ".key.lock";
    // What a killed holder leaves: the file, and no lock on it.
    write_file(path, "pid=4194303\nand more text than the new content\n");
    std::optional<OwnedLockFile> lock = try_take_lock_file(path, "pid=7\n");
    ASSERT_TRUE(lock);
    // The leftover is longer than the six new bytes, so a write that did not cut the file would
    // leave a tail here.
    EXPECT_EQ(read_file(path), "pid=7\n");
    EXPECT_FALSE(try_take_lock_file(path, "pid=8\n"));
    // Destroying the handle must remove the file just as release() does.
    lock.reset();
    EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace vornak
