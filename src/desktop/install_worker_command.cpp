// The worker's command line and its event stream around one installation.
#include <exception>

#include <CLI/CLI.hpp>

#include "desktop/install_worker.h"
#include "foundation/errors.h"
#include "foundation/paths.h"
#include "foundation/text.h"

namespace vornak::desktop {

// Keeps out for event lines alone: usage and parse complaints go to err. Once parsing has
// succeeded, a standard exception becomes an "error" event with status 1.
int run_install_worker(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                       const WorkerInstaller& install) {
    std::string rom;
    std::string data_root;
    std::int64_t owner_pid = 0;
    CLI::App app{"Run one guided installation and report it as JSON lines.", "VelmoraVornak --install-worker"};
    app.add_option("--rom", rom, "cartridge image or extracted-data folder")->required();
    app.add_option("--data-root", data_root, "data root")->required();
    // The option is kept because its count tells an absent owner from a given 0, which watch_owner
    // refuses.
    CLI::Option* owner = app.add_option("--owner-pid", owner_pid, "process id of the owner");
    try {
        // This parse overload takes the arguments last first.
        std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
        app.parse(reversed);
    } catch (const CLI::CallForHelp& help) {
        app.exit(help, err, err);
        // Asking for help also gives 2, since no installation ran.
        return 2;
    } catch (const CLI::ParseError& complaint) {
        app.exit(complaint, err, err);
        return 2;
    }

    const auto emit = [&out](std::string_view event, const ordered_json& payload) {
        out << worker_event_line(event, payload) << '\n';
        // Lets the reader see each stage as it happens rather than when a buffer fills.
        out.flush();
    };
    try {
        // Bound before installing, so that processes started by the installation belong to the
        // job.
        bind_worker_lifetime();
        if (owner->count() > 0) {
            watch_owner(owner_pid);
        }
        // Both paths are expanded and checked before anything is read or
        // written, as on the command line.
        WorkerRequest request{expand_user(path_from_utf8(rom)), expand_user(path_from_utf8(data_root))};
        require_utf8_path(request.rom);
        require_utf8_path(request.data_root);
        const ordered_json result = install(
            request, [&emit](std::string_view stage, std::string_view message) {
                emit("stage", ordered_json::array({std::string(stage), std::string(message)}));
            });
        emit("complete", result);
        return 0;
    } catch (const std::exception& failure) {
        // The message may hold bytes that are not UTF-8, so they are replaced before it becomes
        // JSON.
        emit("error", decode_utf8_replacing(failure_message(failure)));
        return 1;
    }
}

}  // namespace vornak::desktop
