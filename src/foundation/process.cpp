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

std::string command_text(const std::vector<std::string>& command) {
    std::string text;
    for (const std::string& argument : command) {
        text += (text.empty() ? "" : " ") + argument;
    }
    return text;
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

}  // namespace

std::string decode_utf8_replacing(std::string_view bytes) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            text += bytes[i++];
            continue;
        }
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
            high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        }
        // The longest valid prefix of a broken sequence becomes one U+FFFD.
        std::size_t valid = length == 0 ? 0 : 1;
        while (valid > 0 && valid < length && i + valid < bytes.size()) {
            const auto next = static_cast<unsigned char>(bytes[i + valid]);
            const unsigned char min = valid == 1 ? low : 0x80;
            const unsigned char max = valid == 1 ? high : 0xBF;
            if (next < min || next > max) {
                break;
            }
            ++valid;
        }
        if (length != 0 && valid == length) {
            text.append(bytes.substr(i, length));
            i += length;
        } else {
            text += REPLACEMENT;
            i += std::max<std::size_t>(valid, 1);
        }
    }
    return text;
}

ProcessTimeout::ProcessTimeout(const std::vector<std::string>& command, double seconds, ProcessOutput output)
    : VornakError("Command '" + command_text(command) + "' timed out after " + seconds_text(seconds) + " seconds"),
      seconds_(seconds),
      output_(std::move(output)) {}

// ---- the handle --------------------------------------------------------------

struct Process::State {
    std::vector<std::string> command;
    bool text = false;
    bool reaped = false;
    bool detached = false;
    bool group = false;
    std::int64_t status = 0;
    std::string out;
    std::string err;
#ifdef _WIN32
    HANDLE process = nullptr;
    DWORD pid = 0;
    HANDLE out_pipe = nullptr;
    HANDLE err_pipe = nullptr;
#else
    pid_t pid = -1;
    int out_pipe = -1;
    int err_pipe = -1;
#endif

    ProcessOutput output() const {
        if (!text) {
            return {out, err};
        }
        return {decode_utf8_replacing(out), decode_utf8_replacing(err)};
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
    if (!state.reaped && state.process != nullptr && !TerminateProcess(state.process, 1)) {
        // A child that has just ended refuses; that is no failure.
        if (WaitForSingleObject(state.process, 0) != WAIT_OBJECT_0) {
            fail_windows("TerminateProcess");
        }
    }
}

void close_pipes(Process::State& state) {
    close_handle(state.out_pipe);
    close_handle(state.err_pipe);
}

// Reads what a pipe holds now without blocking; false once it is closed.
bool drain_available(HANDLE pipe, std::string& sink, bool& read_something) {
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
    sink.append(buffer, count);
    read_something = count > 0;
    return true;
}

// Both pipes are peeked in turn, so neither can fill up while the other is
// waited on.
bool drain_pipes(Process::State& state, const std::optional<Clock::time_point>& deadline) {
    while (state.out_pipe != nullptr || state.err_pipe != nullptr) {
        bool read_something = false;
        if (state.out_pipe != nullptr && !drain_available(state.out_pipe, state.out, read_something)) {
            close_handle(state.out_pipe);
        }
        if (state.err_pipe != nullptr && !drain_available(state.err_pipe, state.err, read_something)) {
            close_handle(state.err_pipe);
        }
        if (deadline && Clock::now() >= *deadline) {
            return false;
        }
        if (!read_something) {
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

bool reap_now(Process::State& state, bool block) {
    if (state.reaped) {
        return true;
    }
    for (;;) {
        int status = 0;
        pid_t result = ::waitpid(state.pid, &status, block ? 0 : WNOHANG);
        if (result == state.pid) {
            state.status = decode_status(status);
            state.reaped = true;
            return true;
        }
        if (result == 0) {
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        throw std::system_error(errno, std::generic_category(), "waitpid");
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
    if (!state.reaped && ::kill(state.group ? -state.pid : state.pid, signal) != 0 && errno != ESRCH) {
        throw std::system_error(errno, std::generic_category(), "kill");
    }
}

void close_descriptor(int& descriptor) {
    if (descriptor >= 0) {
        ::close(descriptor);
    }
    descriptor = -1;
}

void close_pipes(Process::State& state) {
    close_descriptor(state.out_pipe);
    close_descriptor(state.err_pipe);
}

// Both pipes are polled together, so neither can fill up while the other is
// waited on.
bool drain_pipes(Process::State& state, const std::optional<Clock::time_point>& deadline) {
    int* descriptors[2] = {&state.out_pipe, &state.err_pipe};
    std::string* sinks[2] = {&state.out, &state.err};
    char buffer[READ_CHUNK_BYTES];
    while (state.out_pipe >= 0 || state.err_pipe >= 0) {
        pollfd watched[2] = {{state.out_pipe, POLLIN, 0}, {state.err_pipe, POLLIN, 0}};
        int milliseconds = -1;
        if (std::optional<Seconds> left = time_left(deadline)) {
            if (left->count() <= 0) {
                return false;
            }
            milliseconds = static_cast<int>(std::min(std::ceil(left->count() * 1000.0), double(INT_MAX)));
        }
        int ready = ::poll(watched, 2, milliseconds);  // negative descriptors are skipped
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        for (int i = 0; i < 2; ++i) {
            if (watched[i].fd < 0 || watched[i].revents == 0) {
                continue;
            }
            ssize_t count = ::read(watched[i].fd, buffer, sizeof buffer);
            if (count > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(count));
            } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
                close_descriptor(*descriptors[i]);
            }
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
    close_handle(state_->process);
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
    child.handles[2] = child_stream(options.error, STD_ERROR_HANDLE, false, &child.err_read);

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
    const DWORD flags = options.creation_flags | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                        (options.own_process_group ? CREATE_NEW_PROCESS_GROUP : 0);
    BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE, flags,
                                  options.environment ? block.data() : nullptr,
                                  options.working_directory ? directory.c_str() : nullptr, &startup.StartupInfo,
                                  &created);
    DWORD error = GetLastError();
    if (startup.lpAttributeList != nullptr) {
        DeleteProcThreadAttributeList(startup.lpAttributeList);
    }
    if (!started) {
        throw fs::filesystem_error("cannot start program", fs::path(wide_text(command.front())),
                                   std::error_code(static_cast<int>(error), std::system_category()));
    }
    CloseHandle(created.hThread);

    Process process;
    process.state_ = std::make_unique<Process::State>();
    Process::State& state = *process.state_;
    state.command = command;
    state.text = options.text;
    state.process = created.hProcess;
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
    case StreamTarget::Kind::Pipe: {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe");
        }
        parent_end.value = ends[0];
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
                               char* const* argv, char* const* envp, bool own_group) {
    if (own_group && ::setpgid(0, 0) != 0) {
        child_fails(report, STAGE_STREAMS);
    }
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
    Descriptor error(child_stream(options.error, false, err_read));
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
                     program.c_str(), argv.data(), options.environment ? envp.data() : environ,
                     options.own_process_group);
    }
    if (options.own_process_group) {
        // Also set here, so that a signal sent right after the start already
        // reaches the group; the child may have done it first.
        ::setpgid(pid, pid);
    }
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
    state.pid = pid;
    state.group = options.own_process_group;
    state.out_pipe = out_read.release();
    state.err_pipe = err_read.release();
    return process;
}

#endif

}  // namespace vornak
