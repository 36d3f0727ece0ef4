#include "entry/dispatch.h"

#include "desktop/guided_install.h"
#include "desktop/install_worker.h"
#include "entry/command_line.h"
#include "entry/output.h"
#include "foundation/errors.h"

namespace vornak::entry {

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
    return desktop::run_install_worker(
        arguments, out, err, [](const desktop::WorkerRequest& request, const desktop::WorkerStageReporter& report) {
            return desktop::install_private_title({request.rom, request.data_root}, report);
        });
}

// Play mode launches the active title and waits for the game. Without the
// window a failed launch is reported like a failed subcommand.
int play(std::ostream& out) {
    try {
        Process game = desktop::launch_runtime();
        const std::int64_t status = game.wait();
        return status == 0 ? 0 : 1;
    } catch (const VornakError& failure) {
        print_error(out, failure.what());
        return 1;
    }
}

}  // namespace

int run_entry(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    switch (choose_mode(arguments)) {
    case EntryMode::Window:
        return unavailable(out, "the guided window");
    case EntryMode::Play:
        return play(out);
    case EntryMode::InstallWorker:
        return install_worker(std::vector<std::string>(arguments.begin() + 1, arguments.end()), out, err);
    case EntryMode::GuiSmoke:
        return unavailable(out, "the window self-test");
    case EntryMode::CommandLine:
        return run_command_line(arguments, out, err);
    }
    return 2;
}

}  // namespace vornak::entry
