/*
 * Exercises an exclusive file lock from inside one process and from others, covering acquisition,
 * refusal, release and the death of the holder. flock conflicts between separate opens of a file,
 * so forked children stand in for rival programs: one kind probes the lock without waiting,
 * another holds it until it is killed. The tests also pin what acquisition does to the file's
 * bytes, since the file outlives the lock.
 */
#include "foundation/cache_lock.h"

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/errors.h"
#include "support/temporary_directory.h"

namespace vornak {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TemporaryDirectory;
using testing::write_file;

// Whether a separate process can take the kernel lock on the file right now.
bool other_process_can_lock(const fs::path& path) {
    pid_t child = fork();
    if (child == 0) {
        // A fresh open is needed because flock belongs to the open file description; a descriptor
        // inherited through fork would share the parent's lock and not conflict with it.
        int descriptor = open(path.c_str(), O_RDONLY);
        // _exit skips the destructors and exit handlers copied from the parent, which could
        // otherwise delete its temporary directory.
        _exit(descriptor >= 0 && flock(descriptor, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(CacheLock, ExcludesSecondAcquisitionUntilReleased) {
    TemporaryDirectory directory;
    const fs::path path = directory / ".build.lock";
    CacheLock first = acquire_cache_lock(path);
    EXPECT_TRUE(first.held());
    EXPECT_EQ(read_file(path), std::string(1, '\0'));

    EXPECT_THROW(acquire_cache_lock(path), std::system_error);  // not re-entrant
    EXPECT_FALSE(other_process_can_lock(path));

    release_cache_lock(first);
    EXPECT_FALSE(first.held());
    EXPECT_TRUE(other_process_can_lock(path));
    CacheLock again = acquire_cache_lock(path);
    EXPECT_TRUE(again.held());
    EXPECT_TRUE(fs::exists(path));
}

TEST(CacheLock, ExistingEmptyFileGainsOneZeroByteAndContentsAreKept) {
    TemporaryDirectory directory;
    write_file(directory / "empty.lock", "");
    acquire_cache_lock(directory / "empty.lock");
    EXPECT_EQ(read_file(directory / "empty.lock"), std::string(1, '\0'));

    write_file(directory / "used.lock", "abc");
    acquire_cache_lock(directory / "used.lock");
    EXPECT_EQ(read_file(directory / "used.lock"), "abc");
}

TEST(CacheLock, LegacyLockIsRefusedWithoutBeingLockedOrChanged) {
    TemporaryDirectory directory;
    const fs::path path = directory / ".object-build.lock";
    write_file(path, "pid=4242\n");
    try {
        acquire_cache_lock(path);
        FAIL() << "a legacy lock was taken";
    } catch (const ValueError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Legacy build lock exists; close the old Vornak before removing it: " + path.string());
    }
    EXPECT_EQ(read_file(path), "pid=4242\n");
    EXPECT_TRUE(other_process_can_lock(path));
}

TEST(CacheLock, VanishesWhenTheHoldingProcessIsKilled) {
    TemporaryDirectory directory;
    const fs::path path = directory / ".vornak-activation.lock";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        CacheLock lock = acquire_cache_lock(path);
        (void)write(ready[1], "x", 1);
        // Keeps the lock object alive until SIGKILL, which runs no destructor, so only the kernel
        // can drop the lock.
        pause();
        _exit(0);
    }
    char signal_byte;
    // Blocks until the child has written its byte, which it does after acquiring; without this the
    // next attempt could come first and succeed.
    ASSERT_EQ(read(ready[0], &signal_byte, 1), 1);
    EXPECT_THROW(acquire_cache_lock(path), std::system_error);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_NO_THROW(acquire_cache_lock(path));
    close(ready[0]);
    close(ready[1]);
}

}  // namespace
}  // namespace vornak
