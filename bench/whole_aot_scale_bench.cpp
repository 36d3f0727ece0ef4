// A cold whole-AOT build at the scale of a real title, with --jobs 1 (the
// reference, measured in the same run) and --jobs 8: a synthetic structural
// program (random valid operations in random blocks) goes through the
// translator's C++ generator, the object cache (clang++ ThinLTO objects and
// their archive) and the plugin link (wrapper, archive and support library
// linked by ld.lld with ThinLTO, the plugin backend's Linux command lines).
// Prints each phase's time and share, the speed-up, and how evenly the units'
// compile times fill the workers.
//   whole_aot_scale_bench [--functions N] [--shards N] [--jobs N] [--reference-jobs N]
// Defaults: 20,000 functions, 256 shards, 8 jobs against 1.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "aot/object_cache.h"
#include "foundation/process.h"
#include "support/synthetic_title.h"
#include "support/temporary_directory.h"
#include "whole_aot_cpp.h"

namespace {

namespace fs = std::filesystem;
using namespace vornak;
using Clock = std::chrono::steady_clock;

const fs::path DISTRIBUTION = VORNAK_DISTRIBUTION_DIR;

struct Options {
    std::size_t functions = 20000;
    int shards = 256;
    int jobs = 8;
    int reference_jobs = 1;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::invalid_argument(name + " needs a value");
            }
            return argv[++i];
        };
        if (name == "--functions") {
            options.functions = std::stoul(value());
        } else if (name == "--shards") {
            options.shards = std::stoi(value());
        } else if (name == "--jobs") {
            options.jobs = std::stoi(value());
        } else if (name == "--reference-jobs") {
            options.reference_jobs = std::stoi(value());
        } else {
            throw std::invalid_argument("unknown option " + name);
        }
    }
    return options;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Processor time of the finished children (compilers, archiver, linker).
double children_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

void run(const std::string& label, const std::vector<std::string>& command, const fs::path& directory) {
    const aot::CommandResult result = aot::run_build_command(command, directory);
    if (result.status != 0) {
        throw std::runtime_error(label + " failed with status " + std::to_string(result.status) + ": " + result.err);
    }
}

struct ColdBuild {
    double generation = 0;
    double compilation = 0;  // the object cache: compiles and the archive
    double link = 0;         // wrapper compile and ThinLTO link
    std::string archive_key;
    std::size_t units = 0;
    std::vector<double> unit_seconds;
    double outside_compiles = 0;  // the object cache's own serial work: digests, checks, the archive
    double compilation_cpu = 0;   // processor time of the compiles and the archive
    double link_cpu = 0;

    double total() const { return generation + compilation + link; }
};

ColdBuild cold_build(const testing::SyntheticTitle& title, const fs::path& work, int shards, int jobs) {
    ColdBuild build;
    fs::create_directories(work);
    const fs::path generated = work / "generated";
    auto start = Clock::now();
    kelvo::generate(title.program, title.selection, title.code, generated, shards, "affinity");
    build.generation = seconds_since(start);

    std::mutex mutex;
    std::optional<Clock::time_point> first_compile, last_compile;
    aot::ObjectCacheRequest request;
    request.generated_directory = generated;
    request.repo_root = DISTRIBUTION;
    request.nlohmann_include = VORNAK_JSON_INCLUDE_DIR;
    request.cache_root = work / "cache";
    request.toolchain = {VORNAK_CLANGXX, VORNAK_LLVM_AR, "x86_64-unknown-linux-gnu", "x86_64-linux-thinlto-release-v1",
                         std::nullopt};
    request.jobs = jobs;
    request.compile_launcher = "";
    request.runner = [&](const std::vector<std::string>& command, const fs::path& directory) {
        const auto unit_start = Clock::now();
        aot::CommandResult result = aot::run_build_command(command, directory);
        if (command.back().ends_with(".cpp")) {
            const std::lock_guard lock(mutex);
            build.unit_seconds.push_back(seconds_since(unit_start));
            first_compile = std::min(first_compile.value_or(unit_start), unit_start);
            last_compile = Clock::now();
        }
        return result;
    };
    start = Clock::now();
    double cpu = children_cpu_seconds();
    const aot::ObjectCacheResult archive = aot::build_generated_cpp_archive(request);
    build.compilation = seconds_since(start);
    build.compilation_cpu = children_cpu_seconds() - cpu;
    build.outside_compiles =
        build.compilation - (last_compile && first_compile
                                 ? std::chrono::duration<double>(*last_compile - *first_compile).count()
                                 : 0.0);
    build.archive_key = archive.archive_cache_key;
    build.units = archive.sources;

    // The plugin backend's Linux wrapper compile and link.
    const fs::path runtime = DISTRIBUTION / "tools/kelvo/native_game_runtime";
    const fs::path a32 = DISTRIBUTION / "tools/kelvo/native_a32_runtime";
    start = Clock::now();
    cpu = children_cpu_seconds();
    run("compiling the whole-AOT plugin wrapper",
        {VORNAK_CLANGXX, "--driver-mode=g++", "--target=x86_64-unknown-linux-gnu", "-x", "c++", "-std=c++20", "-O2",
         "-DNDEBUG", "-fPIC", "-fvisibility=hidden", "-ffp-model=strict", "-w", "-DNOMINMAX",
         "-DKELVO_NATIVE_GENERATED_WHOLE_AOT=1", "-I" + generated.string(), "-I" + runtime.string(),
         "-I" + a32.string(), "-I" + (a32 / "upstream").string(), "-c", "-o", (work / "wrapper.o").string(),
         (runtime / "velmora_title_whole_aot_plugin.cpp").string()},
        work);
    run("linking the private whole-AOT plugin",
        {VORNAK_CLANGXX, "--driver-mode=g++", "--target=x86_64-unknown-linux-gnu", "-shared", "-fuse-ld=lld",
         "-flto=thin", "-static-libstdc++", "-static-libgcc", "-Wl,--gc-sections", "-Wl,--icf=all", "-Wl,-Bsymbolic",
         "-Wl,--exclude-libs,ALL", "-Wl,--no-undefined", "-Wl,--build-id=sha1", "-o",
         (work / "velmora_title_aot.so").string(), (work / "wrapper.o").string(), archive.archive.string(),
         VORNAK_SUPPORT_LIBRARY},
        work);
    build.link = seconds_since(start);
    build.link_cpu = children_cpu_seconds() - cpu;
    return build;
}

