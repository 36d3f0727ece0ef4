// A device pipeline helper whose behaviour comes from the file "behaviour"
// beside itself (one word): complete, slow_complete, exit1, failed1, sleep, flood, cancel,
// ignore_cancel, elsewhere, invalid_utf8. Its arguments are appended to "calls.log" beside it.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// readlink adds no terminating zero, so one byte of the buffer is held back for it. A failed call
// returns -1 and gives an empty path.
fs::path own_directory() {
    char own[4096];
    const ssize_t length = readlink("/proc/self/exe", own, sizeof own - 1);
    own[length > 0 ? length : 0] = '\0';
    return fs::path(own).parent_path();
}

// Returns the value after the first match. The loop stops one short of the end, so an option
// without a value gives an empty string, as a missing one does.
std::string argument_after(const std::vector<std::string>& arguments, const std::string& option) {
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == option) {
            return arguments[i + 1];
        }
    }
    return {};
}

// The total is fixed at 2, so one failure gives "prepared": 1. Text goes in unescaped, which lets
// the byte 0xFF of invalid_utf8 reach the report.
void write_report(const std::string& path, const std::string& state, int failed, const std::string& cache_path) {
    std::ofstream(path) << R"({"format": "velmora_device_pipeline_preparation_v1", "device_pipeline_prewarm": ")"
                        << state << R"(", "total": 2, "prepared": )" << 2 - failed << R"(, "failed": )" << failed
                        << R"(, "game_booted": false, "cache_path": ")" << cache_path << "\"}";
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path directory = own_directory();
    std::string mode;
    std::ifstream(directory / "behaviour") >> mode;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    {
        // The block closes the log before anything else happens, so the line is on file even if
        // the helper is killed later.
        std::ofstream log(directory / "calls.log", std::ios::app);
        for (const std::string& argument : arguments) {
            log << argument << ' ';
        }
        log << '\n';
    }
    const std::string report = argument_after(arguments, "--report");
    const fs::path cache_dir = argument_after(arguments, "--cache-dir");
    const fs::path cancel = argument_after(arguments, "--cancel-file");
    // Puts two lines that must be ignored between the valid records; the final endl flushes them
    // all before any waiting starts.
    std::cout << R"({"event": "pipeline_progress", "attempted": 1, "total": 2})" << "\nnot a record\n"
              << R"({"event": "other", "attempted": 9, "total": 9})" << "\n"
              << R"({"event": "pipeline_progress", "attempted": 2, "total": 2})" << std::endl;
    std::cerr << "helper diagnostics " << mode << std::endl;
    const auto forever = [] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    if (mode == "slow_complete") {
        // Stays long enough for its progress to be read.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    if (mode == "sleep" || mode == "ignore_cancel") {
        forever();
    }
    if (mode == "flood") {
        const std::string block(1 << 20, 'e');
        // Writes 17 MiB, or 17825792 bytes, and then stays alive, so the helper has to be stopped
        // from outside.
        for (int i = 0; i < 17; ++i) {
            std::cerr << block;
        }
        std::cerr << "flood tail" << std::flush;
        forever();
    }
    if (mode == "cancel") {
        // Only the existence of the file counts, not its content.
        while (!fs::exists(cancel)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        write_report(report, "cancelled", 0, "");
        return 0;
    }
    // The remaining modes all write a cache and a report; they differ in place, state, failure
    // count or exit status.
    fs::path cache = cache_dir / "nri_pipeline_cache.bin";
    if (mode == "elsewhere") {
        cache = directory / "nri_pipeline_cache.bin";
    }
    fs::create_directories(cache.parent_path());
    std::ofstream(cache, std::ios::binary) << "pipeline cache";
    write_report(report, mode == "invalid_utf8" ? "complete\xFF" : "complete", mode == "failed1" ? 1 : 0,
                 cache.string());
    // The report of exit1 says "complete", so the exit status alone reveals the failure.
    return mode == "exit1" ? 1 : 0;
}
