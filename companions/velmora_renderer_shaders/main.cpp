// velmora-renderer-shaders --prepare-renderer-cache DIR --manifest RESULT
//
// Compiles the renderer's pass shaders into DIR/spirv-v2 (one .spvc module
// each, see shader_module.h) and writes the result object to RESULT. A module
// already in the cache that is sound and compiled from the same source is a
// hit and is left alone; anything else there under its name is compiled and
// written again. No game is started.
//
// Exit status: 0 when every module is in the cache; 1 when a module could not
// be compiled or written, or the result could not be written (the reason on
// the error stream); 2 for a malformed command line.
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pass_shaders.h"
#include "renderer_files.h"
#include "shader_module.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace velmora::renderer;

constexpr const char* USAGE = "Usage: velmora-renderer-shaders --prepare-renderer-cache DIR --manifest RESULT";
constexpr const char* MODULE_DIRECTORY = "spirv-v2";

struct Request {
    fs::path cache;
    fs::path result;
};

std::optional<Request> parse(const std::vector<std::string>& arguments) {
    std::optional<fs::path> cache, result;
    for (std::size_t i = 0; i < arguments.size(); i += 2) {
        std::optional<fs::path>* slot = arguments[i] == "--prepare-renderer-cache" ? &cache
                                        : arguments[i] == "--manifest"            ? &result
                                                                                  : nullptr;
        if (slot == nullptr || slot->has_value() || i + 1 >= arguments.size() || arguments[i + 1].empty()) {
            return std::nullopt;
        }
        *slot = arguments[i + 1];
    }
    if (!cache || !result) return std::nullopt;
    return Request{*cache, *result};
}

// A sound module of this shader already in the cache.
bool cached(const fs::path& file, const PassShader& shader) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(file, error))) return false;
    try {
        return valid_module(read_bounded(file, MODULE_MAX_BYTES), shader);
    } catch (const std::exception&) {
        return false;  // unreadable or oversized: compiled again over it
    }
}

// Compiles what the cache lacks and writes the result; gives the exit status.
int prepare(const Request& request) {
    const fs::path cache = resolved(request.cache);
    int hits = 0, compiled = 0, compile_failed = 0, write_failed = 0, writes = 0;
    ordered_json shaders = ordered_json::array();
    for (const PassShader& shader : pass_shaders()) {
        const fs::path relative = fs::path(MODULE_DIRECTORY) / module_file_name(shader);
        const fs::path file = cache / relative;
        std::string state;
        if (cached(file, shader)) {
            ++hits;
            state = "hit";
        } else {
            try {
                const std::string module = compile_module(shader);
                ++compiled;
                write_atomically(file, module);
                ++writes;
                state = "compiled";
            } catch (const CompileError& error) {
                ++compile_failed;
                state = "compile_failed";
                std::cerr << "cannot compile " << error.what() << "\n";
            } catch (const std::exception& error) {
                ++write_failed;
                state = "write_failed";
                std::cerr << "cannot write " << shader.name << ": " << error.what() << "\n";
            }
        }
        shaders.push_back({{"name", shader.name}, {"file", relative.generic_string()}, {"state", state}});
    }
    const ordered_json result = {{"format", "velmora_renderer_shader_preparation_v1"},
                                 {"game_booted", false},
                                 {"modules", pass_shaders().size()},
                                 {"hits", hits},
                                 {"compiled", compiled},
                                 {"compile_failed", compile_failed},
                                 {"write_failed", write_failed},
                                 {"writes", writes},
                                 {"cache_directory", cache.string()},
                                 {"shaders", shaders}};
    try {
        write_atomically(resolved(request.result),
                         result.dump(2, ' ', true, ordered_json::error_handler_t::replace) + "\n");
    } catch (const std::exception& error) {
        std::cerr << "cannot write the result: " << error.what() << "\n";
        return 1;
    }
    return compile_failed == 0 && write_failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Request> request = parse(std::vector<std::string>(argv + 1, argv + argc));
    if (!request) {
        std::cerr << USAGE << "\n";
        return 2;
    }
    try {
        return prepare(*request);
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
}
