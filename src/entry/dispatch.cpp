#include "entry/dispatch.h"

#include "desktop/guided_install.h"
#include "desktop/install_worker.h"
#include "entry/command_line.h"
#include "entry/output.h"
#include "foundation/errors.h"

namespace vornak::entry {

// The match is exact and looks at the first position only: "--play=x", or "--play" in second
// place, selects the command line.
EntryMode choose_mode(const std::vector<std::string>& arguments) {
    if (arguments.empty()) {
        return EntryMode::Window;
    }
    const std::string& first = arguments.front();
    if (first == "--play") {
        return EntryMode::Play;
    }
    if (first == "--install-worker") {
        return EntryMode::InstallWorker;
    }
    if (first == "--gui-smoke") {
        return EntryMode::GuiSmoke;
    }
    return EntryMode::CommandLine;
}

namespace {

// A mode whose owner is not part of this build yet.
int unavailable(std::ostream& out, const char* mode) {
    print_error(out, std::string(mode) + " is not available in this build yet");
    return 1;
}

// The install worker runs the guided installation.
int install_worker(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    // The lambda adapts the worker's request to the installer's argument and passes the stage
    // reporter through, so the worker protocol and the installation stay separate.
    return desktop::run_install_worker(
        arguments, out, err, [](const desktop::WorkerRequest& request, const desktop::WorkerStageReporter& report) {
            return desktop::install_private_title({request.rom, request.data_root}, report);
        });
}

// The window, or the report that this build has none.
desktop::WindowRunner window_runner(const WindowModes& modes, std::ostream& out) {
    if (modes.window) {
        return modes.window;
    }
    // The stream is captured by reference, so this runner must not outlive it. The ignored
    // parameter keeps the signature of a real window runner.
    return [&out](const std::optional<std::string>&) { return unavailable(out, "the guided window"); };
}

}  // namespace

int run_entry(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
              const WindowModes& window_modes) {
    // Advancing past the start of an empty vector is undefined, hence the separate case for no
    // arguments.
    const std::vector<std::string> rest = arguments.empty()
                                              ? std::vector<std::string>()
                                              : std::vector<std::string>(arguments.begin() + 1, arguments.end());
    switch (choose_mode(arguments)) {
    case EntryMode::Window:
        return window_runner(window_modes, out)(std::nullopt);
    case EntryMode::Play:
        return desktop::run_play_mode(rest, err, desktop::play_mode_steps(window_runner(window_modes, out)));
    case EntryMode::InstallWorker:
        return install_worker(rest, out, err);
    case EntryMode::GuiSmoke:
        return window_modes.gui_smoke ? window_modes.gui_smoke(rest) : unavailable(out, "the window self-test");
    case EntryMode::CommandLine:
        // The command line gets the full list, not the rest, because here the first argument is
        // itself part of the line to parse.
        return run_command_line(arguments, out, err);
    }
    // Reached only if the mode holds a value outside the enumerators; each case above returns.
    return 2;
}

}  // namespace vornak::entry
