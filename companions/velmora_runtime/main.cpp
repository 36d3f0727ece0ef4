// Velmora, the game runtime, as far as Vornak relies on it: product
// information, the title plugin check, the game languages of a RomFS image
// and a launch from a launch profile, which runs the title's translated code.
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
#include "title_plugin.h"
#include "title_run.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Each inner pair that starts with a string becomes an object member. The plugin check extends
// this same document with its result, so both commands share these fields.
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

// A plugin that fails to load is an answer, not a failure of the command: the exit status is 0
// either way, and the caller must read private_title_loaded. When it is false, plugin_error holds
// the reason.
int verify_title_plugin(const std::string& path) {
    json info = product_info();
    try {
        velmora::load_title_plugin(path);
        info["private_title_loaded"] = true;
    } catch (const std::exception& problem) {
        info["private_title_loaded"] = false;
        info["plugin_error"] = problem.what();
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
    // Walking the table instead of the folders puts the result in system_id order and leaves out
    // folders that are not listed here.
    for (const Language& language : LANGUAGES) {
        if (present.count(language.code) != 0) {
            available.push_back({{"code", language.code}, {"label", language.label}, {"system_id", language.system_id}});
        }
    }
    // Nothing has been printed to standard output at this point, so a caller sees the message on
    // standard error and status 1, not a partial document. The test also makes front() below
    // valid.
    if (available.empty()) {
        std::cerr << "the RomFS holds no menu languages\n";
        return 1;
    }
    // English is preferred; otherwise the first language in table order is taken, so an image with
    // fr and ja selects ja.
    const bool english = present.count("en") != 0;
    print({{"format", "velmora_game_language_v1"},
           {"available", available},
           {"selected", english ? json("en") : available.front()["code"]}});
    return 0;
}

}  // namespace

// Picks a command by its name and exact argument count; anything else falls through to the usage
// text and status 2. An exception that leaves a command is reported on standard error with status
// 1.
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
            // The link /proc/self/exe gives the directory of the running executable whatever the
            // working directory or argv[0] is. The result of launch_title becomes the exit status.
            return velmora::launch_title(arguments[1], fs::canonical("/proc/self/exe").parent_path().string());
        }
    } catch (const std::exception& failure) {
        std::cerr << "Velmora: " << failure.what() << "\n";
        return 1;
    }
    std::cerr << "usage: Velmora --product-info | --verify-title-plugin PLUGIN | --game-language-info ROMFS | "
                 "--launch-profile PROFILE\n";
    return 2;
}
