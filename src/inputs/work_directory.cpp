/*
 * Gives one run of an operation its own hidden directory and later renames it to its final name or
 * deletes it. The constructor tries the operation's lock exclusively without waiting, sweeps old
 * directories if it got it, and only then settles on a shared lock and creates its directory.
 * publish_as marks the directory as published, which tells the destructor to leave it alone. The
 * Windows and POSIX sections define the same set of helpers, so the class itself is free of
 * platform code.
 */
#include "inputs/work_directory.h"

#include <cerrno>
#include <cstdint>
#include <random>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include "foundation/native_file.h"

namespace vornak::inputs {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SUFFIX = ".partial";
constexpr std::size_t RANDOM_DIGITS = 16;

std::string random_digits() {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::random_device device;
    // Each draw supplies 32 bits: the first is shifted into the upper half and the second fills
    // the lower one.
    std::uint64_t value = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    std::string text;
    // Sixteen rounds of four bits use up the 64-bit value, lowest digit first, so a value ending
    // in 0x2f gives text starting "f2".
    for (std::size_t i = 0; i < RANDOM_DIGITS; ++i, value >>= 4) {
        text += DIGITS[value & 0xF];
    }
    return text;
}

// Removes every directory of the pattern; a failure leaves it to a later run.
void remove_leftovers(const fs::path& parent, std::string_view operation) {
    std::error_code error;
    for (fs::directory_iterator entry(parent, error), end; !error && entry != end; entry.increment(error)) {
        const fs::path& path = entry->path();
        std::error_code ignored;
        // is_directory follows links, so symlink_status is asked first: a link with a matching
        // name stays where it is. Errors on one entry go to `ignored` and do not end the loop.
        if (is_work_directory_name(path.filename().string(), operation) && !fs::is_symlink(entry->symlink_status(ignored)) &&
            entry->is_directory(ignored)) {
            fs::remove_all(path, ignored);
        }
    }
}

#ifdef _WIN32

// Whole-file locks through one locked byte, as the other locks do.
void* open_lock(const fs::path& path) {
    // The share flags let several runs have the file open at once; exclusion comes from LockFileEx
    // alone.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw fs::filesystem_error("cannot open lock file", path, last_system_error());
    }
    return handle;
}

// False covers every failure, not just a lock held elsewhere; the constructor then merely skips
// the sweep.
bool lock_exclusive_now(void* handle) {
    OVERLAPPED at_start{};
    return LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at_start) != 0;
}

void lock_shared(void* handle, bool holding_exclusive, const fs::path& path) {
    OVERLAPPED at_start{};
    // The exclusive lock is dropped before the shared one is requested, so another run may get in
    // between. Its sweep cannot hit this run, whose directory is created only after this function
    // returns.
    if (holding_exclusive) {
        UnlockFileEx(handle, 0, 1, 0, &at_start);
    }
    // Waits only while another run removes leftovers.
    if (!LockFileEx(handle, 0, 0, 1, 0, &at_start)) {
        throw fs::filesystem_error("cannot lock file", path, last_system_error());
    }
}

void close_lock(void* handle) {
    if (handle != nullptr) {
        CloseHandle(handle);
    }
}

bool rename_no_replace(const fs::path& from, const fs::path& to) {
    if (MoveFileExW(from.c_str(), to.c_str(), 0)) {
        return true;
    }
    const DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
        return false;
    }
    throw fs::filesystem_error("cannot rename", from, to, last_system_error());
}

#else

int open_lock(const fs::path& path) {
    // A flock belongs to the open file description, so a child process that inherited the
    // descriptor could keep the lock alive after this run ends; O_CLOEXEC prevents that for
    // executed programs.
    const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        throw fs::filesystem_error("cannot open lock file", path, last_system_error());
    }
    return descriptor;
}

int flock_retrying(int descriptor, int operation) {
    int result;
    do {
        result = ::flock(descriptor, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

bool lock_exclusive_now(int descriptor) {
    return flock_retrying(descriptor, LOCK_EX | LOCK_NB) == 0;
}

void lock_shared(int descriptor, bool, const fs::path& path) {
    // Converts an exclusive lock in place. Waits only while another run
    // removes leftovers, which it does before its own directory exists.
    if (flock_retrying(descriptor, LOCK_SH) != 0) {
        throw fs::filesystem_error("cannot lock file", path, last_system_error());
    }
}

void close_lock(int descriptor) {
    if (descriptor >= 0) {
        ::close(descriptor);
    }
}

bool rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno == EEXIST) {
        return false;
    }
    // ENOSYS means the kernel lacks the call. An EINVAL with another cause also falls through, and
    // the plain rename below then reports it.
    if (errno != EINVAL && errno != ENOSYS) {
        throw fs::filesystem_error("cannot rename", from, to, last_system_error());
    }
    // A file system without the flag: rename(2) fails on anything but an
    // empty directory, which is then replaced.
    std::error_code error;
    fs::rename(from, to, error);
    if (error == std::errc::directory_not_empty || error == std::errc::file_exists ||
        error == std::errc::not_a_directory) {
        return false;
    }
    if (error) {
        throw fs::filesystem_error("cannot rename", from, to, error);
    }
    return true;
}

#endif

}  // namespace

bool is_work_directory_name(std::string_view name, std::string_view operation) {
    const std::size_t head = 1 + operation.size() + 1;  // "." operation "."
    // The length is compared first, which keeps the later indexes and substr calls in range. For
    // the operation "import", head is 8 and the full length is 8 + 16 + 8 = 32.
    if (name.size() != head + RANDOM_DIGITS + SUFFIX.size() || name[0] != '.' ||
        name.substr(1, operation.size()) != operation || name[head - 1] != '.' ||
        name.substr(head + RANDOM_DIGITS) != SUFFIX) {
        return false;
    }
    const std::string_view digits = name.substr(head, RANDOM_DIGITS);
    return digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

WorkDirectory::WorkDirectory(const fs::path& parent, std::string_view operation) {
    fs::create_directories(parent);
    const fs::path lock_path = parent / ("." + std::string(operation) + ".lock");
    lock_ = open_lock(lock_path);
    try {
        const bool alone = lock_exclusive_now(lock_);
        if (alone) {
            remove_leftovers(parent, operation);
        }
        // The shared lock must be held before the directory exists, or another starting run could
        // lock exclusively and sweep it away.
        lock_shared(lock_, alone, lock_path);
        for (;;) {
            path_ = parent / ("." + std::string(operation) + "." + random_digits() + std::string(SUFFIX));
            // A false result means the name is already taken, so new digits are drawn; other
            // failures throw.
            if (fs::create_directory(path_)) {
                break;
            }
        }
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the lock is closed here.
        close_lock(lock_);
        throw;
    }
}

WorkDirectory::~WorkDirectory() {
    if (!published_) {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // Released only once the directory is gone or renamed.
    close_lock(lock_);
}

bool WorkDirectory::publish_as(const fs::path& target) {
    if (!rename_no_replace(path_, target)) {
        return false;
    }
    // path_ keeps the private name, so path() does not follow the rename.
    published_ = true;
    return true;
}

}  // namespace vornak::inputs
