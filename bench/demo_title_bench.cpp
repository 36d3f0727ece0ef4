// The demo title's workload measured three ways in one run: translated by the
// whole-AOT generator and run natively by the game runtime through its title
// plugin (a process started from the launch profile, as play mode does),
// emulated by Unicorn (in this process), and the same C compiled for the
// host (a process). All three must end with the same result and debug text.
// Prints the best time of each, the ratios translated/host and
// Unicorn/translated, and the same ratios for the work alone (the time of a
// run with no extra rounds subtracted from each). All three run on one
// processor (the one the benchmark starts on, or --cpu N; the processes it
// starts inherit it): on machines whose processors run at different speeds
// (shared or throttled cores) the ratios then compare like with like.
//   demo_title_bench --package DIR --demo DIR --host PROGRAM [--rounds N] [--repeat R] [--cpu N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#ifdef __linux__
#include <sched.h>
#endif

#include "support/demo_installation.h"
#include "support/demo_title_runs.h"

namespace {

using Clock = std::chrono::steady_clock;
using vornak::testing::DemoInputs;
using vornak::testing::DemoRun;

// Best of `repeat` timed runs.
double best_seconds(int repeat, const std::function<void()>& run) {
    double best = 1e300;
    for (int i = 0; i < repeat; ++i) {
        const auto start = Clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "demo_title_bench: %s\n", message.c_str());
    std::exit(1);
}

// Keeps this process and those it starts on processor `cpu` (the current
// one when negative); gives the processor, or -1 where that is not possible.
int pin_to_processor(int cpu) {
#ifdef __linux__
    if (cpu < 0) cpu = sched_getcpu();
    if (cpu < 0 || cpu >= CPU_SETSIZE) return -1;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0 ? cpu : -1;
#else
    (void)cpu;
    return -1;
#endif
}

void same(const DemoRun& a, const DemoRun& b, const char* what) {
    if (!a.failure.empty() || !b.failure.empty()) fail(std::string(what) + ": " + a.failure + b.failure);
    if (a.result != b.result || a.output != b.output) fail(std::string(what) + " disagree on the result");
}

}  // namespace

int main(int argc, char** argv) {
    std::string package, demo, host;
    DemoInputs inputs{0x04000000, 0, 1, 2000};
    int repeat = 3, cpu = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--package") == 0) package = argv[i + 1];
        else if (std::strcmp(argv[i], "--demo") == 0) demo = argv[i + 1];
        else if (std::strcmp(argv[i], "--host") == 0) host = argv[i + 1];
        else if (std::strcmp(argv[i], "--rounds") == 0) inputs.rounds = static_cast<std::uint32_t>(std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--cpu") == 0) cpu = std::atoi(argv[i + 1]);
    }
    if (package.empty() || demo.empty() || host.empty()) {
        std::fprintf(stderr, "usage: demo_title_bench --package DIR --demo DIR --host PROGRAM [--rounds N] [--repeat R] [--cpu N]\n");
        return 2;
    }
    const int pinned = pin_to_processor(cpu);
    if (cpu >= 0 && pinned != cpu) fail("cannot run on processor " + std::to_string(cpu));
    vornak::testing::DemoInstallation installation(package);

    // Each way of running, for a number of rounds; checks that it finished.
    const auto translated = [&](std::uint32_t rounds) {
        DemoInputs in = inputs;
        in.rounds = rounds;
        installation.set_inputs(in);
        return [&installation, in] {
            if (installation.play() != 0) fail("the runtime did not finish the title");
        };
    };
    const auto unicorn = [&](std::uint32_t rounds) {
        DemoInputs in = inputs;
        in.rounds = rounds;
        return [&demo, in] { vornak::testing::run_demo_under_unicorn(demo, in, 0); };
    };
    const auto native = [&](std::uint32_t rounds) {
        DemoInputs in = inputs;
        in.rounds = rounds;
        return [&host, in] { vornak::testing::run_demo_on_host(host, in); };
    };

    // The three agree before anything is timed.
    const DemoRun emulated = vornak::testing::run_demo_under_unicorn(demo, inputs, 0);
    const DemoRun reference = vornak::testing::run_demo_on_host(host, inputs);
    same(emulated, reference, "Unicorn and the host build");
    translated(inputs.rounds)();
    const auto report = installation.report();
    if (report.value("exit_code", 0u) != reference.result || report.value("debug_output", "") != reference.output)
        fail("the translated title and the host build disagree on the result");

    const double translated_start = best_seconds(repeat, translated(0));
    const double translated_work = best_seconds(repeat, translated(inputs.rounds));
    const double host_start = best_seconds(repeat, native(0));
    const double host_work = best_seconds(repeat, native(inputs.rounds));
    const double unicorn_start = best_seconds(1, unicorn(0));
    const double unicorn_work = best_seconds(1, unicorn(inputs.rounds));

    std::printf("rounds %u, result 0x%08x (all three agree)", inputs.rounds, reference.result);
    if (pinned >= 0) std::printf(", all on processor %d", pinned);
    std::printf("\n");
    std::printf("%-12s %12s %12s %12s\n", "", "run (s)", "start (s)", "work (s)");
    std::printf("%-12s %12.4f %12.4f %12.4f\n", "translated", translated_work, translated_start, translated_work - translated_start);
    std::printf("%-12s %12.4f %12.4f %12.4f\n", "host", host_work, host_start, host_work - host_start);
    std::printf("%-12s %12.4f %12.4f %12.4f\n", "unicorn", unicorn_work, unicorn_start, unicorn_work - unicorn_start);
    std::printf("translated / host:      %.2f x (work alone %.2f x)\n", translated_work / host_work,
                (translated_work - translated_start) / (host_work - host_start));
    std::printf("unicorn / translated:   %.1f x (work alone %.1f x)\n", unicorn_work / translated_work,
                (unicorn_work - unicorn_start) / (translated_work - translated_start));
    return 0;
}
