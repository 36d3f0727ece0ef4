/*
 * Starts a catalogued helper that fills a Vulkan pipeline cache, watches it through files and
 * turns its outcome into a receipt. prepare_device_pipelines checks the contract and the files it
 * names, then run_helper polls the process, the two logs and the cancel callback while
 * ProgressReader turns output lines into stage messages. Once those checks pass, failures caught
 * around the run become a failed receipt, and latest.json is written for complete, cancelled and
 * failed runs alike. Separately, adopt_existing_cache fills a destination that must not exist yet,
 * so call it before anything creates that directory.
 */
#include "assets/device_pipelines.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <system_error>
#include <thread>
#include <vector>

#include "assets/renderer_jobs.h"
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/files.h"
#include "foundation/native_process.h"
#include "foundation/paths.h"
#include "foundation/process.h"
#include "foundation/text.h"

namespace vornak::assets {

namespace fs = std::filesystem;

namespace {

constexpr const char* UNSUPPORTED_CONTRACT = "Unsupported device pipeline preparation contract";

// The total for one adoption is 128 MiB, shared by the files in the order they are tried. A module
// file may take 16 MiB and a cache file 64 MiB plus 56 bytes. If the first cache file takes its
// full 67108920 bytes, 67108808 remain, so a second one of the same size no longer fits.
constexpr std::uint64_t ADOPTION_BUDGET_BYTES = 134217728;
constexpr std::uint64_t ADOPTION_SPVC_MAX_BYTES = 16777216;
constexpr std::uint64_t ADOPTION_CACHE_MAX_BYTES = 67108920;
constexpr std::size_t ADOPTION_MAX_ENTRIES = 10000;
constexpr std::uint64_t LOG_BUDGET_BYTES = 16777216;
// Serves twice: as the most bytes one poll reads from the log, and as the longest unfinished line
// kept between polls.
constexpr std::size_t PENDING_LINE_MAX = 65536;
constexpr std::size_t DIAGNOSTIC_TAIL_BYTES = 4000;
constexpr std::int64_t MAX_MANIFESTS = 64;
constexpr std::int64_t MAX_ADAPTER = 63;
// This wait is also the pace of the watch loop, so a cancel request or an overrun budget is
// noticed about 50 ms later at the soonest check.
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(50);

[[noreturn]] void unsupported_contract() {
    throw ValueError(UNSUPPORTED_CONTRACT);
}

// Keeps the order of the list, so a digest in the receipt can be matched to its contract record by
// position.
json digests(const std::vector<Artifact>& artifacts) {
    json list = json::array();
    for (const Artifact& artifact : artifacts) {
        list.push_back(artifact.sha256);
    }
    return list;
}

// The whole name has to match, in lower-case hex: "3fa0_1c.spvc" passes, while "3FA0_1c.spvc" and
// "3fa0_1c.spvc.tmp" do not.
bool spvc_name(const std::string& name) {
    static const std::regex PATTERN("[0-9a-f]+_[0-9a-f]+\\.spvc");
    return std::regex_match(name, PATTERN);
}

// Copies one eligible file when it fits; gives the bytes taken from the budget.
std::uint64_t adopt_file(const fs::path& source, const fs::path& target, std::uint64_t limit) {
    const fs::file_status status = fs::symlink_status(source);
    if (!fs::is_regular_file(status)) {
        return 0;  // links and anything else are never followed
    }
    const std::uint64_t size = fs::file_size(source);
    // An empty file is refused because a return of 0 means "not copied" to the caller. The limit
    // is already the smaller of the file's own bound and what is left of the budget, so a spent
    // budget refuses whatever comes next.
    if (size == 0 || size > limit) {
        return 0;
    }
    // One byte more than announced shows a file that changed under us.
    std::ifstream input = open_input_file(source);
    std::string bytes(size + 1, '\0');
    input.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file announced as 100 bytes is asked for 101. Getting exactly 100 means it kept its size;
    // 101 means it grew and fewer than 100 that it shrank, and in both cases nothing is written.
    if (static_cast<std::uint64_t>(input.gcount()) != size) {
        return 0;
    }
    bytes.resize(size);
    // The destination directory comes into being here, with the first accepted file. When no file
    // is eligible it stays absent, and a later adoption can still try.
    fs::create_directories(target.parent_path());
    atomic_write_bytes(target, std::string_view(bytes));
    return size;
}

// The longest prefix holding only whole UTF-8 sequences; a sequence cut at
// the end of a read waits for the next one.
std::size_t complete_utf8_prefix(std::string_view bytes) {
    // Walks back over at most three continuation bytes to the last lead byte and compares the
    // length it announces with the bytes present. For 61 E2 82 the lead E2 is found at back 2 and
    // needs 3 bytes, so the result is 1 and two bytes wait. Three continuation bytes in a row end
    // the loop and count as whole, which fits a finished four-byte sequence; malformed bytes also
    // pass through, for the decoder to replace.
    const std::size_t size = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
        const auto byte = static_cast<unsigned char>(bytes[size - back]);
        if ((byte & 0xC0) == 0x80) {
            continue;
        }
        const std::size_t length = (byte & 0xE0) == 0xC0 ? 2 : (byte & 0xF0) == 0xE0 ? 3 : (byte & 0xF8) == 0xF0 ? 4 : 1;
        return length > back ? size - back : size;
    }
    return size;
}

// A string is taken as it is, since dump would put quotes around it in the message; numbers and
// other values use their JSON text.
std::string progress_value(const json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// Follows the helper's progress records through its standard output log.
class ProgressReader {
public:
    // The reporter is kept by reference and has to outlive the reader; the log path is the
    // reader's own copy.
    ProgressReader(fs::path log, const StageReporter& report) : log_(std::move(log)), report_(report) {}

    void poll() {
        // Opening the log afresh on each poll avoids a stream stuck at its earlier end of file. If
        // the log cannot be opened, the read counts 0 bytes and the poll changes nothing.
        std::ifstream input(log_, std::ios::binary);
        input.seekg(static_cast<std::streamoff>(offset_));
        std::string bytes = carry_;
        std::string chunk(PENDING_LINE_MAX, '\0');
        input.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const auto count = static_cast<std::size_t>(input.gcount());
        // The offset counts raw bytes taken from the log, including those held back in carry_. The
        // carry goes in front of the next chunk, so it must not be read from the file again.
        offset_ += count;
        bytes.append(chunk, 0, count);
        const std::size_t whole = complete_utf8_prefix(bytes);
        carry_ = bytes.substr(whole);
        pending_ += decode_utf8_replacing(std::string_view(bytes).substr(0, whole));
        std::size_t start = 0;
        for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
            handle(std::string_view(pending_).substr(start, end - start));
        }
        // What stays is the unfinished last line. The bound below is tested after whole lines are
        // removed, so many short lines in one chunk pass, while a single line that keeps growing
        // past 65536 bytes ends the run.
        pending_.erase(0, start);
        if (pending_.size() > PENDING_LINE_MAX) {
            throw ValueError("Invalid pipeline progress record");
        }
    }

private:
    // Helper output may mix other text with the records, so a line that does not parse or is a
    // different kind of JSON is dropped without an error. The object test comes first because
    // value() throws on anything but an object.
    void handle(std::string_view line) {
        json record;
        try {
            record = parse_json(line);
        } catch (const ValueError&) {
            return;
        } catch (const json::exception&) {
            return;
        }
        if (!record.is_object() || record.value("event", json()) != "pipeline_progress" ||
            !record.contains("attempted") || !record.contains("total")) {
            return;
        }
        report_(PIPELINE_STAGE, "Preparing GPU pipelines: " + progress_value(record["attempted"]) + "/" +
                                    progress_value(record["total"]));
    }

    fs::path log_;
    const StageReporter& report_;
    std::uint64_t offset_ = 0;
    std::string carry_;
    std::string pending_;
};

// An unreadable size counts as 0, so a log that does not exist yet stays within the budget instead
// of ending the run.
std::uint64_t log_size(const fs::path& path) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    return error ? 0 : size;
}

