/*
 * Starts a program with its standard error on a pseudo-terminal and its standard output on a pipe,
 * and collects both until it ends. One poll loop serves both descriptors, so neither can fill up
 * and stall the child. The child leads its own process group, which is killed at the end to take
 * along processes it left behind.
 */
#include "support/terminal_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vornak::testing {

namespace {

// Reads what is ready; false once the descriptor has nothing more to give.
bool drain(int descriptor, std::string& into) {
    char buffer[4096];
    const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
    if (count > 0) {
        into.append(buffer, static_cast<std::size_t>(count));
        return true;
    }
    // An interrupted or empty read keeps the descriptor in use; end of file and other errors, such
    // as EIO, retire it.
    return count < 0 && (errno == EINTR || errno == EAGAIN);
}

}  // namespace

TerminalRun run_with_terminal_stderr(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        throw std::runtime_error("cannot open a pseudo-terminal");
    }
    // Copied at once, because ptsname may return a static buffer.
    const std::string slave_name = ::ptsname(master);
    int output[2];
    if (::pipe(output) != 0) {
        throw std::runtime_error("cannot create a pipe");
    }
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : argv_text) {
        // These pointers refer into argv_text, which must not change from here on. Building them
        // before the fork leaves the child with plain system calls only.
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();  // a session and process group of its own
        const int slave = ::open(slave_name.c_str(), O_RDWR);
        const int null = ::open("/dev/null", O_RDONLY);
        if (slave < 0 || null < 0) {
            ::_exit(127);
        }
        ::dup2(null, 0);
        ::dup2(output[1], 1);
        ::dup2(slave, 2);
        ::close(master);
        ::close(output[0]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(output[1]);
    if (child < 0) {
        throw std::runtime_error("cannot start " + program.string());
    }

    TerminalRun run;
    bool output_open = true;
    bool terminal_open = true;
    int status = 0;
    bool exited = false;
    // Once the child has exited, an open terminal no longer holds the loop, but an open pipe still
    // does.
    while (output_open || (terminal_open && !exited)) {
        // The timeout of 100 ms lets the exit check below run even when nothing is written.
        pollfd watched[2] = {{output[0], POLLIN, 0}, {master, POLLIN, 0}};
        ::poll(watched, 2, 100);
        if (output_open && (watched[0].revents & (POLLIN | POLLHUP))) {
            output_open = drain(output[0], run.out);
        }
        if (terminal_open && (watched[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            terminal_open = drain(master, run.terminal);  // EIO once the child's side is closed
        }
        // The flag prevents a second wait for a child that has already been reaped.
        if (!exited && ::waitpid(child, &status, WNOHANG) == child) {
            exited = true;
        }
    }
    // Both descriptors can close while the child is still running, so its status is awaited here.
    if (!exited) {
        ::waitpid(child, &status, 0);
    }
    // Whatever the terminal still holds after the child ended.
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    char buffer[4096];
    // The descriptor no longer blocks, so the loop ends when the buffer is empty even if another
    // process holds the terminal open.
    for (ssize_t count; terminal_open && (count = ::read(master, buffer, sizeof buffer)) > 0;) {
        run.terminal.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(output[0]);
    ::close(master);
    ::kill(-child, SIGKILL);
    // A child ended by signal 9 gives 137.
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

}  // namespace vornak::testing
