// vornak-compile-unit COMPILER ARGUMENT...: runs the compiler command given,
// except that a compile of a preprocessed unit keeps the unit's own name (see
// unit_command.h). distcc runs it in front of the compiler on the client and
// on the server, where it must lie at the same path and be allowed by the
// server's command list.
//
// Exit status: the compiler's; 2 when the command is malformed or names a
// compiler this host's distcc server would refuse; 127 when it cannot start.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "unit_command.h"

namespace {

constexpr std::size_t FIRST_LINE_LIMIT = 4096;
constexpr std::size_t COMMAND_LIST_LIMIT = 1 << 20;

void complain(const std::string& text) {
    const std::string line = "vornak-compile-unit: " + text + "\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

// At most `limit` bytes of a file, stopping after `stop` when given; none
// when the file cannot be read or is longer than the limit allows.
std::optional<std::string> read_prefix(const char* path, std::size_t limit, std::optional<char> stop) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    while (text.size() <= limit) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            ::close(fd);
            return got == 0 && !stop ? std::optional<std::string>(text) : std::nullopt;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        if (stop) {
            if (const std::size_t end = text.find(*stop); end != std::string::npos && end < limit) {
                ::close(fd);
                return text.substr(0, end);
            }
        }
    }
    ::close(fd);
    return std::nullopt;
}

bool preprocessed_input(const std::string& argument) {
    return argument.ends_with(".ii") || argument.ends_with(".i");
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> command(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (command.empty()) {
        complain("usage: vornak-compile-unit COMPILER ARGUMENT...");
        return 2;
    }
    std::optional<std::string> command_list;
    if (const char* list = std::getenv("DISTCC_CMDLIST")) {
        command_list = read_prefix(list, COMMAND_LIST_LIMIT, std::nullopt);
        if (!command_list) {
            complain("cannot read the command list " + std::string(list));
            return 2;
        }
    }
    const char* words = std::getenv("DISTCC_CMDLIST_NUMWORDS");
    if (!vornak::compile_unit::compiler_allowed(command.front(), command_list, words ? std::atoi(words) : 1,
                                                "/usr/lib/distcc")) {
        complain("the distcc server does not allow the compiler " + command.front());
        return 2;
    }
    const std::optional<std::string> first_line =
        command.size() > 1 && preprocessed_input(command.back())
            ? read_prefix(command.back().c_str(), FIRST_LINE_LIMIT, '\n')
            : std::nullopt;
    const vornak::compile_unit::UnitCommand unit = vornak::compile_unit::unit_command(command, first_line);
    if (unit.input) {
        const int fd = ::open(unit.input->c_str(), O_RDONLY);
        if (fd < 0 || ::dup2(fd, STDIN_FILENO) < 0) {
            complain("cannot read " + *unit.input + ": " + std::strerror(errno));
            return 2;
        }
        ::close(fd);
    }
    std::vector<char*> arguments;
    for (const std::string& argument : unit.arguments) {
        arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    ::execvp(arguments.front(), arguments.data());
    complain("cannot run " + unit.arguments.front() + ": " + std::strerror(errno));
    return 127;
}