// Starts the helper, watches it within its budgets and gives its exit
// status. A helper still running when this ends is killed and reaped.
std::int64_t run_helper(const fs::path& package, const fs::path& helper, const std::vector<std::string>& arguments,
                        const fs::path& stage, const std::function<bool()>& cancel_requested,
                        const DevicePreparationBudgets& budgets, const StageReporter& report) {
    const fs::path out_log = stage / "stdout.log";
    const fs::path err_log = stage / "stderr.log";
    std::vector<std::string> command{helper.string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ProcessOptions options;
    options.working_directory = package;
    options.environment = native_helper_environment(helper);
    // With a null input the helper cannot wait on a terminal, and output sent to files cannot
    // block on a pipe that nobody drains.
    options.input = StreamTarget::null();
    options.output = StreamTarget::to_file(out_log);
    options.error = StreamTarget::to_file(err_log);
#ifdef _WIN32
    options.creation_flags = 0x08000000;  // CREATE_NO_WINDOW
#endif
    Process process = popen_native(command, std::move(options));
    // The handle kills and reaps a helper that is still running on every way out.
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    std::optional<Clock::time_point> cancelled_at;
    ProgressReader progress(out_log, report);
    const std::chrono::duration<double> run_budget(budgets.run_seconds);
    const std::chrono::duration<double> cancel_budget(budgets.cancel_seconds);
    while (true) {
        // The exit is looked at before the budgets, so a helper that finished during the last wait
        // gives its status even if its time has just run out.
        if (const auto status = process.wait_for(POLL_INTERVAL)) {
            return *status;
        }
        // The request is passed on once, by creating the empty file whose path the helper received
        // as --cancel-file. From then on cancelled_at holds the time of the request and the
        // callback is no longer asked.
        if (!cancelled_at && cancel_requested && cancel_requested()) {
            std::ofstream(stage / "cancel").flush();
            cancelled_at = Clock::now();
        }
        const auto now = Clock::now();
        // Both clocks run side by side. With the defaults of 600 and 10 seconds, a cancel at 595
        // seconds leaves the helper 5 seconds, because the run budget is reached first.
        if (now - started > run_budget || (cancelled_at && now - *cancelled_at > cancel_budget)) {
            throw ValueError("Device pipeline preparation exceeded its time budget");
        }
        if (log_size(out_log) > LOG_BUDGET_BYTES || log_size(err_log) > LOG_BUDGET_BYTES) {
            throw ValueError("Device pipeline preparation exceeded its diagnostic budget");
        }
        progress.poll();
    }
}

// A complete run needs exit status 0 and matching counts: total 120 with prepared 119 is
// incomplete even when failed is 0. The test that total holds a value comes before the comparison
// with prepared, since two empty optionals would compare equal. A missing game_booted reads as
// null, which is not false, and so fails too.
bool complete_report(const json& result, std::int64_t status) {
    const auto total = json_integer(result.value("total", json()));
    return status == 0 && result.value("device_pipeline_prewarm", json()) == "complete" && total && *total > 0 &&
           json_integer(result.value("prepared", json())) == total &&
           json_integer(result.value("failed", json())) == std::optional<std::int64_t>(0) &&
           result.value("game_booted", json()) == json(false);
}

// The failure's text may quote outside bytes (the helper's report, a path).
json failed_receipt(const std::string& error, const fs::path& err_log) {
    json receipt = {{"format", DEVICE_PREPARATION_FORMAT},
                    {"device_pipeline_prewarm", "failed"},
                    {"error", decode_utf8_replacing(error)}};
    std::error_code missing;
    if (fs::is_regular_file(err_log, missing)) {
        // Only the tail is read: the log may have grown far past its budget
        // before the helper was stopped.
        std::ifstream input = open_input_file(err_log);
        input.seekg(0, std::ios::end);
        const std::streamoff size = input.tellg();
        // A log of 10000 bytes is read from offset 6000, and one of 1500 bytes from its start.
        const std::streamoff start = std::max<std::streamoff>(0, size - static_cast<std::streamoff>(DIAGNOSTIC_TAIL_BYTES));
        input.seekg(start);
        std::string tail(static_cast<std::size_t>(size - start), '\0');
        input.read(tail.data(), static_cast<std::streamsize>(tail.size()));
        // Cut to what was really read, in case the log gave fewer bytes than its size promised.
        tail.resize(static_cast<std::size_t>(input.gcount()));
        receipt["diagnostics"] = decode_utf8_replacing(tail);
    }
    return receipt;
}

}  // namespace

