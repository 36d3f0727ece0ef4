// A shader importer, seed compiler and renderer compiler in one program. Its
// role follows from its first argument; what it does comes from the file
// "behaviour" beside itself (lines "key=value"), so a test can copy it into a
// package and choose. Every call is appended to "calls.log" beside it.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// readlink writes no terminating zero, so one byte of the buffer is held back and the terminator
// is set by hand. If the call fails, length is -1, the path becomes empty, and the files are then
// looked for in the working directory.
fs::path own_directory() {
    char own[4096];
    const ssize_t length = readlink("/proc/self/exe", own, sizeof own - 1);
    own[length > 0 ? length : 0] = '\0';
    return fs::path(own).parent_path();
}

// A missing file gives an empty map, so the callers' fallbacks apply. The split is at the first
// equals sign: "a=b=c" sets "a" to "b=c". Lines without one are skipped, and a repeated key keeps
// its last value.
std::map<std::string, std::string> behaviour(const fs::path& directory) {
    std::map<std::string, std::string> settings;
    std::ifstream file(directory / "behaviour");
    for (std::string line; std::getline(file, line);) {
        const auto equals = line.find('=');
        if (equals != std::string::npos) {
            settings[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return settings;
}

// The fallback stands in for an absent key alone; "key=" with nothing after it yields the empty
// string.
std::string setting(const std::map<std::string, std::string>& settings, const std::string& key,
                    const std::string& fallback) {
    const auto found = settings.find(key);
    return found == settings.end() ? fallback : found->second;
}

// Shifting fixes the order as little-endian whatever the host uses: 1 is written as the bytes 1,
// 0, 0, 0.
void put_u32(std::ofstream& out, std::uint32_t value) {
    const char bytes[4] = {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 24)};
    out.write(bytes, 4);
}

// Writing the bound as i + 1 keeps it right for an empty list and stops before an option that
// comes last without a value; both give an empty string.
std::string argument_after(const std::vector<std::string>& arguments, const std::string& option) {
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == option) {
            return arguments[i + 1];
        }
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path directory = own_directory();
    const auto settings = behaviour(directory);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    {
        // The inner block closes the log before any role acts, so a call that is told to fail is
        // recorded too.
        std::ofstream log(directory / "calls.log", std::ios::app);
        log << fs::current_path().string();
        for (const std::string& argument : arguments) {
            log << ' ' << argument;
        }
        log << '\n';
    }
    // This comes before the choice of role, so one setting can make every role fail. The value is
    // compared as text, then converted for the exit status.
    if (setting(settings, "exit", "0") != "0") {
        std::cout << "standard output";
        if (setting(settings, "quiet", "no") == "no") {
            std::cerr << "the tool broke";
        }
        return std::stoi(setting(settings, "exit", "1"));
    }
    if (!arguments.empty() && arguments[0] == "--dialect") {
        std::ofstream(argument_after(arguments, "--output"))
            << R"({"transferable_import": {"complete_import": )" << setting(settings, "complete_import", "true")
            << "}}";
        return 0;
    }
    if (!arguments.empty() && arguments[0] == "--pack") {
        // The pack records which inventories it was built from, so a test
        // sees they reached the compiler.
        std::ofstream pack(argument_after(arguments, "--pack"), std::ios::binary);
        // Seven letters and the literal's own terminating zero make the eight bytes.
        pack.write("KVPSAOT", 8);
        const auto modules = static_cast<std::uint32_t>(std::stoul(setting(settings, "modules", "2")));
        put_u32(pack, 1);
        put_u32(pack, static_cast<std::uint32_t>(std::stoul(setting(settings, "schema", "3"))));
        put_u32(pack, modules);
        put_u32(pack, static_cast<std::uint32_t>(std::stoul(setting(settings, "reserved", "0"))));
        // Each module is 56 filler bytes. With the default of 2, the pack is 8 + 16 + 112 = 136
        // bytes long.
        pack << std::string(56 * modules, 'm');
        return 0;
    }
    if (!arguments.empty() && arguments[0] == "--prepare-renderer-cache") {
        const std::string cache = argument_after(arguments, "--prepare-renderer-cache");
        // Values go into the JSON unquoted and unchecked, except the directory, which defaults to
        // the one passed in but can be set to disagree with it.
        std::ofstream(argument_after(arguments, "--manifest"))
            << R"({"format": "velmora_renderer_shader_preparation_v1", "game_booted": false, "modules": )"
            << setting(settings, "modules", "4") << R"(, "hits": )" << setting(settings, "hits", "1")
            << R"(, "compiled": 3, "compile_failed": 0, "write_failed": 0, "writes": 3, "cache_directory": ")"
            << setting(settings, "cache_directory", cache) << "\"}";
        return 0;
    }
    std::cerr << "unknown role";
    return 2;
}
