/*
 * Takes, holds and gives up a lock tied to a file's open handle or descriptor. On Windows the
 * exclusive-write open is itself the lock; on POSIX it is an flock on the descriptor. Taking first
 * tries to create the file and, if the name is taken, tries to lock what is there. Ownership
 * passes to the OwnedLockFile before an existing file is rewritten, so a failure on the way out
 * cleans up through release(). An object without a handle or descriptor owns nothing and deletes
 * nothing.
 */
#include "foundation/owned_lock_file.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <random>
#endif

namespace vornak {

namespace fs = std::filesystem;

OwnedLockFile::~OwnedLockFile() { release(); }

// The members start at their "nothing held" defaults, so the assignment's release() has nothing to
// delete here.
OwnedLockFile::OwnedLockFile(OwnedLockFile&& other) noexcept { *this = std::move(other); }

OwnedLockFile& OwnedLockFile::operator=(OwnedLockFile&& other) noexcept {
    if (this != &other) {
        // The lock held so far is given up first, while path_ still names its file.
        release();
        path_ = std::move(other.path_);
#ifdef _WIN32
        handle_ = std::exchange(other.handle_, nullptr);
#else
        // The source is left with -1, so its destructor cannot delete the file that now belongs
        // here.
        descriptor_ = std::exchange(other.descriptor_, -1);
#endif
    }
    return *this;
}

#ifdef _WIN32

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(static_cast<int>(GetLastError()), std::system_category()));
}

void write_content(HANDLE handle, const fs::path& path, std::string_view content) {
    LARGE_INTEGER start{};
    DWORD written = 0;
    // Cutting the file to zero length first keeps the tail of a longer earlier content from
    // surviving a takeover.
    if (!SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) || !SetEndOfFile(handle) ||
        !WriteFile(handle, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) ||
        written != content.size()) {
        fail("cannot write lock file", path);
    }
}

}  // namespace

void OwnedLockFile::release() noexcept {
    if (handle_ != nullptr) {
        // The file is marked for deletion through the handle that locks it, which needs the DELETE
        // access asked for at opening; it goes away once its handles are closed.
        FILE_DISPOSITION_INFO disposition{TRUE};
        SetFileInformationByHandle(handle_, FileDispositionInfo, &disposition, sizeof disposition);
        CloseHandle(handle_);
        handle_ = nullptr;
    }
}

// The open handle is the lock: nobody else may open the file for writing
// while it is held, and the system closes it when the holder dies.
std::optional<OwnedLockFile> try_take_lock_file(const fs::path& path, std::string_view content) {
    OwnedLockFile lock;
    lock.path_ = path;
    // FILE_SHARE_READ lets others read the content, while a second taker's request for write
    // access is refused as a sharing violation.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
        handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        // Either a living holder has the file or it vanished between the two opens. Both give
        // nothing; there is no second try here.
        if (handle == INVALID_HANDLE_VALUE &&
            (GetLastError() == ERROR_SHARING_VIOLATION || GetLastError() == ERROR_FILE_NOT_FOUND)) {
            return std::nullopt;
        }
    }
    if (handle == INVALID_HANDLE_VALUE) {
        fail("cannot create lock file", path);
    }
    // From here on a throw from write_content makes the destructor delete the file and close the
    // handle.
    lock.handle_ = handle;
    write_content(handle, path, content);
    return lock;
}

