// Entry dispatch: the first argument alone chooses the mode.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "desktop/play_mode.h"

namespace vornak::entry {

enum class EntryMode {
    Window,         // no arguments
    Play,           // --play
    InstallWorker,  // --install-worker
    GuiSmoke,       // --gui-smoke
    CommandLine,    // anything else, --help and -h included
};

EntryMode choose_mode(const std::vector<std::string>& arguments);

// The modes that need the desktop toolkit. The core library does not link
// it: the executable hands them in. A mode left empty is reported as not
// available in this build.
struct WindowModes {
    desktop::WindowRunner window;
    // Given the arguments after --gui-smoke.
    std::function<int(const std::vector<std::string>&)> gui_smoke;
};

// Runs the chosen mode with the arguments after the program name and gives
// the process exit status.
int run_entry(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
              const WindowModes& window_modes = {});

}  // namespace vornak::entry
