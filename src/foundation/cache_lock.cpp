/*
 * Takes an exclusive file lock without waiting and ties it to a movable CacheLock that owns the
 * open handle or descriptor. Both platform versions follow the same order: open or create the
 * file, refuse the old format, write a byte if the file is empty, then ask the kernel for the
 * lock. The CacheLock takes ownership right after the open, so every later throw also closes the
 * file.
 */
#include "foundation/cache_lock.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include "foundation/errors.h"

namespace vornak {

namespace fs = std::filesystem;

namespace {

// Only the four characters are compared, without the terminating null, to match the four-byte head
// read from the file. A file starting with "pid=12" is refused even when no process holds it.
constexpr char LEGACY_PREFIX[] = "pid=";

}  // namespace

CacheLock::~CacheLock() { close(); }

// The members start from their empty defaults, so the close inside the assignment finds nothing to
// release.
CacheLock::CacheLock(CacheLock&& other) noexcept { *this = std::move(other); }

CacheLock& CacheLock::operator=(CacheLock&& other) noexcept {
    // Without this check, moving a lock onto itself would release it.
    if (this != &other) {
        close();
#ifdef _WIN32
        handle_ = other.handle_;
        // The source is emptied so that only one object closes the handle.
        other.handle_ = nullptr;
#else
        descriptor_ = other.descriptor_;
        other.descriptor_ = -1;
#endif
    }
    return *this;
}

bool CacheLock::held() const {
#ifdef _WIN32
    return handle_ != nullptr;
#else
    return descriptor_ >= 0;
#endif
}

// Resetting the member makes a second call do nothing, so an explicit release followed by the
// destructor closes only once.
void CacheLock::close() noexcept {
#ifdef _WIN32
    if (handle_ != nullptr) {
        CloseHandle(handle_);
        handle_ = nullptr;
    }
#else
    if (descriptor_ >= 0) {
        ::close(descriptor_);
        descriptor_ = -1;
    }
#endif
}

void release_cache_lock(CacheLock& lock) { lock.close(); }

#ifdef _WIN32

CacheLock acquire_cache_lock(const fs::path& path) {
    // Sharing is left open, so exclusion comes from the byte lock and not from the open.
    // OPEN_ALWAYS keeps the contents of an existing file for the prefix check.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw fs::filesystem_error("cannot open lock file", path,
                                   std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    }
    CacheLock lock;
    lock.handle_ = handle;  // closed by the lock on every failure below

    char head[4] = {};
    DWORD count = 0;
    if (!ReadFile(handle, head, sizeof head, &count, nullptr)) {
        throw fs::filesystem_error("cannot read lock file", path,
                                   std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    }
    if (count == sizeof head && std::memcmp(head, LEGACY_PREFIX, sizeof head) == 0) {
        throw ValueError("Legacy build lock exists; close the old Vornak before removing it: " + path.string());
    }
    if (count == 0) {
        // A byte must exist to be locked.
        DWORD written = 0;
        if (!WriteFile(handle, "\0", 1, &written, nullptr) || written != 1) {
            throw fs::filesystem_error("cannot write lock file", path,
                                       std::error_code(static_cast<int>(GetLastError()), std::system_category()));
        }
    }
    // The zeroed structure means offset 0, and one byte is locked there. Every process must lock
    // the same range, or the locks would not exclude each other.
    OVERLAPPED at_start{};
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at_start)) {
        throw fs::filesystem_error("lock is held", path,
                                   std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    }
    return lock;
}

#else

CacheLock acquire_cache_lock(const fs::path& path) {
    // O_CLOEXEC keeps the descriptor out of executed programs; an inherited copy would hold the
    // lock after this process closed its own.
    int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        throw fs::filesystem_error("cannot open lock file", path, std::error_code(errno, std::generic_category()));
    }
    CacheLock lock;
    lock.descriptor_ = descriptor;  // closed by the lock on every failure below

    char head[4] = {};
    ssize_t count;
    // A signal can interrupt the read before it delivers data, so EINTR means another try and not
    // a failure.
    do {
        count = ::pread(descriptor, head, sizeof head, 0);
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        throw fs::filesystem_error("cannot read lock file", path, std::error_code(errno, std::generic_category()));
    }
    if (count == static_cast<ssize_t>(sizeof head) && std::memcmp(head, LEGACY_PREFIX, sizeof head) == 0) {
        throw ValueError("Legacy build lock exists; close the old Vornak before removing it: " + path.string());
    }
    if (count == 0 && ::pwrite(descriptor, "\0", 1, 0) != 1) {
        // A byte must exist to be locked.
        throw fs::filesystem_error("cannot write lock file", path, std::error_code(errno, std::generic_category()));
    }
    int result;
    // flock belongs to the open file description, so a second acquire in the same process, which
    // opens the file anew, is refused too. LOCK_NB turns a held lock into an error instead of a
    // wait.
    do {
        result = ::flock(descriptor, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        throw fs::filesystem_error("lock is held", path, std::error_code(errno, std::generic_category()));
    }
    return lock;
}

#endif

}  // namespace vornak
