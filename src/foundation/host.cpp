#include "foundation/host.h"

#include <cstring>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/utsname.h>
#include <unistd.h>
extern char** environ;
#endif

#include "foundation/text.h"

namespace vornak {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
std::string utf8_text(std::wstring_view wide) {
    if (wide.empty()) {
        return {};
    }
    int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                   nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr,
                        nullptr);
    return text;
}
#endif

}  // namespace

Environment process_environment() {
    Environment environment;
#ifdef _WIN32
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* entry = block; entry != nullptr && *entry != L'\0'; entry += wcslen(entry) + 1) {
        std::wstring_view text(entry);
        std::size_t equals = text.find(L'=', 1);  // "=C:" style entries start with '='
        if (equals != std::wstring_view::npos) {
            environment[utf8_text(text.substr(0, equals))] = utf8_text(text.substr(equals + 1));
        }
    }
    FreeEnvironmentStringsW(block);
#else
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        std::size_t equals = text.find('=');
        if (equals != std::string_view::npos) {
            environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
        }
    }
#endif
    return environment;
}

std::string host_machine() {
#ifdef _WIN32
    SYSTEM_INFO info;
    GetNativeSystemInfo(&info);
    switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: return "AMD64";
    case PROCESSOR_ARCHITECTURE_ARM64: return "ARM64";
    case PROCESSOR_ARCHITECTURE_INTEL: return "x86";
    default: return "unknown";
    }
#else
    utsname names{};
    if (uname(&names) != 0) {
        throw std::system_error(errno, std::generic_category(), "uname");
    }
    return names.machine;
#endif
}

std::string host_system() {
#ifdef _WIN32
    return "windows";
#else
    utsname names{};
    if (uname(&names) != 0) {
        throw std::system_error(errno, std::generic_category(), "uname");
    }
    return ascii_lower(names.sysname);
#endif
}

fs::path executable_path() {
#ifdef _WIN32
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "GetModuleFileNameW");
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    return fs::weakly_canonical(fs::path(buffer));
#else
    return fs::canonical("/proc/self/exe");
#endif
}

long current_process_id() {
#ifdef _WIN32
    return static_cast<long>(GetCurrentProcessId());
#else
    return static_cast<long>(::getpid());
#endif
}

}  // namespace vornak
