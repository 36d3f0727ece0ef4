#include "foundation/native_process.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

#include "foundation/errors.h"
#include "foundation/layout.h"
#include "foundation/paths.h"
#include "foundation/text.h"

// The package folder that holds the packaged build's private shared libraries
// (a build setting); a build that names none has no private library set.
#ifndef VORNAK_PRIVATE_LIBRARY_DIR
#define VORNAK_PRIVATE_LIBRARY_DIR ""
#endif

namespace vornak {

namespace fs = std::filesystem;

namespace {

// ---- Windows PATH entries, judged as text so that any host can test them ----

struct WindowsPath {
    std::string drive;               // "c:" or "\\server\share", lower case
    std::vector<std::string> parts;  // lower case, no "." or ".."
};

std::pair<std::string, std::string> split_drive(const std::string& text) {
    if (text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0]))) {
        return {text.substr(0, 2), text.substr(2)};
    }
    if (text.rfind("\\\\", 0) == 0) {
        std::size_t server_end = text.find('\\', 2);
        if (server_end == std::string::npos) {
            return {text, ""};
        }
        std::size_t share_end = text.find('\\', server_end + 1);
        share_end = share_end == std::string::npos ? text.size() : share_end;
        return {text.substr(0, share_end), text.substr(share_end)};
    }
    return {"", text};
}

