// The direct backend at the scale of a real title: a synthetic structural
// program (random valid operations in random blocks) is loaded, sharded,
// rendered and keyed, against llc compiling one of its shards; then full
// builds: cold with --jobs 8, a no-op rebuild, a rebuild after editing one
// function, and (with --compare-jobs) a cold build with --jobs 1.
//   direct_aot_bench [--functions N] [--shards N] [--jobs N] [--compare-jobs]
// Defaults: 50,000 functions (about 400,000 blocks), 128 shards, 8 jobs.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "aot/direct_backend.h"
#include "foundation/files.h"
#include "foundation/process.h"
#include "support/synthetic_title.h"
#include "support/temporary_directory.h"

namespace {

namespace fs = std::filesystem;
using namespace vornak;
using Clock = std::chrono::steady_clock;

// Defaults give a cold build whose 50,000 functions fall into 128 shards, about 390 functions a
// shard if they are spread evenly. The serial comparison is off by default because it adds a
// second full build on one job.
struct Options {
    std::size_t functions = 50000;
    int shards = 128;
    int jobs = 8;
    bool compare_jobs = false;
};

// Throws on an unknown option or a missing value; a value that does not start with a number makes
// std::stoul or std::stoi throw too. main calls this inside its try block, so each of these ends
// as a message on stderr and exit status 1.
Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        // Called only by options that take a value, so --compare-jobs can stand last or be
        // followed directly by another option.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::invalid_argument(name + " needs a value");
            }
            // Moves i onto the value, and the loop's own increment then steps past it. With
            // "--jobs 4 --shards 64", i goes from 1 to 2 here and to 3 in the loop, where --shards
            // is read.
            return argv[++i];
        };
        if (name == "--functions") {
            options.functions = std::stoul(value());
        } else if (name == "--shards") {
            options.shards = std::stoi(value());
        } else if (name == "--jobs") {
            options.jobs = std::stoi(value());
        } else if (name == "--compare-jobs") {
            options.compare_jobs = true;
        } else {
            throw std::invalid_argument("unknown option " + name);
        }
    }
    return options;
}

using Synthetic = testing::SyntheticTitle;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The two times do not overlap: loading ends before the render clock starts. first_shard carries
// the IR text that main hands to llc as the yardstick for both.
struct Rendering {
    double load_seconds;    // documents parsed, closure checked, words decoded
    double render_seconds;  // shards placed, IR rendered and written, object keys
    std::string first_shard;
};

// Everything the backend does for a build before it runs a tool.
Rendering render_and_key(const Synthetic& made, const fs::path& ir_directory, int shards, int jobs) {
    const auto start = Clock::now();
    const aot::DirectProgram program = aot::load_direct_program(made.program, made.selection, made.code);
    const double load = seconds_since(start);
    const auto rendering = Clock::now();
    fs::create_directories(ir_directory);
    // The placement fixes how many shard files must come out, which the count below is checked
    // against.
    const auto placement = aot::shard_functions(program.functions, static_cast<std::size_t>(shards));
    const std::vector<aot::IrFile> files = aot::render_ir_files(program, placement, ir_directory, std::string(64, '0'),
                                                                "x86_64-pc-windows-msvc", static_cast<unsigned>(jobs));
    const double render = seconds_since(rendering);
    // A full rendering gives one file per shard and one more, so a placement of 128 shards must
    // yield 129 files. Anything else would make the render time cover only part of the work.
    if (files.size() != placement.size() + 1) {
        throw std::runtime_error("not every shard was rendered");
    }
    // The first shard is read back after both times are taken, so this read counts in neither.
    return {load, render, read_file_bytes(ir_directory / "shard_000.ll")};
}

// Gives the wall time of one llc run, process start included. The IR is written before the clock
// starts, so only the tool is measured.
double llc_one_shard(const fs::path& directory, const std::string& ir) {
    atomic_write_bytes(directory / "shard.ll", ir);
    const auto start = Clock::now();
    ProcessOptions options;
    options.output = StreamTarget::null();
    // The same llc.exe that build() passes to the backend, so the reference and the full builds
    // use one compiler.
    const std::string tool = (fs::path(VORNAK_PACKAGE_DIR) / "vornak" / "llc.exe").string();
    Process llc = start_process({tool, "--filetype=obj", "--mtriple=x86_64-pc-windows-msvc", "--O=2",
                                 (directory / "shard.ll").string(), "-o", (directory / "shard.obj").string()},
                                options);
    // A failed run often ends early, and its short time would inflate every ratio to llc; it must
    // not become the reference.
    if (llc.wait() != 0) {
        throw std::runtime_error("llc failed on the reference shard");
    }
    return seconds_since(start);
}

