/*
 * Names the calling thread through the platform's own call, found at run time on Windows and given
 * at most 15 bytes elsewhere.
 */
#include "foundation/thread_name.h"

#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace vornak {

void name_current_thread(std::string_view name) {
#ifdef _WIN32
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    // Looked up by name because a direct import would stop the program from loading where kernel32
    // lacks the function.
    FARPROC entry = kernel != nullptr ? GetProcAddress(kernel, "SetThreadDescription") : nullptr;
    if (entry != nullptr) {
        // Thread names are ASCII here.
        const std::wstring wide(name.begin(), name.end());
        reinterpret_cast<SetDescription>(reinterpret_cast<void*>(entry))(GetCurrentThread(), wide.c_str());
    }
#else
    ::pthread_setname_np(::pthread_self(), std::string(name.substr(0, 15)).c_str());
#endif
}

}  // namespace vornak
