/*
 * Starts a program with fork and execve, collects its standard output and standard error through
 * two pipes, and turns its end into one exit number. Argument and environment arrays are built
 * before the fork; afterwards the child rewires its descriptors while the parent reads until both
 * pipes close and then waits.
 */
#include "support/process_runner.h"

#include <cerrno>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace vornak::testing {

namespace {

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                          const ProcessOptions& options) {
    // All texts are in place before pointers to them are taken, since a growing vector could move
    // them. execve needs the array to end with null.
    std::vector<std::string> argument_texts{program.string()};
    argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : argument_texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> environment_texts;
    std::vector<char*> envp;
    if (options.environment) {
        for (const auto& [name, value] : *options.environment) {
            environment_texts.push_back(name + "=" + value);
        }
        for (std::string& text : environment_texts) {
            envp.push_back(text.data());
        }
        envp.push_back(nullptr);
    }

    int out_pipe[2];
    int err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
        fail("pipe");
    }
    pid_t child = fork();
    if (child < 0) {
        fail("fork");
    }
    if (child == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
        // Runs before execve, so a relative program path is resolved from the new directory.
        // Failure here exits with 126, a failed execve with 127.
        if (options.working_directory && chdir(options.working_directory->c_str()) != 0) {
            _exit(126);
        }
        execve(argv[0], argv.data(), options.environment ? envp.data() : environ);
        _exit(127);
    }
    // While the parent holds a write end, its reads would never report end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);

    // Both pipes are drained together so a chatty child never blocks.
    ProcessResult result;
    pollfd watched[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_pipes = 2;
    char buffer[65536];
    while (open_pipes > 0) {
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("poll");
        }
        for (int i = 0; i < 2; ++i) {
            // poll ignores negative descriptors, which marks a finished pipe. A hang-up without
            // data also passes this test, and read then returns 0.
            if (watched[i].fd < 0 || watched[i].revents == 0) {
                continue;
            }
            ssize_t count = read(watched[i].fd, buffer, sizeof buffer);
            if (count > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                close(watched[i].fd);
                watched[i].fd = -1;
                --open_pipes;
            }
        }
    }

    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            fail("waitpid");
        }
    }
    // A child killed by signal 9 yields 137.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace vornak::testing
