#include "foundation/process.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace vornak {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

namespace {

constexpr std::size_t READ_CHUNK_BYTES = 65536;
// Once the child has exited, at most this much more is read from each pipe.
constexpr std::size_t AFTER_EXIT_BYTES = 1048576;

std::string command_text(const std::vector<std::string>& command) {
    std::string text;
    for (const std::string& argument : command) {
        text += (text.empty() ? "" : " ") + argument;
    }
    // Arguments are outside text (paths above all) and may not be UTF-8.
    return decode_utf8_replacing(text);
}

std::string seconds_text(double seconds) {
    std::ostringstream stream;
    stream << seconds;
    return stream.str();
}

// Time left until a deadline, never negative; none without a deadline.
std::optional<Seconds> time_left(const std::optional<Clock::time_point>& deadline) {
    if (!deadline) {
        return std::nullopt;
    }
    return std::max(Seconds(0), Seconds(*deadline - Clock::now()));
}

// One captured stream: only its last bytes are kept, the front dropped in
// large steps so that each byte is moved at most once more.
struct CapturedStream {
    std::string bytes;
    bool cut = false;

    void append(const char* data, std::size_t count, std::size_t limit) {
        if (count >= limit) {
            bytes.assign(data + (count - limit), limit);
            cut = true;
            return;
        }
        bytes.append(data, count);
        if (bytes.size() > 2 * limit) {
            bytes.erase(0, bytes.size() - limit);
            cut = true;
        }
    }

    // The last `limit` bytes. A text tail never starts inside a character
    // that lost its first bytes.
    std::string_view tail(std::size_t limit, bool text) const {
        std::string_view kept(bytes);
        if (kept.size() > limit) {
            kept.remove_prefix(kept.size() - limit);
        }
        const bool shortened = cut || kept.size() < bytes.size();
        for (int skipped = 0; text && shortened && skipped < 3 && !kept.empty() &&
                              (static_cast<unsigned char>(kept[0]) & 0xC0) == 0x80;
             ++skipped) {
            kept.remove_prefix(1);
        }
        return kept;
    }
};

}  // namespace

ProcessTimeout::ProcessTimeout(const std::vector<std::string>& command, double seconds, ProcessOutput output)
    : VornakError("Command '" + command_text(command) + "' timed out after " + seconds_text(seconds) + " seconds"),
      seconds_(seconds),
      output_(std::move(output)) {}

// ---- the handle --------------------------------------------------------------

struct Process::State {
    std::vector<std::string> command;
    bool text = false;
    std::size_t capture_limit = CAPTURE_LIMIT_BYTES;
    bool reaped = false;
    bool detached = false;
    std::int64_t status = 0;
    CapturedStream out;
    CapturedStream err;
#ifdef _WIN32
    HANDLE process = nullptr;
    // The job holding the child and everything it starts; closing it ends them.
    HANDLE job = nullptr;
    DWORD pid = 0;
    HANDLE out_pipe = nullptr;
    HANDLE err_pipe = nullptr;
#else
    pid_t pid = -1;  // also the number of the child's process group
    int exit_descriptor = -1;  // readable once the child has exited; -1 without pidfd
    int out_pipe = -1;
    int err_pipe = -1;
#endif

    void capture(CapturedStream& sink, const char* data, std::size_t count) {
        sink.append(data, count, capture_limit);
    }

    ProcessOutput output() const {
        const std::string_view out_tail = out.tail(capture_limit, text);
        const std::string_view err_tail = err.tail(capture_limit, text);
        if (!text) {
            return {std::string(out_tail), std::string(err_tail)};
        }
        return {decode_utf8_replacing(out_tail), decode_utf8_replacing(err_tail)};
    }
};

namespace {

#ifdef _WIN32

[[noreturn]] void fail_windows(const char* what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

void close_handle(HANDLE& handle) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
    }
    handle = nullptr;
}

// Reaps the child when it has ended within the wait (milliseconds, INFINITE
// for no limit).
bool reap(Process::State& state, DWORD milliseconds) {
    if (state.reaped) {
        return true;
    }
    DWORD result = WaitForSingleObject(state.process, milliseconds);
    if (result == WAIT_TIMEOUT) {
        return false;
    }
    if (result != WAIT_OBJECT_0) {
        fail_windows("WaitForSingleObject");
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(state.process, &code)) {
        fail_windows("GetExitCodeProcess");
    }
    // What the child left running in its job ends with it.
    if (state.job != nullptr) {
        TerminateJobObject(state.job, 1);
    }
    state.status = static_cast<std::int64_t>(code);
    state.reaped = true;
    close_handle(state.process);
    return true;
}

