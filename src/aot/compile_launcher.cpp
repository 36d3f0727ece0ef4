/*
 * Turns an optional setting or an environment variable into the absolute path of a program for the
 * compile command, or into nothing when neither names one. Both public functions pass their
 * variable and role to one resolver, so launcher and wrapper follow the same rules and differ only
 * in the error text. A bare name is searched for in PATH; a name with a directory is taken as a
 * path. No state is kept between calls.
 */
#include "aot/compile_launcher.h"

#include <string_view>
#include <system_error>

#include "aot/object_cache.h"
#include "foundation/paths.h"

namespace vornak::aot {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr char PATH_LIST_SEPARATOR = ';';
constexpr std::string_view PROGRAM_SUFFIXES[] = {"", ".exe"};
#else
constexpr char PATH_LIST_SEPARATOR = ':';
constexpr std::string_view PROGRAM_SUFFIXES[] = {""};
#endif

// The error_code overload turns a missing or unreadable path into false instead of an exception.
// Links are followed, so a link to a regular file counts.
bool is_regular_target(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

std::optional<fs::path> search_path(const std::string& name, const Environment& environment) {
    const auto found = environment.find("PATH");
    if (found == environment.end()) {
        return std::nullopt;
    }
    std::string_view list = found->second;
    while (true) {
        const std::size_t end = list.find(PATH_LIST_SEPARATOR);
        const std::string_view entry = list.substr(0, end);
        // An empty entry, as in "a::b", is skipped and does not stand for the working directory.
        if (!entry.empty()) {
            for (const std::string_view suffix : PROGRAM_SUFFIXES) {
                const fs::path candidate = fs::absolute(path_from_utf8(entry) / (name + std::string(suffix)));
                if (is_regular_target(candidate)) {
                    return candidate;
                }
            }
        }
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        list.remove_prefix(end + 1);
    }
}

// The program named by the setting, else by the environment's variable.
std::optional<fs::path> named_program(const std::optional<std::string>& setting, const char* variable,
                                      const std::string& role, const Environment& environment) {
    std::string name;
    // A setting that is present but empty still wins over the variable, so a caller can switch the
    // program off whatever the environment says.
    if (setting) {
        name = *setting;
    } else if (const auto value = environment.find(variable); value != environment.end()) {
        name = value->second;
    }
    if (name.empty()) {
        return std::nullopt;
    }
    const fs::path given = path_from_utf8(name);
    if (!given.has_parent_path()) {
        if (auto found = search_path(name, environment)) {
            return found;
        }
        throw WholeAotObjectError("native compile " + role + " was not found: " + name);
    }
    const fs::path program = fs::absolute(expand_user(given, environment));
    if (!is_regular_target(program)) {
        throw WholeAotObjectError("native compile " + role + " is not a regular file: " + path_text(program));
    }
    return program;
}

}  // namespace

std::optional<fs::path> compile_launcher(const std::optional<std::string>& setting, const Environment& environment) {
    return named_program(setting, COMPILE_LAUNCHER_VARIABLE, "launcher", environment);
}

std::optional<fs::path> compile_wrapper(const std::optional<std::string>& setting, const Environment& environment) {
    return named_program(setting, COMPILE_WRAPPER_VARIABLE, "wrapper", environment);
}

}  // namespace vornak::aot
