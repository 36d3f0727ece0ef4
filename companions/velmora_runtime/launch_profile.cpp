/*
 * Reads a launch profile into a map of options and refuses it at the first broken rule.
 * read_small_file bounds the size, parse_document turns a syntax error into a discarded value, and
 * read_launch_profile then checks the shape, each pair, the missing options and finally the paths.
 * The path check runs last because it needs the expanded values. The first two functions also
 * serve the process manifest loader.
 */
#include "launch_profile.h"

#include "foundation/json.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::size_t PROFILE_LIMIT = 1 << 20;

// These options must be present with exactly this text; the comparison is between strings, so
// "060" is not "60".
const std::map<std::string, std::string> FIXED_VALUES = {
    {"--renderer", "nri"},   {"--ui-profile", "rerozavaz"}, {"--gameplay-timing", "native30_interpolated"},
    {"--presentation-rate", "60"}, {"--width", "1280"},   {"--height", "720"},
};
const std::set<std::string> REQUIRED_PATHS = {"--title-plugin", "--a32-process-manifest", "--resource-root", "--config",
                                              "--rerozavaz-config", "--save-data", "--output"};
const std::set<std::string> OPTIONAL_PATHS = {"--rerozavaz-texture-overrides", "--pica-aot-shader-pack",
                                              "--renderer-cache-directory"};

std::string expand_profile_dir(std::string text, const std::string& directory) {
    const std::string marker = "${profile_dir}";
    // The search goes on after the inserted directory, so a directory whose own name contains the
    // marker is not expanded again and the loop ends.
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + directory.size()))
        text.replace(at, marker.size(), directory);
    return text;
}

[[noreturn]] void refuse(const std::string& problem) { throw std::runtime_error("invalid launch profile: " + problem); }

}  // namespace

std::string read_small_file(const std::string& path, std::size_t limit, const char* label) {
    // Opened at the end, so that tellg gives the file's size.
    std::ifstream stream(path, std::ios::binary | std::ios::ate);
    if (!stream) throw std::runtime_error(std::string("cannot read the ") + label + ": " + path);
    // The size is checked before anything is allocated.
    const std::streamoff size = stream.tellg();
    if (size < 0 || static_cast<std::uint64_t>(size) > limit)
        throw std::runtime_error(std::string("the ") + label + " is too large: " + path);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    stream.seekg(0);
    stream.read(bytes.data(), size);
    // A file that became shorter after its size was taken fails here instead of leaving zero bytes
    // at the end.
    if (stream.gcount() != size) throw std::runtime_error(std::string("cannot read the ") + label + ": " + path);
    return bytes;
}

nlohmann::json parse_document(const std::string& text) {
    try {
        return vornak::parse_bounded_json<nlohmann::json>(text);
    } catch (const std::exception&) {
        // A discarded value is not an object, so callers turn a syntax error away with their
        // is_object test.
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
}

std::map<std::string, std::string> read_launch_profile(const std::string& profile_path) {
    const json profile = parse_document(read_small_file(profile_path, PROFILE_LIMIT, "launch profile"));
    // is_object has to come first, since value() throws on other types. A missing format becomes
    // null, which differs from the expected text.
    if (!profile.is_object() || profile.value("format", json()) != "kelvo_native_game_launch_profile_v1")
        refuse("not a kelvo_native_game_launch_profile_v1 document");
    // A missing list becomes null and fails the array test below; the const reference keeps the
    // temporary alive.
    const json& arguments = profile.contains("arguments") ? profile["arguments"] : json();
    if (!arguments.is_array() || arguments.size() % 2 != 0) refuse("arguments must be a list of option and value pairs");
    if (profile.contains("path_scopes") && !profile["path_scopes"].is_object()) refuse("path_scopes must be an object");

    // canonical follows symbolic links, so ${profile_dir} is the directory of the real file, not
    // of a link to it.
    const std::string directory = fs::canonical(profile_path).parent_path().generic_string();
    std::map<std::string, std::string> options;
    // The even size checked above keeps i + 1 within the list.
    for (std::size_t i = 0; i < arguments.size(); i += 2) {
        if (!arguments[i].is_string() || !arguments[i + 1].is_string()) refuse("arguments must be strings");
        const std::string option = arguments[i];
        const auto fixed = FIXED_VALUES.find(option);
        if (fixed == FIXED_VALUES.end() && !REQUIRED_PATHS.count(option) && !OPTIONAL_PATHS.count(option))
            refuse("unknown option " + option);
        if (options.count(option)) refuse("duplicate option " + option);
        std::string value = arguments[i + 1];
        if (fixed != FIXED_VALUES.end() && value != fixed->second)
            refuse(option + " must be " + fixed->second + ", not " + value);
        // Fixed values have already matched exactly, so just the path options are expanded.
        if (fixed == FIXED_VALUES.end()) value = expand_profile_dir(value, directory);
        options[option] = value;
    }
    for (const auto& [option, value] : FIXED_VALUES)
        if (!options.count(option)) refuse("missing option " + option);
    for (const std::string& option : REQUIRED_PATHS)
        if (!options.count(option)) refuse("missing option " + option);
    // Optional paths are checked as well when the profile gives them.
    for (const auto& [option, value] : options) {
        if (FIXED_VALUES.count(option)) continue;
        // The output itself need not exist yet, but its directory must. A bare "run.json" has an
        // empty parent, which stands for the working directory.
        fs::path path = option == "--output" ? fs::path(value).parent_path() : fs::path(value);
        if (path.empty()) path = ".";
        std::error_code error;
        // With an error code, a path that cannot be examined is refused like a missing one instead
        // of raising a filesystem error.
        if (!fs::exists(path, error)) refuse(option + " names a missing path: " + value);
    }
    return options;
}

}  // namespace velmora
