/*
 * Formats worker events as single JSON lines and ties the worker's life to other processes. On
 * Windows a job object takes the worker's child processes down with it. A detached thread waits
 * for the owner to end and then ends the worker with WORKER_OWNER_GONE, through a process handle
 * on Windows and a process descriptor on Linux; on other systems the owner's PID is checked but
 * not watched.
 */
#include "desktop/install_worker.h"

#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "foundation/errors.h"
#include "foundation/thread_name.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace vornak::desktop {

namespace {

constexpr const char* OWNER_THREAD_NAME = "VornakOwnerLifetime";

// The one-line form of a value: ", " between members, ": " after names.
void write_spaced(std::string& line, const ordered_json& value) {
    // Recurses into containers, because dump offers no single-line form with these spaces:
    // {"a":[1,2]} is written as {"a": [1, 2]}.
    if (value.is_object()) {
        line += '{';
        bool first = true;
        for (const auto& [name, member] : value.items()) {
            line += first ? "" : ", ";
            first = false;
            line += json(name).dump(-1, ' ', true, json::error_handler_t::replace);
            line += ": ";
            write_spaced(line, member);
        }
        line += '}';
    } else if (value.is_array()) {
        line += '[';
        bool first = true;
        for (const ordered_json& element : value) {
            line += first ? "" : ", ";
            first = false;
            write_spaced(line, element);
        }
        line += ']';
    } else {
        // Line feeds inside strings come out escaped, which keeps an event on one line, and
        // invalid UTF-8 is replaced instead of throwing.
        line += value.dump(-1, ' ', true, ordered_json::error_handler_t::replace);
    }
}

#ifdef _WIN32

[[noreturn]] void fail_last_error(const char* what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// Processes the worker starts afterwards join its job by default, so closing the job reaches them
// too.
void bind_to_job() {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) {
        fail_last_error("CreateJobObjectW");
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
        !AssignProcessToJobObject(job, GetCurrentProcess())) {
        // Read before CloseHandle, which may overwrite it.
        const DWORD error = GetLastError();
        CloseHandle(job);
        throw std::system_error(static_cast<int>(error), std::system_category(), "AssignProcessToJobObject");
    }
    // The only handle to the job stays open until the process ends; the
    // system then closes it and the job's members die.
}

void start_owner_watch(std::int64_t owner_pid) {
    // Opened on the calling thread, so that a failure reaches the caller as an exception.
    HANDLE owner = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(owner_pid));
    if (owner == nullptr) {
        fail_last_error("OpenProcess");
    }
    std::thread([owner] {
        name_current_thread(OWNER_THREAD_NAME);
        const DWORD waited = WaitForSingleObject(owner, INFINITE);
        CloseHandle(owner);
        // Only a signalled handle proves that the owner has ended.
        if (waited == WAIT_OBJECT_0) {
            TerminateProcess(GetCurrentProcess(), WORKER_OWNER_GONE);
        }
    }).detach();
}

#elif defined(__linux__)

void start_owner_watch(std::int64_t owner_pid) {
    // A process descriptor names this very process: a number reused after
    // the owner's end cannot be mistaken for it.
    const int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(owner_pid), 0));
    if (descriptor < 0) {
        throw std::system_error(errno, std::generic_category(), "pidfd_open");
    }
    std::thread([descriptor] {
        name_current_thread(OWNER_THREAD_NAME);
        pollfd watched{descriptor, POLLIN, 0};
        // The descriptor becomes readable when the owner ends. An interrupting signal says nothing
        // about the owner, so the wait resumes.
        while (::poll(&watched, 1, -1) < 0 && errno == EINTR) {
        }
        ::_exit(WORKER_OWNER_GONE);
    }).detach();
}

#else

void start_owner_watch(std::int64_t) {}

#endif

}  // namespace

std::string worker_event_line(std::string_view event, const ordered_json& payload) {
    ordered_json line_object = ordered_json::object();
    line_object["vornak_worker_event"] = std::string(event);
    line_object["payload"] = payload;
    std::string line;
    write_spaced(line, line_object);
    return line;
}

void bind_worker_lifetime() {
#ifdef _WIN32
    static std::once_flag bound;
    // If binding throws, the flag stays unset and a later call tries again.
    std::call_once(bound, bind_to_job);
#endif
}

void watch_owner(std::int64_t owner_pid) {
#ifdef _WIN32
    const std::int64_t self = static_cast<std::int64_t>(GetCurrentProcessId());
#else
    const std::int64_t self = static_cast<std::int64_t>(::getpid());
#endif
    // A worker watching itself would wait for its own end.
    if (owner_pid <= 0 || owner_pid == self) {
        throw ValueError("Invalid worker owner PID");
    }
    start_owner_watch(owner_pid);
}

}  // namespace vornak::desktop
