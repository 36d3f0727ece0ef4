// A lock file that names its holder and vanishes with it: created
// exclusively, it carries a kernel-owned lock for as long as its holder keeps
// it open. A holder that dies leaves the file behind but not the lock, so the
// next taker sees that nobody holds it and takes it over instead of being
// shut out for good.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace vornak {

class OwnedLockFile {
public:
    OwnedLockFile() = default;
    // Releases the lock (see release()).
    ~OwnedLockFile();
    OwnedLockFile(OwnedLockFile&& other) noexcept;
    OwnedLockFile& operator=(OwnedLockFile&& other) noexcept;
    OwnedLockFile(const OwnedLockFile&) = delete;
    OwnedLockFile& operator=(const OwnedLockFile&) = delete;

    // Deletes the file while it is still locked, then drops the lock.
    void release() noexcept;

private:
    friend std::optional<OwnedLockFile> try_take_lock_file(const std::filesystem::path& path,
                                                           std::string_view content);
    std::filesystem::path path_;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int descriptor_ = -1;
#endif
};

// Creates the lock file holding `content`, or takes over one whose holder is
// gone (rewriting its content). Gives nothing while a living holder has it.
// Never waits. File-system failures are std::system_error.
std::optional<OwnedLockFile> try_take_lock_file(const std::filesystem::path& path, std::string_view content);

}  // namespace vornak