bool reap_within(Process::State& state, std::optional<Seconds> left) {
    if (!left) {
        return reap(state, INFINITE);
    }
    const double milliseconds = std::ceil(left->count() * 1000.0);
    return reap(state, milliseconds >= double(INFINITE - 1) ? INFINITE - 1 : static_cast<DWORD>(milliseconds));
}

void signal_child(Process::State& state) {
    if (state.reaped || state.process == nullptr) {
        return;
    }
    const BOOL ended = state.job != nullptr ? TerminateJobObject(state.job, 1) : TerminateProcess(state.process, 1);
    // A child that has just ended refuses; that is no failure.
    if (!ended && WaitForSingleObject(state.process, 0) != WAIT_OBJECT_0) {
        fail_windows("TerminateJobObject");
    }
}

void close_pipes(Process::State& state) {
    close_handle(state.out_pipe);
    close_handle(state.err_pipe);
}

// Reads what a pipe holds now without blocking; false once it is closed.
bool drain_available(Process::State& state, HANDLE pipe, CapturedStream& sink, std::size_t& read) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
        if (GetLastError() == ERROR_BROKEN_PIPE) {
            return false;
        }
        fail_windows("PeekNamedPipe");
    }
    if (available == 0) {
        return true;
    }
    char buffer[READ_CHUNK_BYTES];
    DWORD count = 0;
    if (!ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &count, nullptr)) {
        if (GetLastError() == ERROR_BROKEN_PIPE) {
            return false;
        }
        fail_windows("ReadFile");
    }
    state.capture(sink, buffer, count);
    read += count;
    return true;
}

// After the child's exit: what the pipes hold now, then they are closed.
void drain_after_exit(Process::State& state) {
    for (auto [pipe, sink] : {std::pair{&state.out_pipe, &state.out}, std::pair{&state.err_pipe, &state.err}}) {
        std::size_t taken = 0;
        while (*pipe != nullptr && taken < AFTER_EXIT_BYTES) {
            std::size_t read = 0;
            if (!drain_available(state, *pipe, *sink, read) || read == 0) {
                break;
            }
            taken += read;
        }
        close_handle(*pipe);
    }
}

// Both pipes are peeked in turn, so neither can fill up while the other is
// waited on.
bool drain_pipes(Process::State& state, const std::optional<Clock::time_point>& deadline) {
    while (state.out_pipe != nullptr || state.err_pipe != nullptr) {
        // A descendant may hold the pipes open; the child's exit ends the reading.
        if (state.reaped || WaitForSingleObject(state.process, 0) == WAIT_OBJECT_0) {
            drain_after_exit(state);
            return true;
        }
        std::size_t read = 0;
        if (state.out_pipe != nullptr && !drain_available(state, state.out_pipe, state.out, read)) {
            close_handle(state.out_pipe);
        }
        if (state.err_pipe != nullptr && !drain_available(state, state.err_pipe, state.err, read)) {
            close_handle(state.err_pipe);
        }
        if (deadline && Clock::now() >= *deadline) {
            return false;
        }
        if (read == 0) {
            Sleep(2);
        }
    }
    return true;
}

#else

std::int64_t decode_status(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return -static_cast<std::int64_t>(WTERMSIG(status));
    }
    return status;
}

void close_descriptor(int& descriptor) {
    if (descriptor >= 0) {
        ::close(descriptor);
    }
    descriptor = -1;
}

// Whether the child has exited (or, blocking, waits until it has) without
// reaping it: while it is a zombie, its number and its group's cannot be
// given to another process.
bool has_exited(const Process::State& state, bool block) {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(state.pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) == 0) {
            return info.si_pid == state.pid;
        }
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "waitid");
        }
    }
}

// Signals the child's group and the child itself (which may have left it).
void signal_group(const Process::State& state, int signal) {
    for (pid_t target : {-state.pid, state.pid}) {
        if (::kill(target, signal) != 0 && errno != ESRCH && errno != EPERM) {
            throw std::system_error(errno, std::generic_category(), "kill");
        }
    }
}

