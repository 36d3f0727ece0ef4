// The install worker: Vornak's own executable started again by the window to
// run one guided installation and report it as JSON event lines, with its
// lifetime bound to its owner's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.h"

namespace vornak::desktop {

inline constexpr int WORKER_OWNER_GONE = 125;

// What the worker installs: the cartridge image or extracted folder and the
// data root.
struct WorkerRequest {
    std::filesystem::path rom;
    std::filesystem::path data_root;
};

// Receives a stage key and a message.
using WorkerStageReporter = std::function<void(std::string_view stage, std::string_view message)>;
// Runs one installation and gives its result object.
using WorkerInstaller = std::function<ordered_json(const WorkerRequest&, const WorkerStageReporter&)>;

// One event line without its line feed: {"vornak_worker_event": name,
// "payload": payload}, members separated by ", ", names by ": ", beyond
// ASCII escaped.
std::string worker_event_line(std::string_view event, const ordered_json& payload);

// On Windows, once per process, puts the process into a job that kills every
// process in it when the worker ends. Elsewhere nothing.
void bind_worker_lifetime();

// Ends the worker at once with status 125 when the owner process ends.
void watch_owner(std::int64_t owner_pid);

// The worker entry, given the arguments after --install-worker. Writes the
// event lines to out (flushed per line) and gives the exit status: 0 after
// "complete", 1 after "error", 2 for a malformed line (usage on err).
int run_install_worker(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                       const WorkerInstaller& install);

}  // namespace vornak::desktop
