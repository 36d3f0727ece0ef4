// velmora-device-pipelines --pack PACK --cache-dir DIR --report REPORT
//                          --cancel-file FILE --adapter N --manifest MANIFEST...
//
// Builds the pipelines that the manifests describe (pipeline_manifest.h) from
// the modules of the portable shader pack (portable_pack_layout.h) on the
// pipeline device and writes them as DIR/nri_pipeline_cache.bin
// (pipeline_cache.h). This host offers one device, the headless reference
// device, as adapter 0. No game is started and no window is opened.
//
// A cache already in DIR is checked entry by entry; the report's "reused"
// says how many of the pipelines it held already (a file that is no sound
// cache of this adapter holds none). It is replaced either way.
//
// One line {"event":"pipeline_progress","attempted":N,"total":T} is printed
// after each pipeline. Once FILE exists the helper stops before the next
// pipeline. The report REPORT says how it ended: "complete", "cancelled" or
// "failed" (with the reason in "error"; every reason is on the error stream).
//
// Exit status: 0 complete; 1 failed (malformed pack or manifest, a pipeline
// that cannot be built, an absent adapter, a cache that cannot be written);
// 2 a malformed command line; 3 cancelled.
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pipeline_cache.h"
#include "pipeline_manifest.h"
#include "portable_pack.h"
#include "renderer_files.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace velmora::renderer;

constexpr const char* USAGE =
    "Usage: velmora-device-pipelines --pack PACK --cache-dir DIR --report REPORT --cancel-file FILE "
    "--adapter N --manifest MANIFEST [--manifest MANIFEST]...";
constexpr std::uint32_t ADAPTER_COUNT = 1;
constexpr std::uint32_t ADAPTER_MAX = 63;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_CANCELLED = 3;

struct Request {
    fs::path pack, cache_directory, report, cancel_file;
    std::uint32_t adapter = 0;
    std::vector<fs::path> manifests;
};

std::optional<std::uint32_t> decimal(const std::string& text) {
    if (text.empty() || text.size() > 2 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const auto value = static_cast<std::uint32_t>(std::stoul(text));
    return value <= ADAPTER_MAX ? std::optional(value) : std::nullopt;
}

std::optional<Request> parse(const std::vector<std::string>& arguments) {
    std::optional<fs::path> pack, cache, report, cancel;
    std::optional<std::uint32_t> adapter;
    Request request;
    for (std::size_t i = 0; i < arguments.size(); i += 2) {
        const std::string& option = arguments[i];
        if (i + 1 >= arguments.size() || arguments[i + 1].empty()) return std::nullopt;
        const std::string& value = arguments[i + 1];
        if (option == "--manifest") {
            request.manifests.emplace_back(value);
            continue;
        }
        if (option == "--adapter") {
            if (adapter) return std::nullopt;
            adapter = decimal(value);
            if (!adapter) return std::nullopt;
            continue;
        }
        std::optional<fs::path>* slot = option == "--pack"          ? &pack
                                        : option == "--cache-dir"   ? &cache
                                        : option == "--report"      ? &report
                                        : option == "--cancel-file" ? &cancel
                                                                    : nullptr;
        if (slot == nullptr || slot->has_value()) return std::nullopt;
        *slot = value;
    }
    if (!pack || !cache || !report || !cancel || !adapter || request.manifests.empty()) return std::nullopt;
    request.pack = resolved(*pack);
    request.cache_directory = resolved(*cache);
    request.report = resolved(*report);
    request.cancel_file = resolved(*cancel);
    request.adapter = *adapter;
    for (fs::path& manifest : request.manifests) manifest = resolved(manifest);
    return request;
}

// What the report says, kept up to date as the run goes.
struct Outcome {
    std::string state = "failed";
    std::size_t total = 0, prepared = 0, failed = 0, reused = 0;
    std::optional<fs::path> cache_path;
    std::string error;
};

bool write_report(const Request& request, const Outcome& outcome) {
    ordered_json report = {{"format", "velmora_device_pipeline_preparation_v1"},
                           {"device_pipeline_prewarm", outcome.state},
                           {"total", outcome.total},
                           {"prepared", outcome.prepared},
                           {"failed", outcome.failed},
                           {"reused", outcome.reused},
                           {"game_booted", false},
                           {"adapter", request.adapter},
                           {"cache_path", outcome.cache_path ? ordered_json(outcome.cache_path->string()) : ordered_json()}};
    if (!outcome.error.empty()) report["error"] = outcome.error;
    try {
        write_atomically(request.report, report.dump(2, ' ', true, ordered_json::error_handler_t::replace) + "\n");
        return true;
    } catch (const std::exception& error) {
        std::cerr << "cannot write the report: " << error.what() << "\n";
        return false;
    }
}

bool cancel_requested(const Request& request) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(request.cancel_file, ignored));
}

std::size_t found_in_cache(const fs::path& cache, std::uint32_t adapter, const std::vector<PipelineEntry>& entries) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(cache, error))) return 0;
    try {
        return entries_found(read_bounded(cache, CACHE_MAX_BYTES), adapter, entries);
    } catch (const std::exception&) {
        return 0;  // unreadable or oversized: nothing in it is taken
    }
}

int prepare(const Request& request, Outcome& outcome) {
    const PortablePack pack = read_portable_pack(request.pack);
    const std::vector<PipelineDescription> pipelines = read_pipeline_manifests(request.manifests);
    outcome.total = pipelines.size();
    if (request.adapter >= ADAPTER_COUNT) {
        throw ToolError("adapter " + std::to_string(request.adapter) + " is not present; this host has " +
                        std::to_string(ADAPTER_COUNT) + " pipeline device (adapter 0)");
    }
    std::vector<PipelineEntry> entries;
    for (std::size_t i = 0; i < pipelines.size(); ++i) {
        if (cancel_requested(request)) {
            outcome.state = "cancelled";
            return EXIT_CANCELLED;
        }
        try {
            entries.push_back(build_pipeline(pack, pipelines[i]));
            ++outcome.prepared;
        } catch (const ToolError& error) {
            ++outcome.failed;
            std::cerr << error.what() << "\n";
        }
        std::cout << ordered_json{{"event", "pipeline_progress"}, {"attempted", i + 1}, {"total", pipelines.size()}}.dump()
                  << std::endl;
    }
    if (outcome.failed > 0) {
        throw ToolError(std::to_string(outcome.failed) + " of " + std::to_string(outcome.total) +
                        " pipelines could not be built");
    }
    const fs::path cache = request.cache_directory / CACHE_FILENAME;
    outcome.reused = found_in_cache(cache, request.adapter, entries);
    write_atomically(cache, pipeline_cache(pack, request.adapter, entries));
    outcome.cache_path = cache;
    outcome.state = "complete";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<Request> request;
    try {
        request = parse(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
    }
    if (!request) {
        std::cerr << USAGE << "\n";
        return EXIT_USAGE;
    }
    Outcome outcome;
    int status = EXIT_FAILED;
    try {
        status = prepare(*request, outcome);
    } catch (const std::exception& error) {
        outcome.state = "failed";
        outcome.error = error.what();
        std::cerr << error.what() << "\n";
    }
    if (!write_report(*request, outcome)) return EXIT_FAILED;
    return status;
}
