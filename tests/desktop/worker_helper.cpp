// An install worker whose installation behaves as the last component of its
// --rom value says:
// "complete" reports stages among unrelated output and succeeds, "fail"
// fails, "slow" reports one stage and then runs for a minute, "lie" succeeds
// and then exits with 3, "silent" exits with 7 without an event.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "desktop/install_worker.h"
#include "foundation/errors.h"

int main(int argc, char** argv) {
    using namespace vornak;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.empty() || arguments.front() != "--install-worker") {
        return 64;
    }
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    std::string mode;
    for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
        if (rest[i] == "--rom") {
            // The window passes the path resolved: the last component counts.
            mode = std::filesystem::path(rest[i + 1]).filename().string();
        }
    }
    if (mode == "silent") {
        return 7;
    }
    const int status = desktop::run_install_worker(
        rest, std::cout, std::cerr,
        [&mode](const desktop::WorkerRequest& request, const desktop::WorkerStageReporter& report) {
            report("preflight", "Checking the playable runtime and precompiled title catalog...");
            if (mode == "slow") {
                std::this_thread::sleep_for(std::chrono::seconds(60));
            }
            std::cout << "a tool's own diagnostic line" << std::endl;
            std::cerr << "{\"not\": \"an event\"}" << std::endl;
            report("extract", "Entpacke \xC3\xBC");
            if (mode == "fail") {
                throw VornakError("the decrypted ROM matches multiple revision recipes");
            }
            ordered_json result = ordered_json::object();
            result["status"] = "ready";
            result["recipe"] = "demo-1.0";
            result["data_root"] = request.data_root.string();
            result["adaptation"] = nullptr;
            return result;
        });
    return mode == "lie" ? 3 : status;
}