#else

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Locks without waiting; false when someone else holds the lock.
bool lock_now(int descriptor, const fs::path& path) {
    int result;
    do {
        // An flock belongs to the open file description, so the kernel drops it when the last
        // descriptor for it is closed, including when the process dies. A second open of the file
        // in the same process conflicts too.
        result = ::flock(descriptor, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        return true;
    }
    if (errno == EWOULDBLOCK) {
        return false;
    }
    fail("cannot lock lock file", path);
}

void write_content(int descriptor, const fs::path& path, std::string_view content) {
    // Truncating first matters in a takeover: "67" written over "12345" would otherwise read
    // "67345". A short write counts as a failure.
    if (::ftruncate(descriptor, 0) != 0 ||
        ::pwrite(descriptor, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) {
        fail("cannot write lock file", path);
    }
}

// Closes a descriptor that has not been handed on.
struct Closer {
    int descriptor = -1;
    ~Closer() {
        if (descriptor >= 0) {
            ::close(descriptor);
        }
    }
    // Hands the descriptor to the caller; the destructor then finds -1 and closes nothing.
    int release() { return std::exchange(descriptor, -1); }
};

// A new, locked file with the content, made visible under `path` only if
// nothing is there yet: the file appears locked in one step, so nobody can
// find it unlocked. Gives its descriptor, or -1 when the path is taken.
int create_locked(const fs::path& path, std::string_view content) {
    // The new file is made in the target's own directory because a hard link cannot cross file
    // systems. A bare file name has an empty parent, which stands for the current directory.
    const fs::path directory = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    // O_TMPFILE makes a file without a name, so it disappears by itself if anything fails before
    // it is linked.
    Closer file{::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)};
    if (file.descriptor >= 0) {
        if (!lock_now(file.descriptor, path)) {
            fail("cannot lock a new lock file", path);
        }
        write_content(file.descriptor, path, content);
        const std::string self = "/proc/self/fd/" + std::to_string(file.descriptor);
        // Following the /proc link gives the nameless file its name. Linking never replaces an
        // existing entry, so of several takers creating at once only one succeeds.
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return file.release();
        }
        if (errno == EEXIST) {
            return -1;
        }
        if (errno != ENOENT && errno != EPERM && errno != EACCES) {
            fail("cannot create lock file", path);
        }
        // No /proc: a named temporary below.
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        fail("cannot create lock file", path);
    }
    std::random_device random;
    const fs::path temporary =
        directory / ("." + path.filename().string() + "." + std::to_string(random()) + ".tmp");
    Closer named{::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (named.descriptor < 0) {
        fail("cannot create lock file", temporary);
    }
    int linked = -1;
    int error = 0;
    try {
        if (!lock_now(named.descriptor, path)) {
            fail("cannot lock a new lock file", path);
        }
        write_content(named.descriptor, path, content);
        linked = ::link(temporary.c_str(), path.c_str());
        // Kept at once, because the unlink below may change errno.
        error = errno;
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    ::unlink(temporary.c_str());
    if (linked == 0) {
        // The lock stays with the file itself, so removing the temporary name does not affect it.
        return named.release();
    }
    if (error == EEXIST) {
        return -1;
    }
    errno = error;
    fail("cannot create lock file", path);
}

}  // namespace

// The name goes before the lock. In the other order a new taker could lock the file in between and
// then have it deleted under it.
void OwnedLockFile::release() noexcept {
    if (descriptor_ >= 0) {
        ::unlink(path_.c_str());
        ::close(descriptor_);
        descriptor_ = -1;
    }
}

std::optional<OwnedLockFile> try_take_lock_file(const fs::path& path, std::string_view content) {
    OwnedLockFile lock;
    lock.path_ = path;
    // A file found unlocked may be deleted and replaced by its releaser at any
    // moment; the loop ends once a lock is held on the file the path names.
    for (;;) {
        // While the path is taken this stores -1, so leaving the function early does not delete
        // another holder's file.
        lock.descriptor_ = create_locked(path, content);
        if (lock.descriptor_ >= 0) {
            return lock;
        }
        Closer existing{::open(path.c_str(), O_RDWR | O_CLOEXEC)};
        if (existing.descriptor < 0) {
            // The file was deleted after the creation attempt found it, so creation is tried
            // again.
            if (errno == ENOENT) {
                continue;
            }
            fail("cannot open lock file", path);
        }
        if (!lock_now(existing.descriptor, path)) {
            return std::nullopt;
        }
        struct stat opened {};
        struct stat named {};
        // The lock may be on a file its releaser has already unlinked, with a new file now at the
        // path. Matching device and inode prove that both are the same file; otherwise Closer
        // closes the stale descriptor and the loop starts again.
        if (::fstat(existing.descriptor, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
            opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
            // Its holder is gone: the file is ours now.
            lock.descriptor_ = existing.release();
            // The object already owns the file, so a failed write deletes it and drops the lock.
            write_content(lock.descriptor_, path, content);
            return lock;
        }
    }
}

#endif

}  // namespace vornak
