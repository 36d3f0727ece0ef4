#include "entry/dispatch.h"

#include "entry/command_line.h"
#include "entry/output.h"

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

}  // namespace

int run_entry(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    switch (choose_mode(arguments)) {
    case EntryMode::Window:
        return unavailable(out, "the guided window");
    case EntryMode::Play:
        return unavailable(out, "play mode");
    case EntryMode::InstallWorker:
        return unavailable(out, "the install worker");
    case EntryMode::GuiSmoke:
        return unavailable(out, "the window self-test");
    case EntryMode::CommandLine:
        return run_command_line(arguments, out, err);
    }
    return 2;
}

}  // namespace vornak::entry
