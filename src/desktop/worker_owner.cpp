/*
 * Runs the install worker as a child process and turns its output lines into events for a sink.
 * start() launches a reader thread, and follow() does all the work there: it starts the process,
 * splits the output into lines, passes stages on at once and holds the terminal event back until
 * the exit status is known. The owner's threads meet the reader only through process_, closing_
 * and finished_, which mutex_ guards. request_close() kills the worker, which lets the reader run
 * to its end, and wait() or the destructor then joins it.
 */
#include "desktop/worker_owner.h"

#include <exception>
#include <string_view>

#include "foundation/errors.h"
#include "foundation/text.h"
#include "foundation/thread_name.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace vornak::desktop {

namespace fs = std::filesystem;

namespace {

// A worker line holds a whole result object; anything longer than this is
// no event and is dropped as it arrives.
constexpr std::size_t MAX_LINE_BYTES = 16 * 1024 * 1024;

// The event a line carries, if it is one.
std::optional<WorkerEvent> parse_event(std::string_view line) {
    // With exceptions turned off, text that is not JSON gives a discarded value, which is no
    // object; ordinary log lines are therefore passed over without an error.
    const ordered_json object = ordered_json::parse(decode_utf8_replacing(line), nullptr, false);
    if (!object.is_object()) {
        return std::nullopt;
    }
    const auto name = object.find("vornak_worker_event");
    if (name == object.end() || !name->is_string()) {
        return std::nullopt;
    }
    const auto payload = object.find("payload");
    // A missing payload becomes JSON null, and the event still counts.
    return WorkerEvent{name->get<std::string>(), payload == object.end() ? ordered_json() : *payload};
}

}  // namespace

std::vector<std::string> worker_command(const fs::path& executable, const fs::path& rom, const fs::path& data_root,
                                        std::optional<std::int64_t> owner_pid) {
    std::vector<std::string> command = {executable.string(), "--install-worker", "--rom", rom.string(),
                                        "--data-root", data_root.string()};
    if (owner_pid) {
        command.push_back("--owner-pid");
        command.push_back(std::to_string(*owner_pid));
    }
    return command;
}

std::int64_t current_process_id() {
#ifdef _WIN32
    return static_cast<std::int64_t>(GetCurrentProcessId());
#else
    return static_cast<std::int64_t>(::getpid());
#endif
}

WorkerOwner::~WorkerOwner() {
    // Closing comes before the join: without the kill, the join would last as long as the
    // installation.
    request_close();
    if (reader_.joinable()) {
        reader_.join();
    }
}

void WorkerOwner::start(std::vector<std::string> command, fs::path working_directory, WorkerEventSink sink,
                        std::string thread_name) {
    reader_ = std::thread([this, command = std::move(command), working_directory = std::move(working_directory),
                           sink = std::move(sink), thread_name = std::move(thread_name)] {
        if (!thread_name.empty()) {
            name_current_thread(thread_name);
        }
        follow(command, working_directory, sink);
        // The flag changes under the lock, so a thread in wait() cannot miss the signal between
        // testing it and going to sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
        finished_signal_.notify_all();
    });
}

void WorkerOwner::request_close() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag stays set, so a close requested before the process exists is still seen by follow()
    // right after it starts the worker.
    closing_ = true;
    if (process_) {
        process_->kill();
    }
}

bool WorkerOwner::wait(std::optional<std::chrono::duration<double>> timeout) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (timeout) {
            // On a timeout the reader goes on running and is not joined, so wait() can be called
            // again.
            if (!finished_signal_.wait_for(lock, *timeout, [this] { return finished_; })) {
                return false;
            }
        } else {
            finished_signal_.wait(lock, [this] { return finished_; });
        }
    }
    if (reader_.joinable()) {
        reader_.join();
    }
    return true;
}

bool WorkerOwner::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return process_.has_value();
}

void WorkerOwner::follow(const std::vector<std::string>& command, const fs::path& working_directory,
                         const WorkerEventSink& sink) {
    bool closing = false;
    try {
        ProcessOptions options;
        options.working_directory = working_directory;
        options.output = StreamTarget::pipe();
        // Both streams share one pipe, so a single reader drains them and the worker cannot block
        // on a full error pipe.
        options.error = StreamTarget::to_output();
        options.text = true;
#ifdef _WIN32
        options.creation_flags = CREATE_NO_WINDOW;
#endif
        Process* process = nullptr;
        {
            // Starting under the lock leaves no gap: request_close() either finds the process and
            // kills it, or has set closing_ before the test below.
            std::lock_guard<std::mutex> lock(mutex_);
            process_.emplace(start_process(command, options));
            // The pointer is used without the lock further on, which holds because only this
            // thread fills or resets process_.
            process = &*process_;
            if (closing_) {
                process->kill();
            }
        }

        std::optional<WorkerEvent> terminal;
        std::string pending;
        bool oversized = false;
        const auto take_line = [&](std::string_view line) {
            if (std::optional<WorkerEvent> event = parse_event(line)) {
                if (event->name == "stage") {
                    sink(*event);
                } else if (event->name == "complete" || event->name == "error") {
                    // Kept rather than sent, because the exit status can still contradict it; a
                    // later terminal event replaces an earlier one.
                    terminal = std::move(event);
                }
            }
        };
        while (std::optional<std::string> piece = process->read_output()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (closing_) {
                    process->kill();
                    break;
                }
            }
            for (const char byte : *piece) {
                if (byte != '\n') {
                    // A line of exactly 16 * 1024 * 1024 bytes is still accepted. One byte more
                    // marks it as oversized, and the rest is discarded up to the next newline,
                    // which starts afresh.
                    if (pending.size() < MAX_LINE_BYTES) {
                        pending += byte;
                    } else {
                        oversized = true;
                    }
                    continue;
                }
                if (!oversized) {
                    take_line(pending);
                }
                pending.clear();
                oversized = false;
            }
        }
        // The last line may end with the stream instead of a newline.
        if (!pending.empty() && !oversized) {
            take_line(pending);
        }

        // Waited for in short steps, so that closing can kill the worker
        // meanwhile without racing the reaping.
        std::int64_t status = 0;
        for (;;) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (const std::optional<std::int64_t> ended = process->wait_for(std::chrono::milliseconds(20))) {
                status = *ended;
                closing = closing_;
                // Reset under the same lock that saw the process end, so request_close() cannot
                // kill a process that has already been reaped.
                process_.reset();
                break;
            }
        }
        if (closing) {
            return;
        }
        if (!terminal) {
            throw VornakError("Vornak installation worker exited without a result (" + std::to_string(status) + ")");
        }
        // An error event is passed on whatever the status, since it already explains the failure;
        // only a claimed success needs a zero status.
        if (status != 0 && terminal->name == "complete") {
            throw VornakError("Vornak installation worker failed after reporting success (" +
                              std::to_string(status) + ")");
        }
        sink(*terminal);
    } catch (const std::exception& failure) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            process_.reset();
        }
        // The failure text becomes the payload of an ordinary error event. The lock is released by
        // now, so the sink may call running() without a deadlock.
        sink(WorkerEvent{"error", decode_utf8_replacing(failure.what())});
    }
}

}  // namespace vornak::desktop
