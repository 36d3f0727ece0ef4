// Play mode, the entry for players: launch the installed title and wait for
// the game, or open the guided window when there is nothing to launch.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/process.h"

namespace vornak::desktop {

// Runs the guided window, with a start-up error to show first, and gives its
// exit status.
using WindowRunner = std::function<int(const std::optional<std::string>& startup_error)>;

// The steps play mode takes; tests give their own.
struct PlayModeSteps {
    WindowRunner run_window;
    std::function<bool()> has_active_title;  // in the GUI data root
    std::function<Process()> launch;         // the runtime for the GUI data root
};

// The real steps with the given window.
PlayModeSteps play_mode_steps(WindowRunner run_window);

// Given the arguments after --play: none or exactly "--vornak". Gives the
// game's exit status, the window's, or 2 for other arguments (usage on err).
// A launch that fails writes its reason on err and opens the window with it.
int run_play_mode(const std::vector<std::string>& arguments, std::ostream& err, const PlayModeSteps& steps);

}  // namespace vornak::desktop
