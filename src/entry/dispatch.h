// Entry dispatch: the first argument alone chooses the mode.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vornak::entry {

enum class EntryMode {
    Window,         // no arguments
    Play,           // --play
    InstallWorker,  // --install-worker
    GuiSmoke,       // --gui-smoke
    CommandLine,    // anything else, --help and -h included
};

EntryMode choose_mode(const std::vector<std::string>& arguments);

// Runs the chosen mode with the arguments after the program name and gives
// the process exit status.
int run_entry(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace vornak::entry