void report(const char* name, int jobs, const ColdBuild& build) {
    const double total = build.total();
    std::printf("%s, --jobs %d: %.2f s = generation %.2f s (%.1f %%) + compilation %.2f s (%.1f %%) + link %.2f s "
                "(%.1f %%)\n",
                name, jobs, total, build.generation, 100 * build.generation / total, build.compilation,
                100 * build.compilation / total, build.link, 100 * build.link / total);
    std::printf("  of the compilation, %.2f s is the object cache's own serial work (source digests, checks, "
                "archive)\n",
                build.outside_compiles);
    // A shared machine may give the whole run fewer cores than it has jobs
    // (with autogroup scheduling, a session gets its share of the processors
    // however many threads it runs): the cores actually used say so.
    std::printf("  cores used: compilation %.2f (%.1f s of processor time), link %.2f (%.1f s)\n",
                build.compilation_cpu / build.compilation, build.compilation_cpu, build.link_cpu / build.link,
                build.link_cpu);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows while the builds run
    try {
        const Options options = parse(argc, argv);
        testing::TemporaryDirectory work;
        const testing::SyntheticTitle title = testing::write_synthetic_title(work.path(), options.functions);
        std::printf("program: %zu functions, %zu blocks, %zu bytes of code; %d shards\n", options.functions,
                    title.blocks, title.code_bytes.size(), options.shards);
        std::printf("load average before: %s\n", load_average().c_str());

        const ColdBuild parallel = cold_build(title, work / "parallel", options.shards, options.jobs);
        report("cold build", options.jobs, parallel);
        const ColdBuild reference = cold_build(title, work / "reference", options.shards, options.reference_jobs);
        report("cold build", options.reference_jobs, reference);
        std::printf("load average after: %s\n", load_average().c_str());

        std::printf("speed-up of --jobs %d over --jobs %d: %.2f x (compilation alone %.2f x)\n", options.jobs,
                    options.reference_jobs, reference.total() / parallel.total(),
                    reference.compilation / parallel.compilation);
        // How far the units' sizes let the workers scale: the sum of the
        // serial compile times against the longest unit.
        std::vector<double> units = reference.unit_seconds;
        std::sort(units.begin(), units.end());
        const double sum = std::accumulate(units.begin(), units.end(), 0.0);
        const double longest = units.empty() ? 0 : units.back();
        std::printf("units: %zu; compile %.2f s in all, median %.3f s, longest %.3f s; bound on the compile "
                    "speed-up with %d workers: %.2f x\n",
                    units.size(), sum, units.empty() ? 0 : units[units.size() / 2], longest, options.jobs,
                    longest > 0 ? sum / std::max(longest, sum / options.jobs) : 0);
        // The same serial phases with the units scheduled in order on free
        // workers, each taking its --jobs 1 time: what the cores allow.
        double finish = 0;
        std::vector<double> workers(static_cast<std::size_t>(options.jobs), 0.0);
        for (const double seconds : reference.unit_seconds) {
            auto next = std::min_element(workers.begin(), workers.end());
            *next += seconds;
            finish = std::max(finish, *next);
        }
        const double scheduled = reference.generation + reference.outside_compiles + finish + reference.link;
        std::printf("with %d free cores (units placed in order, --jobs 1 unit times, link as measured): %.2f s, "
                    "speed-up %.2f x\n",
                    options.jobs, scheduled, reference.total() / scheduled);
        if (parallel.archive_key != reference.archive_key) {
            std::fprintf(stderr, "FAIL: the two builds gave different archive keys\n");
            return 1;
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "whole_aot_scale_bench: %s\n", error.what());
        return 1;
    }
}