fs::path installation_cache_directory(const fs::path& data_root) {
    return resolve_path(data_root / "cache" / "renderer");
}

fs::path renderer_cache_directory() {
    return renderer_cache_directory(process_environment(), host_system());
}

// The override wins before the host system is looked at, so it also serves hosts that have no
// default here. An empty variable counts as unset. On Linux with only HOME=/home/u set, the result
// is /home/u/.local/share/kelvo_native_vulkan/shader_cache.
fs::path renderer_cache_directory(const Environment& environment, std::string_view system) {
    auto variable = [&](const char* name) {
        const auto found = environment.find(name);
        return found == environment.end() ? std::string() : found->second;
    };
    if (const std::string given = variable("VELMORA_RENDERER_CACHE_DIR"); !given.empty()) {
        if (!fs::path(given).is_absolute()) {
            throw ValueError("VELMORA_RENDERER_CACHE_DIR must be absolute");
        }
        return fs::path(given);
    }
    fs::path base;
    if (system == "windows") {
        base = variable("APPDATA");
        if (base.empty()) {
            throw ValueError("Windows roaming application-data directory is unavailable");
        }
    } else if (system == "linux") {
        base = variable("XDG_DATA_HOME");
        if (base.empty()) {
            const std::string home = variable("HOME");
            base = (home.empty() ? expand_user("~") : fs::path(home)) / ".local" / "share";
        }
    } else {
        throw ValueError("This host must supply the renderer cache directory");
    }
    // A relative base would make the cache depend on the working directory, and the helper runs in
    // a different one from its caller.
    if (!base.is_absolute()) {
        throw ValueError("Renderer cache directory must be absolute");
    }
    return base / "kelvo_native_vulkan" / "shader_cache";
}

