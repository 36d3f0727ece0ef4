// Runs an action in a forked child whose address space may grow by at most a
// given number of bytes, so that a test shows an operation's memory bounded
// without timing it. Sanitizer builds reserve terabytes of shadow address
// space, so there the action runs without the limit.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <fstream>
#include <functional>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define VORNAK_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORNAK_TEST_SANITIZED 1
#endif
#endif

namespace vornak::testing {

// "ok: {result}" when the action returned, "error: {message}" when it threw,
// "status {n}" or "signal {n}" when the child ended otherwise.
inline std::string run_with_memory_limit(std::uint64_t extra_bytes, const std::function<std::string()>& action) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) {
        return "pipe failed";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        std::string outcome;
        try {
#ifndef VORNAK_TEST_SANITIZED
            // The address space in use now, from the first field of statm (pages).
            std::uint64_t pages = 0;
            std::ifstream("/proc/self/statm") >> pages;
            const rlim_t limit = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + extra_bytes;
            const rlimit bounds{limit, limit};
            if (::setrlimit(RLIMIT_AS, &bounds) != 0) {
                ::_exit(3);
            }
#else
            (void)extra_bytes;
#endif
            outcome = "ok: " + action();
        } catch (const std::exception& error) {
            outcome = std::string("error: ") + error.what();
        }
        const char* data = outcome.data();
        std::size_t left = outcome.size();
        while (left > 0) {
            const ssize_t written = ::write(pipe_ends[1], data, left);
            if (written <= 0) {
                ::_exit(4);
            }
            data += written;
            left -= static_cast<std::size_t>(written);
        }
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    std::string outcome;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        outcome.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) {
        return "signal " + std::to_string(WTERMSIG(status));
    }
    if (WEXITSTATUS(status) != 0) {
        return "status " + std::to_string(WEXITSTATUS(status));
    }
    return outcome;
}

}  // namespace vornak::testing
