/*
 * Turns a five-instruction ARM program into a title plugin, then compiles, links and runs a probe
 * that loads the plugin and prints its findings as JSON. validate drives the whole sequence:
 * write_synthetic_program leaves the input files for the plugin build, and run_step then carries
 * out the compile, link and execute steps, each needing the result of the one before. All of them
 * work in one output directory, where commands and logs stay beside the results. A failed step or
 * check throws, so the receipt is written only after everything has passed.
 */
#include "aot/abi_validation.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "aot/compiler_policy.h"
#include "aot/whole_aot_plugin.h"
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/files.h"
#include "foundation/layout.h"
#include "foundation/paths.h"
#include "foundation/process.h"

namespace vornak::aot {

namespace fs = std::filesystem;

namespace {

// Equals 0x1000, which whole_aot_abi_probe.cpp calls ENTRY and puts in r[15]. The two must change
// together, or the probe's lookup finds no function.
constexpr std::uint32_t SYNTHETIC_BASE = 4096;
// mov r0, #1; add r0, r0, #2; str r0, [r1]; ldr r2, [r1]; bx lr
constexpr std::uint32_t SYNTHETIC_WORDS[] = {0xE3A00001, 0xE2800002, 0xE5810000, 0xE5912000, 0xE12FFF1E};
// These must match the keys the probe prints; a name added here alone makes each validation fail.
constexpr const char* CHECKS[] = {"arithmetic", "memory", "callback", "tls", "observable_exit", "abi_rejection"};
// What one step keeps of each output stream.
constexpr std::size_t STEP_OUTPUT_LIMIT_BYTES = 1024 * 1024;

// Takes head by value so that callers can move a growing command line in and get it back extended.
std::vector<std::string> joined(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

CommandRunner default_step_runner(bool windows) {
    // Captures the flag by value because the returned runner outlives this call.
    return [windows](const std::vector<std::string>& command, const fs::path& directory) -> CommandResult {
        ProcessOptions options;
        options.working_directory = directory;
        options.environment = windows ? build_environment() : process_environment();
        // A step that reads standard input finds nothing there instead of waiting for the caller's
        // terminal.
        options.input = StreamTarget::null();
        options.output = StreamTarget::pipe();
        options.error = StreamTarget::pipe();
        options.text = true;
        options.capture_limit = STEP_OUTPUT_LIMIT_BYTES;
        Process process = start_process(command, options);
        // Both pipes are drained before the exit status is collected; a child blocked on a full
        // pipe would otherwise never exit. The time limit applies here, and run_step handles the
        // ProcessTimeout.
        ProcessOutput output = process.communicate(std::chrono::duration<double>(ABI_STEP_TIMEOUT_SECONDS));
        return {process.wait(), std::move(output.out), std::move(output.err)};
    };
}

// The name becomes part of the step's file names and error messages, so it has to be usable in a
// file name and distinct within a validation.
struct Step {
    std::string name;
    std::vector<std::string> command;
};

// Runs one step with its command and log files beside the outputs, so that a
// failed validation can be read step by step.
CommandResult run_step(const CommandRunner& runner, const Step& step, const fs::path& output) {
    json arguments = json::array();
    for (const std::string& argument : step.command) {
        arguments.push_back(argument);
    }
    // Written before the step starts, so the exact command is on disk even if the runner throws.
    atomic_write_json(output / (step.name + "-command.json"), arguments);
    const fs::path log = output / (step.name + ".log");
    CommandResult result;
    try {
        result = runner(step.command, output);
    } catch (const ProcessTimeout& timeout) {
        // Keeps what the step printed before the limit, since the error message sends the reader
        // to this log.
        atomic_write_bytes(log, timeout.output().out + timeout.output().err);
        throw ValueError("Native ABI " + step.name + " did not finish within " +
                         std::to_string(static_cast<int>(ABI_STEP_TIMEOUT_SECONDS)) + " seconds; see " + log.string());
    }
    // The log comes before the status check so that a failing step leaves one too. Standard output
    // goes first and standard error after it, not interleaved as printed.
    atomic_write_bytes(log, result.out + result.err);
    if (result.status != 0) {
        throw ValueError("Native ABI " + step.name + " failed (" + std::to_string(result.status) + "); see " +
                         log.string());
    }
    return result;
}

}  // namespace

// The hash and the block's end are derived from the same bytes that go into synthetic.bin, so the
// files agree when the instruction words change. The return site does assume that the last word is
// the return.
void write_synthetic_program(const fs::path& directory) {
    std::string code;
    for (std::uint32_t word : SYNTHETIC_WORDS) {
        // Emits the low byte first, whatever the host's byte order: 0xE3A00001 becomes 01 00 A0
        // E3, as little-endian ARM code needs.
        for (int shift = 0; shift < 32; shift += 8) {
            code += static_cast<char>(word >> shift & 0xFF);
        }
    }
    fs::create_directories(directory);
    atomic_write_bytes(directory / "synthetic.bin", code);
    // Five words make 20 bytes, so end is 4096 + 20 = 4116, one past the last instruction. The
    // return site below is end - 4 = 4112, the address of bx lr.
    const std::uint32_t end = SYNTHETIC_BASE + static_cast<std::uint32_t>(code.size());
    atomic_write_json(
        directory / "program.json",
        json{{"format", "kelvo_whole_aot_program_v1"},
             {"base", SYNTHETIC_BASE},
             {"code_sha256", sha256_bytes(code)},
             {"blocks", json::array({{{"id", 0},
                                      {"pc", SYNTHETIC_BASE},
                                      {"end_pc", end},
                                      {"successors", json::array({{{"site", end - 4}, {"kind", "return"}}})}}})},
             {"functions", json::array({{{"entry", SYNTHETIC_BASE},
                                         {"name", "SyntheticFunction"},
                                         {"blocks", json::array({0})},
                                         {"closed_static_cfg", true},
                                         {"direct_calls", json::array()},
                                         {"tail_calls", json::array()},
                                         {"indirect_sites", json::array()}}})}});
    // Selects the function by the entry address that program.json gives it.
    atomic_write_json(directory / "selection.json",
                      json{{"format", "kelvo_whole_aot_function_selection_v1"},
                           {"functions", json::array({{{"entry", SYNTHETIC_BASE}}})}});
}

ordered_json validate(const AbiValidationRequest& request) {
    const auto started = std::chrono::steady_clock::now();

    // 1. Host; Windows needs a sysroot. On Linux a given sysroot is ignored:
    // sysroots are only defined for Windows targets.
    const ReleasePlatform host = request.host ? *request.host : host_platform();
    const bool windows = is_windows(host);
    // Checked before any directory or file is created, so a missing sysroot leaves nothing behind.
    if (windows && !request.sysroot) {
        throw ValueError("A verified Windows sysroot is required for the Windows ABI probe");
    }

    // 2. The synthetic program.
    const fs::path output = resolve_path(expand_user(request.output));
    fs::create_directories(output);
    write_synthetic_program(output);

    // 3. The sysroot, verified once and passed on as the contract.
    std::optional<WindowsSysroot> sysroot;
    // Elsewhere the optional stays empty, which later means no sysroot arguments and a null
    // identity in the receipt.
    if (windows) {
        sysroot = load_sysroot(expand_user(*request.sysroot));
    }

    // 4. The plugin.
    const fs::path distribution =
        resolve_path(request.distribution_root.empty() ? distribution_root() : request.distribution_root);
    WholeAotPluginRequest build;
    build.program_path = output / "program.json";
    build.selection_path = output / "selection.json";
    build.code_path = output / "synthetic.bin";
    build.cache_root = output / "cache";
    // These values are matched by position, so their order must follow the toolchain type's
    // fields.
    build.toolchain = {request.compiler,
                       request.archiver,
                       request.support_library,
                       request.nlohmann_include,
                       std::string(host.target),
                       std::string(host.profile),
                       windows ? request.sysroot : std::nullopt};
    // There is a single function to translate, so splitting or parallel work would gain nothing.
    build.shard_count = 1;
    build.jobs = 1;
    build.sysroot_contract = sysroot;
    build.distribution_root = distribution;
    // Covers the plugin build alone; the three probe steps use step_runner, so a caller can
    // replace either one separately.
    build.runner = request.build_runner;
    const ordered_json plugin = build_whole_aot_plugin(build);

    // 5-7. Compile, link and run the probe.
    const fs::path compiler = resolve_path(expand_user(request.compiler));
    // The probe links this library for the guest memory functions it calls itself, such as
    // kelvo_guest_memory_reserve.
    const fs::path support = resolve_path(expand_user(request.support_library));
    const fs::path json_root = resolve_path(expand_user(request.nlohmann_include));
    const fs::path probe_source = resolve_path(distribution / "tools/velmora_release/whole_aot_abi_probe.cpp");
    // Searched in this order, so a header name present in two directories comes from the earlier
    // one.
    const std::vector<fs::path> includes = {
        distribution / "tools/kelvo/native_game_runtime", distribution / "tools/kelvo/native_a32_runtime",
        distribution / "tools/kelvo/native_a32_runtime/upstream", json_root};
    const fs::path object = output / (windows ? "abi-probe.obj" : "abi-probe.o");
    const fs::path probe = output / (windows ? "abi-probe.exe" : "abi-probe");
    const std::vector<std::string> sysroot_arguments = sysroot ? sysroot->arguments() : std::vector<std::string>{};
    std::vector<std::string> compile{compiler.string()};
    std::vector<std::string> link{compiler.string()};
    if (windows) {
        // /MT selects the static C runtime and is repeated in the link command, so that both
        // stages agree on the runtime.
        compile = joined(joined(std::move(compile), {"/nologo", "/EHsc", "/MT", "/std:c++20", "/O2", "/fp:strict",
                                                     "/DNOMINMAX", "-fuse-ld=lld"}),
                         sysroot_arguments);
        for (const fs::path& directory : includes) {
            compile.push_back("/I" + directory.string());
        }
        compile = joined(std::move(compile), {probe_source.string(), "/c", "/Fo" + object.string()});
        link = joined(joined(joined(std::move(link), {"/nologo", "/MT", "-fuse-ld=lld"}), sysroot_arguments),
                      {object.string(), support.string(), "/Fe" + probe.string()});
    } else {
        // Both the compile and the link command take these arguments, so the object and the
        // executable are built for the same target.
        const std::vector<std::string> driver = cxx_driver_arguments(host.target);
        compile = joined(joined(std::move(compile), driver), {"-std=c++20", "-O2", "-ffp-model=strict", "-DNOMINMAX"});
        for (const fs::path& directory : includes) {
            compile.push_back("-I" + directory.string());
        }
        compile = joined(std::move(compile), {"-c", probe_source.string(), "-o", object.string()});
        // The probe loads the plugin with dlopen and dlsym, which some C libraries keep in libdl.
        link = joined(joined(std::move(link), driver),
                      {"-fuse-ld=lld", object.string(), support.string(), "-ldl", "-o", probe.string()});
    }
    const std::string plugin_path = plugin.at("plugin").get<std::string>();
    const CommandRunner runner = request.step_runner ? request.step_runner : default_step_runner(windows);
    run_step(runner, {"compile", compile}, output);
    run_step(runner, {"link", link}, output);
    // The probe exits with 0 even when checks are false, so success here shows only that it ran
    // and loaded the plugin. The printed values still have to be examined.
    const CommandResult executed = run_step(runner, {"execute", {probe.string(), plugin_path}}, output);

    // 8. Every check must hold.
    ordered_json checks;
    try {
        // Parses standard output alone; anything on standard error is in the log but cannot spoil
        // the JSON.
        checks = parse_bounded_json<ordered_json>(executed.out);
    } catch (const std::exception&) {
        throw ValueError("Native ABI probe output is not a JSON object");
    }
    if (!checks.is_object()) {
        throw ValueError("Native ABI probe output is not a JSON object");
    }
    for (const char* check : CHECKS) {
        const auto found = checks.find(check);
        // The end test must come first, as there is no value to compare for an absent key. The
        // comparison is with a JSON boolean, so 1 or the string "true" fails just as false does.
        // Extra keys are accepted.
        if (found == checks.end() || *found != true) {
            throw ValueError("Native ABI probe did not establish all checks");
        }
    }

    // 9. The receipt.
    ordered_json receipt;
    receipt["format"] = ABI_PROBE_RECEIPT_FORMAT;
    receipt["status"] = "passed";
    receipt["checks"] = checks;
    receipt["target"] = std::string(host.target);
    receipt["plugin"] = plugin_path;
    // Null tells that no sysroot took part, as on Linux even when the request named one.
    receipt["sysroot_identity"] = sysroot ? json(sysroot->identity) : json();
    receipt["plugin_sha256"] = plugin.at("plugin_sha256");
    // The hashes tie the result to the exact library, compiler and probe executable files, read
    // after the steps have run.
    receipt["support_sha256"] = sha256_file(support);
    receipt["compiler_sha256"] = sha256_file(compiler);
    receipt["probe_sha256"] = sha256_file(probe);
    receipt["build_status"] = plugin.at("status");
    // Spans the plugin build and all steps, but not the writing of the receipt. The steady clock
    // keeps it right if the system time is changed meanwhile.
    receipt["elapsed_seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    receipt["scope"] = "synthetic_real_abi_not_full_title";
    // The conversion to plain json sorts the keys in the file, while the returned object keeps the
    // order of insertion above.
    atomic_write_json(output / "receipt.json", json(receipt));
    return receipt;
}

}  // namespace vornak::aot