// result is the backend's own report; main reads its status and its counts of compiled and reused
// objects.
struct Build {
    double seconds;
    ordered_json result;
};

// What kind of build this is depends on the cache directory: a fresh one gives a cold build, while
// one filled by an earlier call lets the backend reuse what still matches.
Build build(const Synthetic& made, const fs::path& cache, int shards, int jobs) {
    const auto start = Clock::now();
    const fs::path support = fs::path(VORNAK_PACKAGE_DIR) / "vornak";
    aot::DirectAotRequest request{made.program,  made.selection, made.code, cache, {support / "llc.exe", support / "lld-link.exe"},
                                  shards, jobs, {}};
    ordered_json result = aot::build_direct_aot_plugin(request);
    return {seconds_since(start), std::move(result)};
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows while the builds run
    try {
        const Options options = parse(argc, argv);
        testing::TemporaryDirectory work;
        Synthetic made = testing::write_synthetic_title(work.path(), options.functions);
        std::printf("program: %zu functions, %zu blocks, %zu bytes of code\n", options.functions, made.blocks,
                    made.code_bytes.size());

        // Renders into its own "ir" directory, apart from "cache", so the build below still starts
        // cold.
        const Rendering rendering = render_and_key(made, work / "ir", options.shards, options.jobs);
        const double llc = llc_one_shard(work.path(), rendering.first_shard);
        const double functions = static_cast<double>(options.functions);
        std::printf("llc on one shard (%zu bytes of IR): %.3f s\n", rendering.first_shard.size(), llc);
        std::printf("render + key every shard (%d threads): %.3f s, %.0f functions/s, ratio to llc %.3f\n",
                    options.jobs, rendering.render_seconds, functions / rendering.render_seconds,
                    rendering.render_seconds / llc);
        // A ratio below 1 means the step takes less time than llc on a single shard: 0.5 s of
        // loading against 2 s of llc prints 0.250.
        std::printf("load (parse, check, decode; one thread): %.3f s, %.0f functions/s, ratio to llc %.3f\n",
                    rendering.load_seconds, functions / rendering.load_seconds, rendering.load_seconds / llc);

        const Build cold = build(made, work / "cache", options.shards, options.jobs);
        std::printf("cold build, --jobs %d: %.3f s, objects_compiled %d\n", options.jobs, cold.seconds,
                    cold.result["objects_compiled"].get<int>());
        // Repeats the cold build with the same inputs, cache, shards and jobs; a change in any
        // input would make this something other than a no-op.
        const Build noop = build(made, work / "cache", options.shards, options.jobs);
        // A reused plugin is returned before anything is loaded or compiled.
        std::printf("no-op rebuild: %.4f s, status %s (no llc run), %.3f %% of the cold build\n", noop.seconds,
                    noop.result["status"].get<std::string>().c_str(), 100.0 * noop.seconds / cold.seconds);

        // One function edited: its first word becomes another valid operation.
        const json& victim = made.document["functions"][made.document["functions"].size() / 2];
        // Copied out as a number before the edit, since victim refers into the document held by
        // made, which the edit is given to change.
        const std::uint32_t entry = victim["entry"].get<std::uint32_t>();
        testing::edit_synthetic_title(made, entry, 0xE3A0B0FF);  // mov r11, #255
        // Uses the cache and shard count of the cold build, so only the shard holding the edited
        // function should need compiling.
        const Build edited = build(made, work / "cache", options.shards, options.jobs);
        std::printf("rebuild after editing function 0x%08X: %.3f s, objects_compiled %d, objects_reused %d\n", entry,
                    edited.seconds, edited.result["objects_compiled"].get<int>(),
                    edited.result["objects_reused"].get<int>());
        // Checked after the figures are printed, so a failing run still shows them. Exit status 1
        // lets a calling script notice that reuse broke, and the serial build is then skipped.
        if (noop.result["status"] != "reused" || edited.result["objects_compiled"] != 1) {
            std::fprintf(stderr, "FAIL: the no-op rebuild must reuse and the edit recompile exactly one object\n");
            return 1;
        }

        if (options.compare_jobs) {
            // A separate cache keeps this build cold; in "cache" it would find the objects already
            // made. The program is the edited one, which differs from the first cold build's by
            // one instruction.
            const Build serial = build(made, work / "cache-serial", options.shards, 1);
            // Serial time over parallel time: 40 s against 8 s prints 5.00.
            std::printf("cold build, --jobs 1: %.3f s; speed-up with --jobs %d: %.2f\n", serial.seconds,
                        options.jobs, serial.seconds / cold.seconds);
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "direct_aot_bench: %s\n", error.what());
        return 1;
    }
}
