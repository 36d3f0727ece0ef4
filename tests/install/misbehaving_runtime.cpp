// A game runtime that misbehaves on purpose. It reads what to do from the
// file "behaviour" beside itself, so a test can copy it anywhere as Velmora.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

// The object is left without its closing brace, so that each branch of main can either close it or
// add one more member first.
constexpr const char* PLAYABLE =
    R"({"format": "velmora_product_info_v1", "runtime": "kelvo_native_game", "whole_aot_plugin_abi": 2,)"
    R"( "capabilities": {"nri": true, "f1": true, "rerozavaz": true},)"
    R"( "default_config": {"Graphics": {"Preset": "Custom", "FrameRate": {"Mode": "Interpolated2x"}}})";

// Finds the file through the running executable's own path, so neither the working directory nor
// argv[0] matters. Only the first line counts. A file that can't be opened gives an empty string,
// which main treats as an unknown behaviour.
std::string behaviour() {
    char own[4096];
    // readlink adds no terminator, so one byte is held back for it. On failure it returns -1, and
    // the next line then makes the path empty.
    const ssize_t length = readlink("/proc/self/exe", own, sizeof own - 1);
    own[length > 0 ? length : 0] = '\0';
    std::ifstream file(std::filesystem::path(own).parent_path() / "behaviour");
    std::string text;
    std::getline(file, text);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = behaviour();
    // The count is tested first, so argv[1] is read only when it exists.
    const bool plugin_check = argc == 3 && std::string(argv[1]) == "--verify-title-plugin";
    if (mode == "playable") {
        std::cout << PLAYABLE << (plugin_check ? R"(, "private_title_loaded": true})" : "}") << "\n";
        return 0;
    }
    if (mode == "plugin-not-loaded") {
        std::cout << PLAYABLE << R"(, "private_title_loaded": false})" << "\n";
        return 0;
    }
    // Standard output holds a complete, valid answer, so only the exit status shows the failure.
    // The error output is 2527 characters long, past the 2000 that the caller keeps.
    if (mode == "fails-after-printing") {
        std::cout << PLAYABLE << "}\n";
        std::cerr << std::string(2500, 'x') << "the end of the error output";
        return 3;
    }
    if (mode == "fails-quietly-on-stderr") {
        std::cout << "standard output tail";
        return 1;
    }
    // Has to stay well above the caller's time limit.
    if (mode == "sleeps") {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    }
    if (mode == "not-json") {
        std::cout << "Velmora 1.0\n";
        return 0;
    }
    if (mode == "a-list") {
        std::cout << "[1, 2]\n";
        return 0;
    }
    // Serves twice: as a good answer to language discovery, and as a well-formed object of the
    // wrong kind for the product query.
    if (mode == "languages") {
        std::cout << R"({"format": "velmora_game_language_v1", "selected": "en",)"
                  << R"( "available": [{"code": "en", "label": "English", "system_id": 1}]})" << "\n";
        return 0;
    }
    // The two entries differ only in their label, so the repeated code and system id are what is
    // wrong.
    if (mode == "duplicate-languages") {
        std::cout << R"({"format": "velmora_game_language_v1", "selected": "en", "available": [)"
                  << R"({"code": "en", "label": "English", "system_id": 1},)"
                  << R"({"code": "en", "label": "Anglais", "system_id": 1}]})" << "\n";
        return 0;
    }
    // A misspelt behaviour ends here with a failing status, so it can't pass for a playable
    // runtime.
    std::cerr << "unknown behaviour: " << mode << "\n";
    return 2;
}