bool reap_now(Process::State& state, bool block) {
    if (state.reaped) {
        return true;
    }
    if (!has_exited(state, block)) {
        return false;
    }
    // What the child left running in its group ends with it.
    if (::kill(-state.pid, SIGKILL) != 0 && errno != ESRCH && errno != EPERM) {
        throw std::system_error(errno, std::generic_category(), "kill");
    }
    for (;;) {
        int status = 0;
        if (::waitpid(state.pid, &status, 0) == state.pid) {
            state.status = decode_status(status);
            state.reaped = true;
            close_descriptor(state.exit_descriptor);
            return true;
        }
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "waitpid");
        }
    }
}

// Waits for the exit within the time left; there is no waitable handle for a
// child on every kernel, so short sleeps that grow to 50 ms bridge the gap.
bool reap_within(Process::State& state, std::optional<Seconds> left) {
    if (!left) {
        return reap_now(state, true);
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(*left);
    Seconds pause(0.0005);
    while (!reap_now(state, false)) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::min<Seconds>(pause, deadline - now));
        pause = std::min<Seconds>(pause * 2, Seconds(0.05));
    }
    return true;
}

void signal_child(Process::State& state, int signal) {
    // A reaped child's number may belong to another process by now.
    if (!state.reaped) {
        signal_group(state, signal);
    }
}

void close_pipes(Process::State& state) {
    close_descriptor(state.out_pipe);
    close_descriptor(state.err_pipe);
}

// Reads once from a ready pipe; false once it is closed.
bool read_pipe(Process::State& state, int& pipe, CapturedStream& sink, std::size_t& read) {
    char buffer[READ_CHUNK_BYTES];
    const ssize_t count = ::read(pipe, buffer, sizeof buffer);
    if (count > 0) {
        state.capture(sink, buffer, static_cast<std::size_t>(count));
        read += static_cast<std::size_t>(count);
        return true;
    }
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
        return true;
    }
    close_descriptor(pipe);
    return false;
}

// After the child's exit: what the pipes hold now (they do not block), then
// they are closed.
void drain_after_exit(Process::State& state) {
    for (auto [pipe, sink] : {std::pair{&state.out_pipe, &state.out}, std::pair{&state.err_pipe, &state.err}}) {
        std::size_t taken = 0;
        while (*pipe >= 0 && taken < AFTER_EXIT_BYTES) {
            std::size_t read = 0;
            if (!read_pipe(state, *pipe, *sink, read) || read == 0) {
                break;
            }
            taken += read;
        }
        close_descriptor(*pipe);
    }
}

// Both pipes are polled together, so neither can fill up while the other is
// waited on. The child's exit ends the reading even while a descendant holds
// the pipes open: it is seen through its process descriptor, or every 50 ms
// on a kernel without them.
bool drain_pipes(Process::State& state, const std::optional<Clock::time_point>& deadline) {
    constexpr int EXIT_CHECK_MILLISECONDS = 50;
    while (state.out_pipe >= 0 || state.err_pipe >= 0) {
        if (state.reaped) {
            drain_after_exit(state);
            return true;
        }
        pollfd watched[3] = {
            {state.out_pipe, POLLIN, 0}, {state.err_pipe, POLLIN, 0}, {state.exit_descriptor, POLLIN, 0}};
        int milliseconds = state.exit_descriptor >= 0 ? -1 : EXIT_CHECK_MILLISECONDS;
        if (std::optional<Seconds> left = time_left(deadline)) {
            if (left->count() <= 0) {
                return false;
            }
            const int until_deadline = static_cast<int>(std::min(std::ceil(left->count() * 1000.0), double(INT_MAX)));
            milliseconds = milliseconds < 0 ? until_deadline : std::min(milliseconds, until_deadline);
        }
        const int ready = ::poll(watched, 3, milliseconds);  // negative descriptors are skipped
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        std::size_t read = 0;
        if (watched[0].fd >= 0 && watched[0].revents != 0) {
            read_pipe(state, state.out_pipe, state.out, read);
        }
        if (watched[1].fd >= 0 && watched[1].revents != 0) {
            read_pipe(state, state.err_pipe, state.err, read);
        }
        const bool exit_seen = state.exit_descriptor >= 0 ? watched[2].revents != 0 : has_exited(state, false);
        if (exit_seen) {
            drain_after_exit(state);
            return true;
        }
    }
    return true;
}

