/*
 * Asks the operating system about the machine and the running process, with separate branches for
 * Windows and for other systems. On Windows, environment and arguments are read in wide form and
 * pass through utf8_text, while elsewhere their bytes are taken as they are. Results are not kept,
 * so each call asks again. Only prepare_standard_streams changes the process, which is why it
 * belongs before other files are opened.
 */
#include "foundation/host.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>
extern char** environ;
#endif

#include "foundation/text.h"

namespace vornak {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// The first conversion only measures and the second fills a string of exactly that size. Empty
// input returns early because WideCharToMultiByte treats a length of zero as an error.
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
    // The block is a run of zero-terminated entries closed by an empty one, so each step skips an
    // entry and its terminator. Searching from index 1 splits "=C:=C:\work" into "=C:" and
    // "C:\work".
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
            // emplace keeps the first value when a name occurs twice. Later equals signs stay in
            // the value: A=b=c gives "A" and "b=c".
            environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
        }
    }
#endif
    return environment;
}

std::string host_machine() {
#ifdef _WIN32
    // For a 32-bit program on x64 Windows this call gives AMD64, where GetSystemInfo would give
    // x86.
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
    // uname spells it "Linux"; for_package compares with the lower-case form.
    return ascii_lower(names.sysname);
#endif
}

std::vector<std::string> program_arguments(int argc, char** argv) {
#ifdef _WIN32
    (void)argc;
    (void)argv;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "CommandLineToArgvW");
    }
    std::vector<std::string> arguments;
    for (int i = 1; i < count; ++i) {
        arguments.push_back(utf8_text(wide[i]));
    }
    LocalFree(wide);
    return arguments;
#else
    // With argc at zero there is no program name to skip, and the guard keeps the range from
    // starting behind its end.
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
#endif
}

bool prepare_standard_streams() {
#ifdef _WIN32
    SetConsoleOutputCP(CP_UTF8);
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    return output != nullptr && output != INVALID_HANDLE_VALUE;
#else
    bool output_open = true;
    // The upward order matters: once the lower streams are filled, the lowest free number is the
    // closed stream itself. If an earlier open failed, the new descriptor lands on another number
    // and is closed again.
    for (int stream = 0; stream <= 2; ++stream) {
        if (fcntl(stream, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // Stays false once stream 1 was found closed, even though the null device then stands in
        // for it.
        output_open = output_open && stream != STDOUT_FILENO;
        // open() takes the lowest free number: the closed stream's.
        const int null_device = open("/dev/null", stream == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null_device != -1 && null_device != stream) {
            close(null_device);
        }
    }
    return output_open;
#endif
}

fs::path executable_path() {
#ifdef _WIN32
    std::wstring buffer(MAX_PATH, L'\0');
    // A length equal to the buffer's size means the path was cut off, so the buffer doubles, from
    // 260 to 520 characters and on, until the path fits.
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
