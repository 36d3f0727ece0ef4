#include "support/xvfb_display.h"

#include <stdexcept>

#ifndef VORNAK_LSAN_WINDOW_SUPPRESSIONS
#error "VORNAK_LSAN_WINDOW_SUPPRESSIONS is a build setting"
#endif

namespace vornak::testing {

namespace {

constexpr std::size_t MAX_ANNOUNCEMENT = 64;

}  // namespace

XvfbDisplay::XvfbDisplay() {
    ProcessOptions options;
    options.output = StreamTarget::pipe();
    options.error = StreamTarget::null();
    // Standard output is the descriptor on which the server announces its
    // display number once it accepts clients.
    server_ = start_process({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                            options);
    std::string announced;
    while (announced.find('\n') == std::string::npos) {
        const std::optional<std::string> piece = server_.read_output();
        if (!piece || announced.size() > MAX_ANNOUNCEMENT) {
            throw std::runtime_error("Xvfb ended without announcing its display: " + announced);
        }
        announced += *piece;
    }
    name_ = ":" + announced.substr(0, announced.find('\n'));
}

Environment XvfbDisplay::client_environment() const {
    Environment environment = process_environment();
    environment["DISPLAY"] = name_;
    environment.erase("WAYLAND_DISPLAY");
    environment.erase("QT_QPA_PLATFORM");
    // The toolkit's libraries compare strings past their ends on purpose and
    // keep caches until exit; neither is a fault of ours.
    const auto asan = environment.find("ASAN_OPTIONS");
    environment["ASAN_OPTIONS"] =
        (asan == environment.end() ? std::string() : asan->second + ":") + "strict_string_checks=0";
    environment["LSAN_OPTIONS"] = std::string("suppressions=") + VORNAK_LSAN_WINDOW_SUPPRESSIONS;
    return environment;
}

}  // namespace vornak::testing