#endif

}  // namespace

Process::Process() = default;
Process::Process(Process&&) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        Process discarded(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

Process::~Process() {
    if (!state_) {
        return;
    }
    close_pipes(*state_);
    if (!state_->detached) {
        try {
            kill();
            wait();
        } catch (...) {
            // Nothing more can be done for a child that cannot be killed.
        }
    }
#ifdef _WIN32
    if (state_->detached && state_->job != nullptr) {
        // Closing the job must not end a child that is meant to outlive us.
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        SetInformationJobObject(state_->job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    close_handle(state_->job);
    close_handle(state_->process);
#else
    close_descriptor(state_->exit_descriptor);
#endif
}

std::int64_t Process::pid() const {
    return state_ ? static_cast<std::int64_t>(state_->pid) : -1;
}

const std::vector<std::string>& Process::command() const {
    static const std::vector<std::string> none;
    return state_ ? state_->command : none;
}

std::optional<std::int64_t> Process::poll() {
    return wait_for(Seconds(0));
}

std::int64_t Process::wait() {
    reap_within(*state_, std::nullopt);
    return state_->status;
}

std::optional<std::int64_t> Process::wait_for(Seconds timeout) {
    if (reap_within(*state_, timeout)) {
        return state_->status;
    }
    return std::nullopt;
}

ProcessOutput Process::communicate(std::optional<Seconds> timeout) {
    std::optional<Clock::time_point> deadline;
    if (timeout) {
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(*timeout);
    }
    if (!drain_pipes(*state_, deadline) || !reap_within(*state_, time_left(deadline))) {
        throw ProcessTimeout(state_->command, timeout->count(), state_->output());
    }
    return state_->output();
}

void Process::terminate() {
#ifdef _WIN32
    signal_child(*state_);
#else
    signal_child(*state_, SIGTERM);
#endif
}

void Process::kill() {
#ifdef _WIN32
    signal_child(*state_);
#else
    signal_child(*state_, SIGKILL);
#endif
}

std::optional<std::string> Process::read_output() {
    char buffer[READ_CHUNK_BYTES];
#ifdef _WIN32
    while (state_->out_pipe != nullptr) {
        DWORD count = 0;
        const BOOL read = ReadFile(state_->out_pipe, buffer, sizeof buffer, &count, nullptr);
        if (read && count > 0) {
            return std::string(buffer, count);
        }
        if (!read && GetLastError() != ERROR_BROKEN_PIPE) {
            fail_windows("ReadFile");
        }
        close_handle(state_->out_pipe);
    }
#else
    while (state_->out_pipe >= 0) {
        pollfd watched{state_->out_pipe, POLLIN, 0};
        if (::poll(&watched, 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        const ssize_t count = ::read(state_->out_pipe, buffer, sizeof buffer);
        if (count > 0) {
            return std::string(buffer, static_cast<std::size_t>(count));
        }
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        close_descriptor(state_->out_pipe);
    }
#endif
    return std::nullopt;
}

void Process::detach() {
    state_->detached = true;
}

// ---- starting a child ----------------------------------------------------------

#ifdef _WIN32

namespace {

std::wstring wide_text(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

// One argument as the C runtime splits a command line: quoted when it holds
// blanks or quotes (or is empty), backslashes doubled before a quote.
void append_argument(std::wstring& line, const std::wstring& argument) {
    if (!line.empty()) {
        line += L' ';
    }
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// Handles made for the child; closed in the parent once it has started.
struct ChildHandles {
    HANDLE handles[3] = {nullptr, nullptr, nullptr};
    HANDLE out_read = nullptr;
    HANDLE err_read = nullptr;

    ~ChildHandles() {
        for (HANDLE& handle : handles) {
            close_handle(handle);
        }
        close_handle(out_read);
        close_handle(err_read);
    }
};

HANDLE child_stream(const StreamTarget& target, DWORD standard, bool is_input, HANDLE* parent_end) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE handle = nullptr;
    switch (target.kind) {
    case StreamTarget::Kind::Inherit: {
        HANDLE own = GetStdHandle(standard);
        if (own == nullptr || own == INVALID_HANDLE_VALUE) {
            return nullptr;
        }
        if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &handle, 0, TRUE,
                             DUPLICATE_SAME_ACCESS)) {
            fail_windows("DuplicateHandle");
        }
        return handle;
    }
    case StreamTarget::Kind::Null:
        handle = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            fail_windows("CreateFileW NUL");
        }
        return handle;
    case StreamTarget::Kind::File:
        handle = CreateFileW(target.file.c_str(), is_input ? GENERIC_READ : GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, is_input ? OPEN_EXISTING : CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            throw fs::filesystem_error("cannot open stream file", target.file,
                                       std::error_code(static_cast<int>(GetLastError()), std::system_category()));
        }
        return handle;
    case StreamTarget::Kind::Output:
        return nullptr;  // placed by the caller
    case StreamTarget::Kind::Pipe: {
        HANDLE read_end = nullptr;
        if (!CreatePipe(&read_end, &handle, &inheritable, 0)) {
            fail_windows("CreatePipe");
        }
        // Only the child's end is inherited.
        SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
        *parent_end = read_end;
        return handle;
    }
    }
    return nullptr;
}

}  // namespace

Process start_process(const std::vector<std::string>& command, const ProcessOptions& options) {
    if (command.empty()) {
        throw ValueError("A process needs a program to start");
    }
    if (options.input.kind == StreamTarget::Kind::Pipe) {
        throw ValueError("A child's standard input cannot be a pipe");
    }
    std::wstring line;
    for (const std::string& argument : command) {
        append_argument(line, wide_text(argument));
    }
    std::wstring block;
    if (options.environment) {
        for (const auto& [name, value] : *options.environment) {
            block += wide_text(name) + L"=" + wide_text(value);
            block += L'\0';
        }
        block += L'\0';
        if (options.environment->empty()) {
            block += L'\0';
        }
    }

    ChildHandles child;
    child.handles[0] = child_stream(options.input, STD_INPUT_HANDLE, true, nullptr);
    child.handles[1] = child_stream(options.output, STD_OUTPUT_HANDLE, false, &child.out_read);
    child.handles[2] = options.error.kind == StreamTarget::Kind::Output
                           ? child.handles[1]
                           : child_stream(options.error, STD_ERROR_HANDLE, false, &child.err_read);

    // The child inherits exactly its three streams, nothing else the parent
    // holds (such as a lock file's handle).
    std::vector<HANDLE> inherited;
    for (HANDLE handle : child.handles) {
        if (handle != nullptr && std::find(inherited.begin(), inherited.end(), handle) == inherited.end()) {
            inherited.push_back(handle);
        }
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = child.handles[0];
    startup.StartupInfo.hStdOutput = child.handles[1];
    startup.StartupInfo.hStdError = child.handles[2];
    std::vector<unsigned char> attributes;
    if (!inherited.empty()) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attributes.resize(size);
        startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
        if (!InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &size)) {
            fail_windows("InitializeProcThreadAttributeList");
        }
        if (!UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                       inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
            DeleteProcThreadAttributeList(startup.lpAttributeList);
            fail_windows("UpdateProcThreadAttribute");
        }
    }

    const std::wstring directory = options.working_directory ? options.working_directory->wstring() : std::wstring();
    PROCESS_INFORMATION created{};
    // The child and everything it starts live in a job that is ended with it
    // and when its last handle closes. It starts suspended so that it cannot
    // start anything before it is in the job.
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) {
        fail_windows("CreateJobObjectW");
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        const DWORD error = GetLastError();
        CloseHandle(job);
        throw std::system_error(static_cast<int>(error), std::system_category(), "SetInformationJobObject");
    }
    const DWORD flags =
        options.creation_flags | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;
    BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE, flags,
                                  options.environment ? block.data() : nullptr,
                                  options.working_directory ? directory.c_str() : nullptr, &startup.StartupInfo,
                                  &created);
    DWORD error = GetLastError();
    if (startup.lpAttributeList != nullptr) {
        DeleteProcThreadAttributeList(startup.lpAttributeList);
    }
    if (!started) {
        CloseHandle(job);
        throw fs::filesystem_error("cannot start program", fs::path(wide_text(command.front())),
                                   std::error_code(static_cast<int>(error), std::system_category()));
    }
    if (!AssignProcessToJobObject(job, created.hProcess) || ResumeThread(created.hThread) == static_cast<DWORD>(-1)) {
        const DWORD failure = GetLastError();
        TerminateProcess(created.hProcess, 1);
        WaitForSingleObject(created.hProcess, INFINITE);
        CloseHandle(created.hThread);
        CloseHandle(created.hProcess);
        CloseHandle(job);
        throw std::system_error(static_cast<int>(failure), std::system_category(), "cannot place a child in its job");
    }
    CloseHandle(created.hThread);

    Process process;
    process.state_ = std::make_unique<Process::State>();
    Process::State& state = *process.state_;
    state.command = command;
    state.text = options.text;
    state.capture_limit = std::max<std::size_t>(options.capture_limit, 1);
    state.process = created.hProcess;
    state.job = job;
    state.pid = created.dwProcessId;
    state.out_pipe = child.out_read;
    state.err_pipe = child.err_read;
    child.out_read = nullptr;
    child.err_read = nullptr;
    return process;
}

