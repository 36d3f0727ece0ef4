#include "desktop/portal_picker.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "foundation/errors.h"
#include "foundation/native_process.h"
#include "foundation/process.h"
#include "foundation/text.h"

namespace vornak::desktop {

namespace fs = std::filesystem;

namespace {

using Seconds = std::chrono::duration<double>;

constexpr Seconds WAIT_STEP{0.1};
// How long a helper asked to terminate may take before it is killed.
constexpr Seconds TERMINATION_GRACE{12.0};
// One URI is far shorter; a helper printing more is not answering.
constexpr std::size_t MAX_OUTPUT_BYTES = 64 * 1024;

constexpr const char* NO_SINGLE_URI = "File portal returned more than one selection or an invalid URI";
constexpr const char* NOT_LOCAL = "File portal did not return a local file";
constexpr const char* NOT_ABSOLUTE = "File portal returned an invalid absolute path";

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    if (is_digit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The scheme of a URI reference, or none when it is a relative reference.
std::optional<std::string_view> uri_scheme(std::string_view uri) {
    const std::size_t colon = uri.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(uri[0])) {
        return std::nullopt;
    }
    for (const char c : uri.substr(0, colon)) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
            return std::nullopt;
        }
    }
    return uri.substr(0, colon);
}

// The bytes a percent-encoded path stands for; they need not be UTF-8.
std::string percent_decoded(std::string_view encoded) {
    std::string bytes;
    bytes.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            bytes += encoded[i];
            continue;
        }
        const int high = i + 2 < encoded.size() ? hex_value(encoded[i + 1]) : -1;
        const int low = high >= 0 ? hex_value(encoded[i + 2]) : -1;
        if (low < 0) {
            throw ValueError(NO_SINGLE_URI);
        }
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return bytes;
}

// Waits for the helper while draining its pipes, and gives its output once
// it has ended, or none when the window closed first (the helper is then
// ended and reaped).
std::optional<ProcessOutput> await_helper(Process& helper, const std::atomic<bool>& closing) {
    for (;;) {
        try {
            return helper.communicate(WAIT_STEP);
        } catch (const ProcessTimeout&) {
            // Still open; the output read so far stays with the handle.
        }
        if (closing.load()) {
            helper.terminate();
            if (!helper.wait_for(TERMINATION_GRACE)) {
                helper.kill();
                helper.wait();
            }
            return std::nullopt;
        }
    }
}

}  // namespace

std::optional<fs::path> choose(const fs::path& helper, const std::string& title, bool directory,
                               const std::string& parent_handle, const std::atomic<bool>& closing) {
    std::vector<std::string> command = {helper.string(), "--title", title, "--parent", parent_handle};
    if (directory) {
        command.push_back("--directory");
    }
    ProcessOptions options;
    options.input = StreamTarget::null();
    options.output = StreamTarget::pipe();
    options.error = StreamTarget::pipe();
    // The standard output is kept as bytes (a path need not be UTF-8); one
    // byte beyond the limit shows that the helper said more than that.
    options.capture_limit = MAX_OUTPUT_BYTES + 1;
    Process child = popen_native(command, std::move(options));

    const std::optional<ProcessOutput> output = await_helper(child, closing);
    if (!output) {
        return std::nullopt;
    }
    const std::int64_t status = *child.poll();
    if (status == 2) {
        return std::nullopt;
    }
    if (status != 0) {
        std::string reason = decode_utf8_replacing(output->err);
        reason.erase(0, reason.find_first_not_of(" \t\r\n\f\v"));
        reason.erase(reason.find_last_not_of(" \t\r\n\f\v") + 1);
        throw VornakError(reason.empty() ? "The desktop file portal closed or timed out" : reason);
    }
    if (output->out.size() > MAX_OUTPUT_BYTES) {
        throw ValueError(NO_SINGLE_URI);
    }
    return selected_path(output->out);
}

fs::path selected_path(std::string_view helper_output) {
    std::string_view uri = helper_output;
    while (!uri.empty() && (uri.back() == '\r' || uri.back() == '\n')) {
        uri.remove_suffix(1);
    }
    if (uri.empty() || uri.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        throw ValueError(NO_SINGLE_URI);
    }

    // file:[//authority]path, with neither query nor fragment.
    const std::optional<std::string_view> scheme = uri_scheme(uri);
    if (!scheme || ascii_lower(std::string(*scheme)) != "file" || uri.find_first_of("?#") != std::string_view::npos) {
        throw ValueError(NOT_LOCAL);
    }
    std::string_view rest = uri.substr(scheme->size() + 1);
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const std::size_t path_start = std::min(rest.find('/'), rest.size());
        const std::string host = ascii_lower(std::string(rest.substr(0, path_start)));
        if (!host.empty() && host != "localhost") {
            throw ValueError(NOT_LOCAL);
        }
        rest.remove_prefix(path_start);
    }

    const std::string bytes = percent_decoded(rest);
    if (bytes.find('\0') != std::string::npos || bytes.empty() || bytes.front() != '/') {
        throw ValueError(NOT_ABSOLUTE);
    }
    return fs::path(bytes);
}

}  // namespace vornak::desktop