std::size_t adopt_existing_cache(const fs::path& destination, const std::optional<fs::path>& source_directory,
                                 const StageReporter& report) {
    // Declared outside the try block so that files copied before a failure are still reported and
    // counted in the return value.
    std::size_t copied = 0;
    try {
        // What the installation has already learned is never overwritten.
        std::error_code error;
        // symlink_status looks at the entry itself, so even a dangling link at the destination
        // counts as existing and stops the copy.
        if (fs::exists(fs::symlink_status(destination, error))) {
            return 0;
        }
        const fs::path source = source_directory ? *source_directory : renderer_cache_directory();
        const fs::file_status status = fs::symlink_status(source, error);
        // The two resolved paths are compared so that a cache is not copied onto itself when
        // source and destination are spelled differently.
        if (error || fs::is_symlink(status) || !fs::is_directory(status) ||
            resolve_path(source) == resolve_path(destination)) {
            return 0;
        }
        struct Eligible {
            fs::path relative;
            std::uint64_t limit;
        };
        // The pipeline cache files stand first in the list and so draw on the budget before the
        // module files, which may be numerous.
        std::vector<Eligible> eligible{{CACHE_FILENAME, ADOPTION_CACHE_MAX_BYTES},
                                       {"pipeline_cache.bin", ADOPTION_CACHE_MAX_BYTES}};
        const fs::path modules = source / "spirv-v2";
        const fs::file_status modules_status = fs::symlink_status(modules, error);
        if (!error && fs::is_directory(modules_status)) {
            std::size_t seen = 0;
            for (const auto& entry : fs::directory_iterator(modules)) {
                // Every entry counts here, matching or not, which bounds the scan itself.
                // Directory order is unspecified, so past 10000 entries it is not defined which
                // modules are considered.
                if (++seen > ADOPTION_MAX_ENTRIES) {
                    break;
                }
                const std::string name = entry.path().filename().string();
                if (spvc_name(name)) {
                    eligible.push_back({fs::path("spirv-v2") / name, ADOPTION_SPVC_MAX_BYTES});
                }
            }
        }
        std::uint64_t budget = ADOPTION_BUDGET_BYTES;
        for (const Eligible& file : eligible) {
            const std::uint64_t taken =
                adopt_file(source / file.relative, destination / file.relative, std::min(budget, file.limit));
            if (taken > 0) {
                // A file too large for what is left takes nothing and the loop goes on, so a
                // smaller one after it can still be copied.
                budget -= taken;
                ++copied;
            }
        }
    } catch (const ValueError& error) {
        report(SHADER_STAGE, std::string("Existing renderer cache could not be fully copied: ") + error.what());
    } catch (const std::system_error& error) {
        report(SHADER_STAGE, std::string("Existing renderer cache could not be fully copied: ") + error.what());
    }
    if (copied > 0) {
        report(SHADER_STAGE, "Preserved " + std::to_string(copied) +
                                 " existing renderer cache entries (compatibility checked by renderer).");
    }
    return copied;
}

