/*
 * Checks that a C++ toolchain works on this machine by compiling, linking and running a small
 * probe source. probe_toolchain first requires the needed files to exist, then builds the probe in
 * a temporary directory with the command from toolchain_probe_command and runs the resulting
 * program. Both steps go through run_probe_step, which turns a start failure, an exception or a
 * nonzero exit status into a ValueError. A report is therefore returned only when both steps
 * succeeded.
 */
#include "aot/toolchain_probes.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "foundation/errors.h"
#include "foundation/files.h"
#include "foundation/layout.h"
#include "foundation/paths.h"
#include "foundation/process.h"
#include "foundation/text.h"

namespace vornak::aot {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t TAIL_CHARACTERS = 4000;

bool exists_as_file(const fs::path& path) {
    // The error_code form makes an unreadable path count as missing instead of throwing.
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// The parts of the toolchain that are missing, in the order they are named.
void require_complete(const ToolchainProbeRequest& request, const ReleasePlatform& platform) {
    // The request does not name a linker, so it is looked for beside the compiler, under the name
    // used on the platform; the probe command selects it with -fuse-ld=lld.
    const fs::path linker = request.compiler.parent_path() / (is_windows(platform) ? "lld-link.exe" : "ld.lld");
    const std::pair<const char*, fs::path> parts[] = {
        {"compiler", request.compiler},
        {"archiver", request.archiver},
        {"linker", linker},
        {"support", request.support_library},
        {"json_header", request.nlohmann_include / "nlohmann" / "json.hpp"},
    };
    // All missing parts are collected before throwing, so one run reports them together, for
    // example "archiver, support".
    std::string missing;
    for (const auto& [name, path] : parts) {
        if (!exists_as_file(path)) {
            missing += (missing.empty() ? "" : ", ") + std::string(name);
        }
    }
    if (!missing.empty()) {
        throw ValueError("Vornak toolchain is incomplete: " + missing);
    }
}

std::string tail(const std::string& text) {
    // The end of the output is kept: of 4500 characters the first 500 are dropped.
    return text.size() <= TAIL_CHARACTERS ? text : text.substr(text.size() - TAIL_CHARACTERS);
}

void run_probe_step(const std::vector<std::string>& command, const fs::path& directory, bool sysroot,
                    double timeout_seconds) {
    ProcessOptions options;
    options.working_directory = directory;
    // The sysroot build environment is used only when a sysroot was found; otherwise the step gets
    // the ordinary process environment.
    options.environment = sysroot ? build_environment() : process_environment();
    // With null input, a program that reads standard input meets end of file instead of waiting on
    // the caller's terminal.
    options.input = StreamTarget::null();
    options.output = StreamTarget::pipe();
    options.error = StreamTarget::pipe();
    options.text = true;
    std::int64_t status = 0;
    ProcessOutput output;
    try {
        Process process = start_process(command, options);
        output = process.communicate(std::chrono::duration<double>(timeout_seconds));
        status = process.wait();
    } catch (const std::exception& failure) {
        // Exceptions from starting, communicating or waiting share one error type, so callers
        // handle them like a failed compile.
        throw ValueError(std::string("Vornak toolchain probe failed: ") + failure.what());
    }
    if (status != 0) {
        // Standard error is preferred; standard output is shown only when standard error is empty.
        throw ValueError("Vornak C++ compile/link/execute probe failed (" + std::to_string(status) +
                         "): " + tail(output.err.empty() ? output.out : output.err));
    }
}

}  // namespace

std::vector<std::string> toolchain_probe_command(const ReleasePlatform& platform, const fs::path& compiler,
                                                 const fs::path& nlohmann_include, const fs::path& directory,
                                                 const fs::path& source, const std::optional<WindowsSysroot>& sysroot) {
    // Only builds the argument list and runs nothing. Output paths point into the given directory,
    // so the object file and program stay out of the source tree.
    std::vector<std::string> command{compiler.string()};
    if (is_windows(platform)) {
        command.insert(command.end(), {"--target=" + std::string(platform.target), "/nologo", "/std:c++20", "/EHsc",
                                       "/MT", "/O2", "/fp:strict", "-fuse-ld=lld"});
        if (sysroot) {
            const std::vector<std::string> arguments = sysroot->arguments();
            command.insert(command.end(), arguments.begin(), arguments.end());
        }
        command.insert(command.end(), {"/I" + nlohmann_include.string(), "/Fo" + (directory / "probe.obj").string(),
                                       "/Fe" + (directory / "probe.exe").string(), source.string()});
        return command;
    }
    // Outside Windows the sysroot parameter is not used; the target arguments come from
    // cxx_driver_arguments.
    const std::vector<std::string> driver = cxx_driver_arguments(platform.target);
    command.insert(command.end(), driver.begin(), driver.end());
    command.insert(command.end(), {"-std=c++20", "-O2", "-ffp-model=strict", "-fuse-ld=lld",
                                   "-I" + nlohmann_include.string(), "-o", (directory / "probe").string(),
                                   source.string()});
    return command;
}

ordered_json probe_toolchain(const ToolchainProbeRequest& request) {
    const auto started = std::chrono::steady_clock::now();
    const ReleasePlatform platform = host_platform();
    require_complete(request, platform);

    const bool windows = is_windows(platform);
    // On other platforms the sysroot stays empty, which also selects the plain environment for
    // both steps and "host_discovery" in the report.
    const std::optional<WindowsSysroot> sysroot =
        windows ? compiler_sysroot(request.compiler, request.sysroot) : std::nullopt;
    // The steps run in the temporary directory, where a relative path would name another file, so
    // paths are resolved beforehand.
    const fs::path compiler = resolve_path(request.compiler);
    const fs::path include = resolve_path(request.nlohmann_include);
    const fs::path source = resolve_path(request.distribution_root.value_or(distribution_root()) /
                                         path_from_utf8(TOOLCHAIN_PROBE_SOURCE));

    {
        // The block ends the directory object's life before the report is put together, so the
        // elapsed time includes its destruction.
        const ScopedDirectory directory(fs::temp_directory_path(), "velmora-probe-");
        run_probe_step(toolchain_probe_command(platform, compiler, include, directory.path(), source, sysroot),
                       directory.path(), sysroot.has_value(), request.timeout_seconds);
        const fs::path probe = directory.path() / (windows ? "probe.exe" : "probe");
        // Running the program shows more than a successful link: it must also load and exit with
        // status 0, within its own full timeout.
        run_probe_step({probe.string()}, directory.path(), sysroot.has_value(), request.timeout_seconds);
    }

    ordered_json result;
    result["status"] = "passed";
    result["elapsed_seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    result["scope"] = "current_machine";
    // Stays false even with an explicit sysroot; a pass speaks only for the current machine.
    result["hermetic_environment_verified"] = false;
    result["sysroot_identity"] = sysroot ? ordered_json(sysroot->identity) : ordered_json(nullptr);
    result["dependency_resolution"] = sysroot ? "explicit_sysroot" : "host_discovery";
    return result;
}

}  // namespace vornak::aot
