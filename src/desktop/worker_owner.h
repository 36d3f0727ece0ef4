// The owner side of the install worker: starts the worker in a process group
// of its own, follows its event lines on a reader thread, hands them on, and
// kills the worker with its group when closing is requested.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json.h"
#include "foundation/process.h"

namespace vornak::desktop {

// One worker event: "stage", "complete" or "error" and its payload.
struct WorkerEvent {
    std::string name;
    ordered_json payload;
};

// Called on the reader thread with each stage at once and with the terminal
// event at the end.
using WorkerEventSink = std::function<void(const WorkerEvent&)>;

// The worker's command line: executable, --install-worker, --rom, --data-root
// and, when given, --owner-pid.
std::vector<std::string> worker_command(const std::filesystem::path& executable, const std::filesystem::path& rom,
                                        const std::filesystem::path& data_root,
                                        std::optional<std::int64_t> owner_pid);

// The process id of the running process, as the worker's --owner-pid.
std::int64_t current_process_id();

class WorkerOwner {
public:
    WorkerOwner() = default;
    // Requests closing and waits for the reader thread.
    ~WorkerOwner();
    WorkerOwner(const WorkerOwner&) = delete;
    WorkerOwner& operator=(const WorkerOwner&) = delete;

    // Starts the reader thread (named thread_name when given), which starts
    // the worker in working_directory and hands its events to the sink until
    // the worker has ended.
    void start(std::vector<std::string> command, std::filesystem::path working_directory, WorkerEventSink sink,
               std::string thread_name = {});

    // Asks the installation to stop: the worker is killed with its group at
    // once, and no terminal event is handed on.
    void request_close();

    // Waits for the reader thread to finish; true when it did in time.
    bool wait(std::optional<std::chrono::duration<double>> timeout = std::nullopt);

    // Whether a worker process is running now.
    bool running() const;

private:
    void follow(const std::vector<std::string>& command, const std::filesystem::path& working_directory,
                const WorkerEventSink& sink);

    mutable std::mutex mutex_;
    std::condition_variable finished_signal_;
    std::optional<Process> process_;
    bool closing_ = false;
    bool finished_ = false;
    std::thread reader_;
};

}  // namespace vornak::desktop
