// A private directory in which one run of an operation writes its files
// before they take their published name, and the removal of such
// directories left behind by runs that were killed.
//
// The directory is "{parent}/.{operation}.{16 hex digits}.partial". Every run
// holds a shared kernel-owned lock on "{parent}/.{operation}.lock" for as long
// as its directory exists; the kernel drops it with the process. A run that
// can take that lock exclusively knows that no other run of the operation is
// alive there, so every directory of the pattern is a killed run's leftover,
// and removes them before it creates its own.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vornak::inputs {

class WorkDirectory {
public:
    // Creates `parent` when missing, removes killed runs' directories when no
    // other run is alive, and creates this run's directory.
    WorkDirectory(const std::filesystem::path& parent, std::string_view operation);
    // Removes the directory with its contents unless it was published.
    ~WorkDirectory();
    WorkDirectory(const WorkDirectory&) = delete;
    WorkDirectory& operator=(const WorkDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Renames the directory to `target` in one step. False, leaving the
    // directory in place, when something already stands at `target`.
    bool publish_as(const std::filesystem::path& target);

private:
    std::filesystem::path path_;
    bool published_ = false;
#ifdef _WIN32
    void* lock_ = nullptr;
#else
    int lock_ = -1;
#endif
};

// Whether a file name is one of the operation's work directories.
bool is_work_directory_name(std::string_view name, std::string_view operation);

}  // namespace vornak::inputs
