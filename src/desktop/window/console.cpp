/*
 * Lets Windows count the processes on the console; two slots suffice to tell one from several.
 */
#include "desktop/window/console.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace vornak::desktop {

void hide_own_console() {
#ifdef _WIN32
    DWORD processes[2] = {};
    if (GetConsoleProcessList(processes, 2) == 1) {
        if (HWND console = GetConsoleWindow()) {
            ShowWindow(console, SW_HIDE);
        }
    }
#endif
}

}  // namespace vornak::desktop
