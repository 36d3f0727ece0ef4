// Kernel-owned, non-waiting exclusive locks on lock files.
//
// The kernel drops the lock when the descriptor closes or the process ends,
// so a crash never leaves a stale lock. Locks are not re-entrant.
#pragma once

#include <filesystem>

namespace vornak {

class CacheLock {
public:
    CacheLock() = default;
    ~CacheLock();
    CacheLock(CacheLock&& other) noexcept;
    CacheLock& operator=(CacheLock&& other) noexcept;
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;

    bool held() const;

private:
    friend CacheLock acquire_cache_lock(const std::filesystem::path& path);
    friend void release_cache_lock(CacheLock& lock);
    void close() noexcept;

#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int descriptor_ = -1;
#endif
};

// Takes the lock at once or fails with a std::system_error; a lock file of an
// older Vornak (beginning with "pid=") is refused with a ValueError.
CacheLock acquire_cache_lock(const std::filesystem::path& path);
// Closes the descriptor; the lock file stays on disk.
void release_cache_lock(CacheLock& lock);

}  // namespace vornak
