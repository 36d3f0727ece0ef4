#include "desktop/play_mode.h"

#include <system_error>

#include "desktop/guided_install.h"
#include "foundation/errors.h"

namespace vornak::desktop {

namespace {

// A game ended by a signal reports it as a shell would.
int game_exit_status(std::int64_t status) {
    return status < 0 ? 128 + static_cast<int>(-status) : static_cast<int>(status & 0xFF);
}

}  // namespace

PlayModeSteps play_mode_steps(WindowRunner run_window) {
    return {std::move(run_window), [] { return load_active_title().has_value(); },
            [] { return launch_runtime(); }};
}

int run_play_mode(const std::vector<std::string>& arguments, std::ostream& err, const PlayModeSteps& steps) {
    const bool vornak = arguments.size() == 1 && arguments.front() == "--vornak";
    if (!arguments.empty() && !vornak) {
        err << "Usage: velmora [--vornak]" << std::endl;
        return 2;
    }
    if (vornak || !steps.has_active_title()) {
        return steps.run_window(std::nullopt);
    }
    std::optional<std::string> failure;
    try {
        Process game = steps.launch();
        return game_exit_status(game.wait());
    } catch (const VornakError& error) {
        failure = failure_message(error);
    } catch (const ValueError& error) {
        failure = failure_message(error);
    } catch (const std::system_error& error) {
        failure = failure_message(error);
    }
    // The window shows why the game did not start; a player who started play
    // mode from a terminal, or on a machine where the window cannot open,
    // reads it there too.
    err << *failure << std::endl;
    return steps.run_window(failure);
}

}  // namespace vornak::desktop
