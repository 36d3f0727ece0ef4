/*
 * Decides whether a compiler may be run and rewrites the compile of a preprocessed unit so that it
 * keeps its source name. The caller asks compiler_allowed first, then gives unit_command the
 * command and the input's first line. Whatever does not fit the expected form comes back
 * unchanged, with no input set, and so runs as given.
 */
#include "unit_command.h"

#include <unistd.h>

#include <string_view>

namespace vornak::compile_unit {

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The last `words` '/'-separated words of a path.
std::string_view last_words(std::string_view path, int words) {
    std::size_t start = path.size();
    for (int i = 0; i < words; ++i) {
        // For "/usr/bin/clang++" and two words, start goes 16, 8, 4 and "bin/clang++" is returned.
        // The test for 0 keeps start - 1 from wrapping at a leading slash. words must be at least
        // 1, which compiler_allowed sees to.
        const std::size_t slash = start == 0 ? std::string_view::npos : path.rfind('/', start - 1);
        if (slash == std::string_view::npos) {
            return path;
        }
        start = slash;
    }
    return path.substr(start + 1);
}

bool listed(std::string_view compiler, std::string_view list, int words) {
    const std::string_view key = last_words(compiler, words);
    while (!list.empty()) {
        const std::size_t end = list.find('\n');
        // The last line needs no newline: end is then npos and substr takes the rest.
        std::string_view line = list.substr(0, end);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
            line.remove_suffix(1);
        }
        if (!line.empty() && last_words(line, words) == key) {
            return true;
        }
        if (end == std::string_view::npos) {
            break;
        }
        list.remove_prefix(end + 1);
    }
    return false;
}

}  // namespace

std::optional<std::string> preprocessed_main_file(const std::string& first_line) {
    constexpr std::string_view OPENING = "# 1 \"";
    if (!first_line.starts_with(OPENING) || !ends_with(first_line, "\"") ||
        first_line.size() == OPENING.size() + 1) {
        return std::nullopt;
    }
    std::string name = first_line.substr(OPENING.size(), first_line.size() - OPENING.size() - 1);
    for (const char c : name) {
        // A backslash means the marker holds an escaped name, not the literal one. Without the
        // cast, UTF-8 bytes would be negative where char is signed and count as control
        // characters.
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return std::nullopt;
        }
    }
    return name;
}

UnitCommand unit_command(const std::vector<std::string>& command, const std::optional<std::string>& first_line) {
    UnitCommand result{command, std::nullopt};
    if (command.size() < 2 || !first_line) {
        return result;
    }
    // Refers to the caller's command, not to the copy in result, so it stays valid after the
    // pop_back below.
    const std::string& input = command.back();
    const bool preprocessed = ends_with(input, ".ii") || ends_with(input, ".i");
    for (const std::string& argument : command) {
        if (argument == "-E") {
            return result;
        }
    }
    const std::optional<std::string> name = preprocessed_main_file(*first_line);
    if (!preprocessed || !name) {
        return result;
    }
    result.arguments.pop_back();
    // -Xclang forwards just one argument, so the option and its value each need their own. -x
    // affects only inputs after it and must precede "-". A unit x.ii from a.cpp ends in: -Xclang
    // -main-file-name -Xclang a.cpp -x c++-cpp-output -
    result.arguments.insert(result.arguments.end(),
                            {"-Xclang", "-main-file-name", "-Xclang", *name, "-x",
                             ends_with(input, ".ii") ? "c++-cpp-output" : "cpp-output", "-"});
    result.input = input;
    return result;
}

bool compiler_allowed(const std::string& compiler, const std::optional<std::string>& command_list_text,
                      int command_list_words, const std::string& masquerade_directory) {
    if (compiler.empty()) {
        return false;
    }
    // A given list decides alone, even when empty, in which case it allows nothing.
    if (command_list_text) {
        return listed(compiler, *command_list_text, command_list_words < 1 ? 1 : command_list_words);
    }
    std::string_view name = compiler;
    for (const std::string_view directory : {"/bin/", "/usr/bin/"}) {
        if (name.starts_with(directory)) {
            name.remove_prefix(directory.size());
            break;
        }
    }
    // "/usr/bin/clang++" is down to "clang++" here, while "/usr/local/bin/clang++" still has
    // slashes and is refused. "." and ".." are directories, which would pass the X_OK test below.
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
        return false;
    }
    return ::access((masquerade_directory + "/" + std::string(name)).c_str(), X_OK) == 0;
}

}  // namespace vornak::compile_unit
