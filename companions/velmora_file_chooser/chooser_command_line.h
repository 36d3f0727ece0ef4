// The helper's command line: --title TEXT --parent HANDLE [--directory].
#pragma once

#include <optional>
#include <string>
#include <vector>

struct ChooserRequest {
    std::string title;
    // The parent window as the portal names it ("x11:1a2b", "wayland:..."),
    // or empty for none.
    std::string parent;
    bool directory = false;
};

// The request the arguments (after the program name) ask for, or none when
// they are malformed: an unknown or repeated option, a missing value, or
// --title or --parent absent.
std::optional<ChooserRequest> parse_chooser_command_line(const std::vector<std::string>& arguments);

// The usage line printed with a malformed command line.
inline constexpr const char* CHOOSER_USAGE = "Usage: velmora-file-chooser --title TEXT --parent HANDLE [--directory]";
