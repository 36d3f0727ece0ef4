// What vornak-compile-unit runs in place of the command it was given.
//
// distcc preprocesses a unit on the client and has the server compile that
// text under a temporary name of its own ("/tmp/distccd_XXXXXXXX.ii"). Clang
// names the module after its input file, and a ThinLTO object keeps that
// name: the summary's module hash and the identifiers of internal symbols
// derive from it. The preprocessed text opens with a line marker naming the
// file the client preprocessed ("# 1 \"kelvo_whole_aot_shard_000.cpp\""), and
// Clang names a module read from standard input after -main-file-name, so the
// server's object can carry the client's name and match a local compile of
// that file byte for byte.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vornak::compile_unit {

// A command whose input comes from a file on standard input.
struct UnitCommand {
    std::vector<std::string> arguments;  // arguments[0] is the compiler
    std::optional<std::string> input;    // the file given as standard input
};

// The name a preprocessed text's first line gives its main file: the quoted
// text of a leading "# 1 \"NAME\"" marker, none when the line has another
// form or the name holds a quote, a backslash or a control character.
std::optional<std::string> preprocessed_main_file(const std::string& first_line);

// The command to run for `command` (compiler first): a compile of a
// preprocessed file (the last argument ends in ".ii" or ".i" and there is no
// "-E") whose first line names its main file reads that file from standard
// input as preprocessed text named after the main file; any other command
// runs unchanged.
UnitCommand unit_command(const std::vector<std::string>& command, const std::optional<std::string>& first_line);

// Whether this host's distcc server would run `compiler` as a command of its
// own: listed in the file named by DISTCC_CMDLIST when that is set (by its
// last DISTCC_CMDLIST_NUMWORDS path words, default 1), else a bare name or a
// name directly in /bin or /usr/bin that has a masquerade entry in
// `masquerade_directory`. The wrapper runs nothing else, so that it opens no
// way around the server's own list.
bool compiler_allowed(const std::string& compiler, const std::optional<std::string>& command_list_text,
                      int command_list_words, const std::string& masquerade_directory);

}  // namespace vornak::compile_unit