#else

namespace {

// A descriptor closed when it goes out of scope.
struct Descriptor {
    int value = -1;
    Descriptor() = default;
    explicit Descriptor(int descriptor) : value(descriptor) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { close_descriptor(value); }
    int release() { return std::exchange(value, -1); }
};

// Where the child failed before exec: written to the parent through a
// close-on-exec pipe, so a successful exec sends nothing.
enum ChildStage : int { STAGE_STREAMS = 1, STAGE_DIRECTORY = 2, STAGE_EXEC = 3 };
struct ChildFailure {
    int stage = 0;
    int error = 0;
};

// The program path: names without a slash are searched in the child's PATH.
std::string program_path(const std::string& name, const ProcessOptions& options) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    std::string search;
    if (options.environment) {
        auto found = options.environment->find("PATH");
        search = found != options.environment->end() ? found->second : "/bin:/usr/bin";
    } else {
        const char* value = std::getenv("PATH");
        search = value != nullptr ? value : "/bin:/usr/bin";
    }
    std::size_t start = 0;
    while (start <= search.size()) {
        std::size_t end = search.find(':', start);
        if (end == std::string::npos) {
            end = search.size();
        }
        std::string directory = search.substr(start, end - start);
        std::string candidate = (directory.empty() ? std::string(".") : directory) + "/" + name;
        struct stat status {};
        if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    throw fs::filesystem_error("cannot start program", fs::path(name),
                               std::make_error_code(std::errc::no_such_file_or_directory));
}

// Opens the child's end of one standard stream; -1 keeps the parent's.
int child_stream(const StreamTarget& target, bool is_input, Descriptor& parent_end) {
    switch (target.kind) {
    case StreamTarget::Kind::Inherit:
        return -1;
    case StreamTarget::Kind::Null: {
        int descriptor = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (descriptor < 0) {
            throw fs::filesystem_error("cannot open stream file", fs::path("/dev/null"),
                                       std::error_code(errno, std::generic_category()));
        }
        return descriptor;
    }
    case StreamTarget::Kind::File: {
        int descriptor = is_input ? ::open(target.file.c_str(), O_RDONLY | O_CLOEXEC)
                                  : ::open(target.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (descriptor < 0) {
            throw fs::filesystem_error("cannot open stream file", target.file,
                                       std::error_code(errno, std::generic_category()));
        }
        return descriptor;
    }
    case StreamTarget::Kind::Output:
        return -1;  // placed by the caller
    case StreamTarget::Kind::Pipe: {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe");
        }
        // Our end never blocks, so what a pipe holds can be taken without
        // waiting for more.
        parent_end.value = ends[0];
        ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
        return ends[1];
    }
    }
    return -1;
}

[[noreturn]] void child_fails(int report, ChildStage stage) {
    ChildFailure failure{stage, errno};
    [[maybe_unused]] ssize_t ignored = ::write(report, &failure, sizeof failure);
    ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void become_child(int (&streams)[3], int report, const char* directory, const char* program,
                               char* const* argv, char* const* envp) {
    // A group of its own: the child and what it starts end together.
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &default_action, nullptr);
    sigaction(SIGXFSZ, &default_action, nullptr);

    // A stream that landed on a low number is moved up first, so placing one
    // stream cannot overwrite another.
    for (int& descriptor : streams) {
        if (descriptor >= 0 && descriptor < 3) {
            descriptor = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
            if (descriptor < 0) {
                child_fails(report, STAGE_STREAMS);
            }
        }
    }
    for (int target = 0; target < 3; ++target) {
        if (streams[target] >= 0 && ::dup2(streams[target], target) < 0) {
            child_fails(report, STAGE_STREAMS);
        }
    }
    if (directory != nullptr && ::chdir(directory) != 0) {
        child_fails(report, STAGE_DIRECTORY);
    }
    // Nothing else the parent holds (lock files above all) reaches the program.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        long limit = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
        for (int descriptor = 3; descriptor < limit; ++descriptor) {
            if (descriptor != report) {
                ::close(descriptor);
            }
        }
    }
    ::execve(program, argv, envp);
    child_fails(report, STAGE_EXEC);
}

}  // namespace