// Works in two phases with different failure rules. Up to the creation of the receipts directory,
// a bad contract, pack or catalogued file throws and no receipt is written; from the stage
// directory on, the caught failures become the receipt.
std::optional<json> prepare_device_pipelines(const fs::path& package_directory, const fs::path& given_data_root,
                                             const json& title_record, const std::optional<fs::path>& given_pack,
                                             const std::optional<fs::path>& cache_directory,
                                             const StageReporter& report,
                                             const std::function<bool()>& cancel_requested,
                                             const DevicePreparationBudgets& budgets) {
    const auto found = title_record.find("device_pipeline_preparation");
    if (found == title_record.end()) {
        return std::nullopt;
    }
    const json& contract = *found;
    if (!contract.is_object() || contract.value("format", json()) != DEVICE_PREPARATION_FORMAT) {
        unsupported_contract();
    }
    if (!given_pack || !is_file(expand_user(*given_pack))) {
        throw ValueError("Device pipeline preparation requires prepared portable shaders");
    }
    // The helper runs in the package directory: every path it gets is absolute.
    const fs::path pack = resolve_path(expand_user(*given_pack));
    const fs::path package = resolve_path(expand_user(package_directory));
    const fs::path data_root = resolve_path(expand_user(given_data_root));
    const Artifact helper = checked_artifact(package, contract.value("helper", json()), UNSUPPORTED_CONTRACT);
    // The single form is turned into a list of one, so the rest handles one shape. With neither
    // key present the value is null, which the array test below refuses.
    if (contract.contains("manifest") && contract.contains("manifests")) {
        throw ValueError("Specify manifest or manifests, not both");
    }
    const json manifest_records =
        contract.contains("manifest") ? json::array({contract["manifest"]}) : contract.value("manifests", json());
    if (!manifest_records.is_array() || manifest_records.empty() ||
        manifest_records.size() > static_cast<std::size_t>(MAX_MANIFESTS)) {
        throw ValueError("Device preparation requires 1 to 64 pipeline manifests");
    }
    std::vector<Artifact> manifests;
    for (const json& record : manifest_records) {
        Artifact manifest = checked_artifact(package, record, UNSUPPORTED_CONTRACT);
        // A file listed twice is passed to the helper once, at its first position. The limit of 64
        // was applied to the records before this, so 65 records for one file are refused.
        const bool repeated = std::any_of(manifests.begin(), manifests.end(),
                                          [&](const Artifact& kept) { return kept.path == manifest.path; });
        if (!repeated) {
            manifests.push_back(std::move(manifest));
        }
    }
    std::vector<Artifact> dependencies;
    if (const json records = contract.value("dependencies", json()); !records.is_null()) {
        if (!records.is_array()) {
            unsupported_contract();
        }
        for (const json& record : records) {
            dependencies.push_back(checked_artifact(package, record, UNSUPPORTED_CONTRACT));
        }
    }
    // A contract without an adapter means adapter 0; accepted values run from 0 to 63.
    const json adapter_value = contract.value("adapter", json(0));
    const auto adapter = json_integer(adapter_value);
    if (!adapter || *adapter < 0 || *adapter > MAX_ADAPTER) {
        throw ValueError("Invalid device preparation adapter");
    }

    const fs::path cache = resolve_path(expand_user(cache_directory ? *cache_directory : renderer_cache_directory()));
    const fs::path receipts = data_root / "shader-seeds" / "device-preparation";
    fs::create_directories(receipts);
    report(PIPELINE_STAGE, "Preparing Vulkan pipelines on this GPU (no game boot)...");

    json receipt;
    {
        // The stage directory lives as long as this block. Whatever is needed from result.json or
        // stderr.log has to be in the receipt before the block ends, which is why the catch
        // clauses sit inside it.
        const ScopedDirectory stage(receipts, STAGE_PREFIX);
        auto failed = [&](const std::string& error) { return failed_receipt(error, stage.path() / "stderr.log"); };
        try {
            const fs::path result_path = stage.path() / "result.json";
            std::vector<std::string> arguments{"--pack",        pack.string(),
                                               "--cache-dir",   cache.string(),
                                               "--report",      result_path.string(),
                                               "--cancel-file", (stage.path() / "cancel").string(),
                                               "--adapter",     std::to_string(*adapter)};
            for (const Artifact& manifest : manifests) {
                arguments.insert(arguments.end(), {"--manifest", manifest.path.string()});
            }
            const std::int64_t status =
                run_helper(package, helper.path, arguments, stage.path(), cancel_requested, budgets, report);
            json result = load_json_object(result_path);
            if (result.value("format", json()) != DEVICE_PREPARATION_FORMAT) {
                throw ValueError("Invalid device preparation receipt");
            }
            if (complete_report(result, status)) {
                const json cache_path = result.value("cache_path", json());
                const fs::path expected = cache / CACHE_FILENAME;
                // A claim of success is checked against the disk: the path the helper names must
                // resolve to the cache file asked for, and that file must exist. Its digest is
                // then recorded.
                if (!cache_path.is_string() || cache_path.get<std::string>().empty() ||
                    resolve_path(fs::path(cache_path.get<std::string>())) != expected || !is_file(expected)) {
                    throw ValueError("Preparation did not produce the requested device cache");
                }
                result["cache_sha256"] = sha256_file(expected);
            } else if (result.value("device_pipeline_prewarm", json()) != "cancelled") {
                throw ValueError("Device pipeline preparation was incomplete");
            }
            receipt = std::move(result);
        } catch (const ValueError& error) {
            receipt = failed(error.what());
        } catch (const std::system_error& error) {
            receipt = failed(error.what());
        } catch (const ProcessTimeout& error) {
            receipt = failed(error.what());
        }
    }

    // Set after the run for all outcomes, so these values replace any of the same name in the
    // helper's own result.
    receipt["game_coverage_proven"] = false;
    receipt["pack_sha256"] = sha256_file(pack);
    // The single digest is null when several manifests were used; manifest_sha256s holds the full
    // list in both cases.
    receipt["manifest_sha256"] = manifests.size() == 1 ? json(manifests.front().sha256) : json(nullptr);
    receipt["manifest_sha256s"] = digests(manifests);
    receipt["helper_sha256"] = helper.sha256;
    receipt["dependency_sha256"] = digests(dependencies);
    atomic_write_json(receipts / "latest.json", receipt);
    report(PIPELINE_STAGE, "GPU pipeline preparation: " + progress_value(receipt["device_pipeline_prewarm"]));
    return receipt;
}

}  // namespace vornak::assets
