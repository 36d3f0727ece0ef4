// Child processes: started with arguments, a working directory and a complete
// environment, each in a process group of its own (a job object on Windows)
// that ends with it; their output read from both pipes at once, so a chatty
// child never blocks on a full pipe, and kept as a bounded tail; waited for
// with an optional time-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "foundation/host.h"
#include "foundation/text.h"

namespace vornak {

// Where one standard stream of a child goes.
struct StreamTarget {
    // Output is for the error stream only: it goes where the output goes.
    enum class Kind { Inherit, Null, Pipe, File, Output };

    Kind kind = Kind::Inherit;
    // Kind::File: read as the input; created or truncated as an output.
    std::filesystem::path file;

    static StreamTarget inherit() { return {}; }
    static StreamTarget null() { return {Kind::Null, {}}; }
    static StreamTarget pipe() { return {Kind::Pipe, {}}; }
    static StreamTarget to_file(std::filesystem::path path) { return {Kind::File, std::move(path)}; }
    static StreamTarget to_output() { return {Kind::Output, {}}; }
};

// Each captured stream keeps at most this many of its last bytes.
inline constexpr std::size_t CAPTURE_LIMIT_BYTES = 4 * 1024 * 1024;

struct ProcessOptions {
    std::optional<std::filesystem::path> working_directory;
    // The child's complete environment; the parent's when absent.
    std::optional<Environment> environment;
    StreamTarget input;   // a pipe is not offered for the input
    StreamTarget output;
    StreamTarget error;
    // Captured output is decoded as UTF-8, undecodable bytes replaced by U+FFFD.
    bool text = false;
    // A captured stream keeps only its last capture_limit bytes; what came
    // before is dropped as it arrives.
    std::size_t capture_limit = CAPTURE_LIMIT_BYTES;
    // Windows process creation flags (CREATE_NO_WINDOW...); ignored elsewhere.
    std::uint32_t creation_flags = 0;
};

// The output read from a child's pipes: the tail of each stream.
struct ProcessOutput {
    std::string out;
    std::string err;
};

// A child outlived its time-out. Carries the output read until then.
class ProcessTimeout : public VornakError {
public:
    ProcessTimeout(const std::vector<std::string>& command, double seconds, ProcessOutput output);

    double seconds() const { return seconds_; }
    const ProcessOutput& output() const { return output_; }

private:
    double seconds_;
    ProcessOutput output_;
};

// A started child. Exit statuses are the exit code, or minus the signal
// number for a child killed by a signal (Linux); on Windows the process exit
// code as an unsigned 32-bit value.
//
// The child leads a process group of its own (on Windows, a job object).
// Killing the child kills the group; once the child has exited, whatever it
// left running in its group is killed before the child is reaped, so no
// helper outlives the handle's knowledge of it.
class Process {
public:
    Process();
    // A child still running is killed and reaped, unless detached.
    ~Process();
    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;

    std::int64_t pid() const;
    const std::vector<std::string>& command() const;

    // The exit status once the child has ended (it is then reaped).
    std::optional<std::int64_t> poll();
    std::int64_t wait();
    // Waits at most the given time; none while the child still runs.
    std::optional<std::int64_t> wait_for(std::chrono::duration<double> timeout);

    // Reads both pipes until the child has exited (or closed them) and reaps
    // it; once it has exited, only what the pipes already hold is read, so a
    // descendant holding them open is not waited for. When the time-out
    // passes first, throws ProcessTimeout; the output read so far is kept and
    // a later call goes on from there.
    ProcessOutput communicate(std::optional<std::chrono::duration<double>> timeout = std::nullopt);

    // Waits for the next piece of a piped output and gives it as read;
    // nothing once the pipe is closed. For callers that follow the output as
    // it comes instead of capturing it; not mixed with communicate().
    std::optional<std::string> read_output();

    // Asks the child's group to end (SIGTERM), or ends it at once (SIGKILL);
    // both end the job on Windows. Nothing happens once it has been reaped.
    void terminate();
    void kill();

    // Lets the child (and its group) outlive this handle.
    void detach();

    struct State;

private:
    friend Process start_process(const std::vector<std::string>& command, const ProcessOptions& options);
    std::unique_ptr<State> state_;
};

// Starts command[0] with the rest as its arguments. A program name without a
// directory is looked up in the PATH of the child's environment. A program
// that cannot be started fails with the system's error; no child remains.
Process start_process(const std::vector<std::string>& command, const ProcessOptions& options = {});

}  // namespace vornak
