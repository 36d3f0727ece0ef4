/*
 * Walks the arguments once, filling a request, and gives nothing as soon as one argument does not
 * fit. Options may come in any order.
 */
#include "chooser_command_line.h"

std::optional<ChooserRequest> parse_chooser_command_line(const std::vector<std::string>& arguments) {
    ChooserRequest request;
    bool has_title = false;
    bool has_parent = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        // A second --directory fails this test and falls through to the lookup below, which finds
        // no slot and refuses it.
        if (option == "--directory" && !request.directory) {
            request.directory = true;
            continue;
        }
        bool* seen = option == "--title" ? &has_title : option == "--parent" ? &has_parent : nullptr;
        if (seen == nullptr || *seen || i + 1 == arguments.size()) {
            return std::nullopt;
        }
        *seen = true;
        (option == "--title" ? request.title : request.parent) = arguments[++i];
    }
    if (!has_title || !has_parent) {
        return std::nullopt;
    }
    return request;
}
