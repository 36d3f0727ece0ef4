// Velmora, the game runtime, as far as Vornak relies on it: product
// information, the title plugin check, the game languages of a RomFS image
// and a launch from a launch profile.
#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/json.h"
#include "romfs_directory.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* PLUGIN_SYMBOLS[] = {"velmora_title_aot_query", "velmora_title_whole_aot_query"};

json product_info() {
    return {
        {"format", "velmora_product_info_v1"},
        {"runtime", "kelvo_native_game"},
        {"whole_aot_plugin_abi", 2},
        {"capabilities", {{"nri", true}, {"f1", true}, {"rerozavaz", true}}},
        {"default_config",
         {{"Graphics",
           {{"Preset", "Custom"},
            {"FrameRate", {{"Mode", "Interpolated2x"}, {"Target", 60}}},
            {"Resolution", {{"Width", 1280}, {"Height", 720}}},
            {"VSync", true}}},
          {"Audio", {{"Volume", 100}, {"Muted", false}}},
          {"Input", {{"Layout", "default"}}}}},
    };
}

void print(const json& value) {
    std::cout << value.dump(2, ' ', true) << "\n";
}

// Loads a title plugin and tells whether it exports the title query entry
// points. The library stays loaded for the life of the process.
bool load_title_plugin(const std::string& path, std::string& problem) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        problem = dlerror();
        return false;
    }
    for (const char* symbol : PLUGIN_SYMBOLS) {
        if (dlsym(library, symbol) == nullptr) {
            problem = std::string("the plugin does not export ") + symbol;
            return false;
        }
    }
    return true;
}

int verify_title_plugin(const std::string& path) {
    std::string problem;
    json info = product_info();
    info["private_title_loaded"] = load_title_plugin(path, problem);
    if (!problem.empty()) {
        info["plugin_error"] = problem;
    }
    print(info);
    return 0;
}

// The game's languages are the language folders of its menu resources
// (menu/{code}/...), in the console's order of system languages.
int game_language_info(const std::string& romfs) {
    struct Language {
        const char* code;
        const char* label;
        int system_id;
    };
    static constexpr Language LANGUAGES[] = {
        {"ja", "日本語", 0},   {"en", "English", 1},    {"fr", "Français", 2}, {"de", "Deutsch", 3},
        {"it", "Italiano", 4}, {"es", "Español", 5},    {"zh", "简体中文", 6}, {"ko", "한국어", 7},
        {"nl", "Nederlands", 8}, {"pt", "Português", 9}, {"ru", "Русский", 10}, {"tw", "繁體中文", 11},
    };
    std::set<std::string> present;
    for (const std::string& name : velmora::romfs_subdirectories(romfs, "menu")) {
        present.insert(name);
    }
    json available = json::array();
    for (const Language& language : LANGUAGES) {
        if (present.count(language.code) != 0) {
            available.push_back({{"code", language.code}, {"label", language.label}, {"system_id", language.system_id}});
        }
    }
    if (available.empty()) {
        std::cerr << "the RomFS holds no menu languages\n";
        return 1;
    }
    const bool english = present.count("en") != 0;
    print({{"format", "velmora_game_language_v1"},
           {"available", available},
           {"selected", english ? json("en") : available.front()["code"]}});
    return 0;
}

std::string expand_profile_dir(std::string text, const std::string& directory) {
    const std::string marker = "${profile_dir}";
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + directory.size())) {
        text.replace(at, marker.size(), directory);
    }
    return text;
}

int launch(const std::string& profile_path) {
    std::ifstream stream(profile_path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    const json profile = vornak::parse_bounded_json<json>(text);
    if (profile.value("format", "") != "kelvo_native_game_launch_profile_v1" || !profile["arguments"].is_array()) {
        std::cerr << "not a launch profile: " << profile_path << "\n";
        return 2;
    }
    const std::string directory = fs::canonical(profile_path).parent_path().generic_string();
    std::map<std::string, std::string> options;
    const json& arguments = profile["arguments"];
    for (std::size_t i = 0; i + 1 < arguments.size(); i += 2) {
        options[arguments[i].get<std::string>()] = expand_profile_dir(arguments[i + 1].get<std::string>(), directory);
    }

    static const std::set<std::string> REQUIRED_PATHS = {"--title-plugin", "--a32-process-manifest", "--resource-root",
                                                         "--config", "--rerozavaz-config", "--save-data"};
    static const std::set<std::string> OPTIONAL_PATHS = {"--rerozavaz-texture-overrides", "--pica-aot-shader-pack",
                                                         "--renderer-cache-directory"};
    for (const std::string& option : REQUIRED_PATHS) {
        if (options.count(option) == 0 || !fs::exists(options[option])) {
            std::cerr << "launch profile path is missing: " << option << "\n";
            return 3;
        }
    }
    for (const std::string& option : OPTIONAL_PATHS) {
        if (options.count(option) != 0 && !fs::exists(options[option])) {
            std::cerr << "launch profile path is missing: " << option << "\n";
            return 3;
        }
    }
    std::string problem;
    if (!load_title_plugin(options["--title-plugin"], problem)) {
        std::cerr << "cannot load the title plugin: " << problem << "\n";
        return 4;
    }
    if (options.count("--output") != 0) {
        std::ofstream report(options["--output"]);
        report << json{{"format", "velmora_runtime_report_v1"}, {"status", "ran"}, {"options", options}}.dump(2)
               << "\n";
        if (!report) {
            std::cerr << "cannot write the report\n";
            return 5;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    try {
        if (arguments.size() == 1 && arguments[0] == "--product-info") {
            print(product_info());
            return 0;
        }
        if (arguments.size() == 2 && arguments[0] == "--verify-title-plugin") {
            return verify_title_plugin(arguments[1]);
        }
        if (arguments.size() == 2 && arguments[0] == "--game-language-info") {
            return game_language_info(arguments[1]);
        }
        if (arguments.size() == 2 && arguments[0] == "--launch-profile") {
            return launch(arguments[1]);
        }
    } catch (const std::exception& failure) {
        std::cerr << "Velmora: " << failure.what() << "\n";
        return 1;
    }
    std::cerr << "usage: Velmora --product-info | --verify-title-plugin PLUGIN | --game-language-info ROMFS | "
                 "--launch-profile PROFILE\n";
    return 2;
}