// Absolute against the current directory, separators and letter case
// normalised, "." and ".." resolved.
WindowsPath normalized_windows_path(std::string text, std::string current) {
    std::replace(text.begin(), text.end(), '/', '\\');
    std::replace(current.begin(), current.end(), '/', '\\');
    auto [drive, rest] = split_drive(text);
    const bool rooted = !rest.empty() && rest.front() == '\\';
    std::string absolute;
    if (!drive.empty() && rooted) {
        absolute = text;
    } else {
        const auto [current_drive, current_rest] = split_drive(current);
        if (drive.empty() && rooted) {
            absolute = current_drive + rest;
        } else if (drive.empty() || ascii_lower(drive) == ascii_lower(current_drive)) {
            absolute = current + "\\" + rest;
        } else {
            absolute = drive + "\\" + rest;
        }
    }
    auto [absolute_drive, tail] = split_drive(ascii_lower(absolute));
    WindowsPath path{absolute_drive, {}};
    std::size_t start = 0;
    while (start <= tail.size()) {
        std::size_t end = tail.find('\\', start);
        end = end == std::string::npos ? tail.size() : end;
        std::string part = tail.substr(start, end - start);
        if (part == "..") {
            if (!path.parts.empty()) {
                path.parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            path.parts.push_back(part);
        }
        start = end + 1;
    }
    return path;
}

// Whether a PATH entry lies inside the private directory (the directory
// itself included). Another drive has no common path and stays outside.
bool inside_private(const std::string& entry, const WindowsPath& private_directory, const std::string& current) {
    std::string unquoted = entry;
    const std::size_t first = unquoted.find_first_not_of('"');
    unquoted = first == std::string::npos ? std::string() : unquoted.substr(first);
    unquoted.erase(unquoted.find_last_not_of('"') + 1);
    const WindowsPath path = normalized_windows_path(unquoted, current);
    return path.drive == private_directory.drive && path.parts.size() >= private_directory.parts.size() &&
           std::equal(private_directory.parts.begin(), private_directory.parts.end(), path.parts.begin());
}

std::string without_private_entries(const std::string& search, const fs::path& private_libraries,
                                    const fs::path& current_directory) {
    const std::string current = current_directory.string();
    const WindowsPath private_directory = normalized_windows_path(private_libraries.string(), current);
    std::string kept;
    bool first = true;
    std::size_t start = 0;
    while (start <= search.size()) {
        std::size_t end = search.find(';', start);
        end = end == std::string::npos ? search.size() : end;
        const std::string entry = search.substr(start, end - start);
        if (!inside_private(entry, private_directory, current)) {
            kept += (first ? "" : ";") + entry;
            first = false;
        }
        start = end + 1;
    }
    return kept;
}

std::optional<fs::path> private_library_directory() {
    const std::string folder = VORNAK_PRIVATE_LIBRARY_DIR;
    if (folder.empty()) {
        return std::nullopt;
    }
    // Run from the source tree, both roots are the tree's data folder and no
    // private library set exists.
    const Roots roots = running_roots();
    if (roots.distribution == roots.installation) {
        return std::nullopt;
    }
    return roots.installation / folder;
}

#ifdef _WIN32

// Serialises every change of the process's DLL directory with the start of
// native children.
std::recursive_mutex& loader_lock() {
    static std::recursive_mutex lock;
    return lock;
}

[[noreturn]] void fail_last_error(const char* what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// The child must search the system's default directories, not the DLL
// directory the packaged build points its own loader at.
Process start_with_library_search_guard(const std::vector<std::string>& command, const ProcessOptions& options) {
    std::lock_guard<std::recursive_mutex> guard(loader_lock());
    const DWORD length = GetDllDirectoryW(0, nullptr);
    std::wstring saved(static_cast<std::size_t>(length) + 1, L'\0');
    const DWORD stored = GetDllDirectoryW(static_cast<DWORD>(saved.size()), saved.data());
    if (stored > length) {
        throw VornakError("DLL search directory changed during native launch");
    }
    saved.resize(stored);
    if (!SetDllDirectoryW(nullptr)) {
        fail_last_error("SetDllDirectoryW");
    }
    auto restore = [&] { return SetDllDirectoryW(saved.empty() ? nullptr : saved.c_str()); };
    Process child;
    try {
        child = start_process(command, options);
    } catch (...) {
        restore();
        throw;
    }
    if (!restore()) {
        // The child has started and keeps running.
        const DWORD error = GetLastError();
        child.detach();
        throw std::system_error(static_cast<int>(error), std::system_category(), "SetDllDirectoryW");
    }
    return child;
}

#endif

}  // namespace

NativeHost running_native_host() {
    std::error_code ignored;
    return {process_environment(), host_system(), private_library_directory(), fs::current_path(ignored)};
}

Environment native_process_environment() {
    return native_process_environment(running_native_host());
}

Environment native_process_environment(const NativeHost& host) {
    Environment environment = host.environment;
    if (!host.private_libraries) {
        return environment;
    }
    if (host.system == "linux") {
        // The packaged build's start-up kept the earlier loader path here.
        std::string original;
        if (auto found = environment.find("LD_LIBRARY_PATH_ORIG"); found != environment.end()) {
            original = found->second;
            environment.erase(found);
        }
        if (!original.empty()) {
            environment["LD_LIBRARY_PATH"] = original;
        } else {
            environment.erase("LD_LIBRARY_PATH");
        }
    } else if (host.system == "windows") {
        for (auto& [name, value] : environment) {
            if (ascii_lower(name) == "path") {
                value = without_private_entries(value, *host.private_libraries, host.current_directory);
                break;
            }
        }
    }
    return environment;
}

Environment native_helper_environment(const fs::path& executable) {
    return native_helper_environment(executable, running_native_host());
}

Environment native_helper_environment(const fs::path& executable, const NativeHost& host) {
    Environment environment = native_process_environment(host);
    if (host.system != "linux") {
        return environment;
    }
    // The variable, not only the helper's run path, so that libraries its own
    // libraries load are found beside it as well.
    const std::string directory = resolve_path(executable).parent_path().string();
    if (directory.find(':') != std::string::npos) {
        throw ValueError("Native helper path cannot contain a Linux loader separator");
    }
    const std::string previous = environment.count("LD_LIBRARY_PATH") ? environment["LD_LIBRARY_PATH"] : "";
    environment["LD_LIBRARY_PATH"] = previous.empty() ? directory : directory + ":" + previous;
    return environment;
}

Process popen_native(const std::vector<std::string>& command, ProcessOptions options) {
    if (!options.environment) {
        options.environment = native_process_environment();
    }
#ifdef _WIN32
    if (private_library_directory()) {
        return start_with_library_search_guard(command, options);
    }
#endif
    return start_process(command, options);
}

CompletedProcess run_native(const std::vector<std::string>& command, bool capture_output,
                            std::optional<double> timeout_seconds, ProcessOptions options) {
    if (capture_output) {
        if (options.output.kind != StreamTarget::Kind::Inherit || options.error.kind != StreamTarget::Kind::Inherit) {
            throw ValueError("capture_output conflicts with stdout/stderr");
        }
        options.output = StreamTarget::pipe();
        options.error = StreamTarget::pipe();
    }
    Process child = popen_native(command, std::move(options));
    std::optional<std::chrono::duration<double>> timeout;
    if (timeout_seconds) {
        timeout = std::chrono::duration<double>(*timeout_seconds);
    }
    ProcessOutput output;
    try {
        output = child.communicate(timeout);
    } catch (...) {
        // The caller sees the failure itself; the child is not left behind.
        try {
            child.kill();
            child.wait();
        } catch (...) {
            // The waiting's failure is what the caller must see.
        }
        throw;
    }
    return {command, child.wait(), std::move(output.out), std::move(output.err)};
}

std::string describe_exit_status(std::int64_t status) {
    struct Diagnosis {
        std::uint32_t status;
        const char* text;
    };
    static constexpr std::array<Diagnosis, 4> DIAGNOSES{{
        {0xC0000139, "a required DLL export is missing (incompatible dependency)"},
        {0xC0000135, "a required DLL is missing"},
        {0xC000007B, "a dependency has the wrong executable format or architecture"},
        {0xC000001D, "the CPU encountered an unsupported instruction"},
    }};
    // Modulo 2^32, so the signed and the unsigned form of a status both match.
    const auto key = static_cast<std::uint32_t>(status);
    for (const Diagnosis& diagnosis : DIAGNOSES) {
        if (diagnosis.status == key) {
            char code[11];
            std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(key));
            return std::string(code) + ": " + diagnosis.text +
                   ". This failed before ROM processing. Use a freshly extracted complete release, without mixing "
                   "DLLs from other builds. If it persists, report your Windows version and this code";
        }
    }
    return std::to_string(status);
}

}  // namespace vornak