Process start_process(const std::vector<std::string>& command, const ProcessOptions& options) {
    if (command.empty()) {
        throw ValueError("A process needs a program to start");
    }
    if (options.input.kind == StreamTarget::Kind::Pipe) {
        throw ValueError("A child's standard input cannot be a pipe");
    }
    // Everything the child needs is built before the fork.
    const std::string program = program_path(command.front(), options);
    std::vector<std::string> arguments = command;
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> variables;
    std::vector<char*> envp;
    if (options.environment) {
        for (const auto& [name, value] : *options.environment) {
            variables.push_back(name + "=" + value);
        }
        for (std::string& variable : variables) {
            envp.push_back(variable.data());
        }
        envp.push_back(nullptr);
    }
    const std::string directory = options.working_directory ? options.working_directory->string() : std::string();

    Descriptor out_read;
    Descriptor err_read;
    Descriptor unused;
    Descriptor input(child_stream(options.input, true, unused));
    Descriptor output(child_stream(options.output, false, out_read));
    Descriptor error(options.error.kind == StreamTarget::Kind::Output
                         ? ::fcntl(output.value, F_DUPFD_CLOEXEC, 3)
                         : child_stream(options.error, false, err_read));
    if (options.error.kind == StreamTarget::Kind::Output && error.value < 0) {
        throw std::system_error(output.value < 0 ? EINVAL : errno, std::generic_category(),
                                "the error stream can only follow a redirected output");
    }
    int report_ends[2];
    if (::pipe2(report_ends, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    Descriptor report_read(report_ends[0]);
    Descriptor report_write(report_ends[1]);

    pid_t pid = ::fork();
    if (pid < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (pid == 0) {
        int streams[3] = {input.value, output.value, error.value};
        become_child(streams, report_write.value, options.working_directory ? directory.c_str() : nullptr,
                     program.c_str(), argv.data(), options.environment ? envp.data() : environ);
    }
    // Also set here, so the group exists whichever of the two runs first; it
    // fails harmlessly once the child has run its program.
    ::setpgid(pid, pid);
    close_descriptor(report_write.value);
    close_descriptor(input.value);
    close_descriptor(output.value);
    close_descriptor(error.value);

    ChildFailure failure;
    ssize_t count;
    do {
        count = ::read(report_read.value, &failure, sizeof failure);
    } while (count < 0 && errno == EINTR);
    if (count == static_cast<ssize_t>(sizeof failure)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        const std::error_code reason(failure.error, std::generic_category());
        if (failure.stage == STAGE_DIRECTORY) {
            throw fs::filesystem_error("cannot enter working directory", fs::path(directory), reason);
        }
        if (failure.stage == STAGE_STREAMS) {
            throw std::system_error(reason, "cannot set up a child's standard streams");
        }
        throw fs::filesystem_error("cannot start program", fs::path(program), reason);
    }

    Process process;
    process.state_ = std::make_unique<Process::State>();
    Process::State& state = *process.state_;
    state.command = command;
    state.text = options.text;
    state.capture_limit = std::max<std::size_t>(options.capture_limit, 1);
    state.pid = pid;
    state.exit_descriptor = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    state.out_pipe = out_read.release();
    state.err_pipe = err_read.release();
    return process;
}

#endif

}  // namespace vornak
