// Crash safety of the plugin cache and the request cache: a build is killed
// (SIGKILL) at each step of generating, archiving, linking and publishing;
// the next build must go through with the plugin a clean build gives and
// leave no temporary behind. A few real builds are also killed at random
// moments, together with the compilers they started.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "aot/fake_build_tools.h"
#include "aot/fake_sysroot.h"
#include "foundation/host.h"
#include "foundation/json.h"
#include "foundation/native_process.h"
#include "foundation/process.h"
#include "support/synthetic_program.h"
#include "support/temporary_directory.h"

namespace vornak::aot {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryDirectory;

struct CrashCase {
    const char* mode;  // "linux": real tools; "windows": played tools with a sysroot
    const char* point;
    const char* status;  // of the build after the kill
    int compiled;        // objects it compiles
    bool early;          // whether it is a request-cache hit
};

void PrintTo(const CrashCase& crash, std::ostream* stream) { *stream << crash.mode << ":" << crash.point; }

std::vector<std::string> helper_command(const std::string& mode, const fs::path& directory, const fs::path& cache) {
    std::vector<std::string> command{WHOLE_AOT_PLUGIN_CRASH_HELPER, mode, (directory / "input").string(),
                                     cache.string()};
    if (mode == "windows") {
        command.push_back(directory.string());
    }
    return command;
}

CompletedProcess run_helper(const std::string& mode, const fs::path& directory, const fs::path& cache,
                            const char* point = nullptr) {
    ProcessOptions options;
    options.environment = process_environment();
    if (point != nullptr) {
        (*options.environment)["VORNAK_FAULT_POINT"] = point;
    }
    return run_native(helper_command(mode, directory, cache), true, 600.0, options);
}

// What a killed build may leave and a later build must remove: temporary
// directories (".link-…", the object cache's ".{key}.…") and files
// (".{name}.{random}.tmp").
std::vector<std::string> temporaries(const fs::path& cache) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(cache)) {
        const std::string name = entry.path().filename().string();
        if ((entry.is_directory() && name.starts_with(".")) || name.ends_with(".tmp")) {
            found.push_back(fs::relative(entry.path(), cache).string());
        }
    }
    return found;
}

void prepare(const std::string& mode, const fs::path& directory) {
    testing::write_synthetic_program(directory / "input");
    if (mode == "windows") {
        testing::write_fake_toolchain(directory, VORNAK_DISTRIBUTION_DIR);
        testing::FakeSysroot(directory / "sysroot").write();
    }
}

// A clean build into `cache`, moved aside: ThinLTO objects name their
// source, which lies in the cache, so plugins are compared between builds
// into the same cache path.
json clean_build(const std::string& mode, const fs::path& directory, const fs::path& cache) {
    const CompletedProcess clean = run_helper(mode, directory, cache);
    if (clean.exit_status != 0) {
        throw std::runtime_error(clean.err);
    }
    fs::rename(cache, cache.string() + "-clean");
    return parse_json(clean.out);
}

class WholeAotPluginCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(WholeAotPluginCrash, TheNextBuildPublishesTheSamePluginAndLeavesNoTemporary) {
    const CrashCase& crash = GetParam();
    TemporaryDirectory directory;
    prepare(crash.mode, directory.path());
    const fs::path cache = directory / "cache";
    const json reference = clean_build(crash.mode, directory.path(), cache);

    const CompletedProcess killed = run_helper(crash.mode, directory.path(), cache, crash.point);
    ASSERT_EQ(killed.exit_status, -9) << crash.point << " was not reached: " << killed.err;

    const CompletedProcess next = run_helper(crash.mode, directory.path(), cache);
    ASSERT_EQ(next.exit_status, 0) << next.err;
    const json result = parse_json(next.out);
    EXPECT_EQ(result.at("status"), crash.status);
    EXPECT_EQ(result.at("objects_compiled"), crash.compiled);
    EXPECT_EQ(result.value("early_cache_hit", false), crash.early);
    EXPECT_EQ(result.at("cache_key"), reference.at("cache_key"));
    EXPECT_EQ(result.at("plugin_sha256"), reference.at("plugin_sha256"));
    EXPECT_EQ(temporaries(cache), std::vector<std::string>{});

    // And the request (with a sysroot) or the plugin entry is now complete.
    const CompletedProcess again = run_helper(crash.mode, directory.path(), cache);
    ASSERT_EQ(again.exit_status, 0) << again.err;
    const json last = parse_json(again.out);
    EXPECT_EQ(last.at("status"), "reused");
    EXPECT_EQ(last.value("early_cache_hit", false), std::string(crash.mode) == "windows");
    EXPECT_EQ(last.at("plugin_sha256"), reference.at("plugin_sha256"));
}

// One unit, built in this order: generation, object, archive, wrapper and
// link, manifest, plugin, request record (with a sysroot only). A kill while
// a record is written leaves its temporary.
INSTANTIATE_TEST_SUITE_P(
    PublicationSteps, WholeAotPluginCrash,
    ::testing::Values(CrashCase{"linux", "plugin-generation-locked", "built", 1, false},
                      CrashCase{"linux", "object-compiled", "built", 1, false},
                      CrashCase{"linux", "object-published", "built", 0, false},
                      CrashCase{"linux", "archive-published", "built", 0, false},
                      CrashCase{"linux", "plugin-archive-built", "built", 0, false},
                      CrashCase{"linux", "plugin-lock-taken", "built", 0, false},
                      CrashCase{"linux", "plugin-linked", "built", 0, false},
                      CrashCase{"linux", "plugin-manifest-writing", "built", 0, false},
                      CrashCase{"linux", "plugin-manifest-written", "built", 0, false},
                      CrashCase{"linux", "plugin-published", "reused", 0, false},
                      CrashCase{"windows", "plugin-linked", "built", 0, false},
                      CrashCase{"windows", "plugin-manifest-writing", "built", 0, false},
                      CrashCase{"windows", "plugin-manifest-written", "built", 0, false},
                      CrashCase{"windows", "plugin-published", "reused", 0, false},
                      CrashCase{"windows", "plugin-request-writing", "reused", 0, false},
                      CrashCase{"windows", "plugin-request-written", "reused", 0, true}));

// The processes below a process, from the parent links in /proc.
std::vector<pid_t> descendants(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        fields >> state >> parent;
        children.emplace(parent, static_cast<pid_t>(std::stol(name)));
    }
    std::vector<pid_t> found;
    std::vector<pid_t> pending{root};
    while (!pending.empty()) {
        const pid_t pid = pending.back();
        pending.pop_back();
        for (auto [it, end] = children.equal_range(pid); it != end; ++it) {
            found.push_back(it->second);
            pending.push_back(it->second);
        }
    }
    return found;
}

// The whole tree dies at once, as at a power cut; the compilers run in
// process groups of their own. The tree is first frozen from the top down:
// a stopped process starts no other, so no compiler started in the meantime
// outlives the kill and writes into the cache while the next build runs. A
// stop is delivered a moment after it is sent, so the tree counts as frozen
// only when a second look some milliseconds later finds no new process.
void kill_tree(pid_t root) {
    std::set<pid_t> frozen{root};
    ::kill(root, SIGSTOP);
    for (int quiet = 0; quiet < 2;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        bool found = false;
        for (pid_t pid : descendants(root)) {
            if (frozen.insert(pid).second) {
                ::kill(pid, SIGSTOP);
                found = true;
            }
        }
        quiet = found ? 0 : quiet + 1;
    }
    for (pid_t pid : frozen) {
        ::kill(pid, SIGKILL);
    }
}

TEST(WholeAotPluginCrashLoop, RealBuildsKilledAtRandomMomentsAreCompletedByTheNextBuild) {
    TemporaryDirectory directory;
    prepare("linux", directory.path());
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay_ms(200, 6000);
    for (int round = 0; round < 3; ++round) {
        const fs::path cache = directory / ("cache-" + std::to_string(round));
        const json reference = clean_build("linux", directory.path(), cache);
        const int delay = delay_ms(random);
        SCOPED_TRACE("killed after " + std::to_string(delay) + " ms");
        ProcessOptions options;
        options.output = StreamTarget::null();
        options.error = StreamTarget::null();
        Process build = start_process(helper_command("linux", directory.path(), cache), options);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        kill_tree(static_cast<pid_t>(build.pid()));
        build.wait();

        const CompletedProcess next = run_helper("linux", directory.path(), cache);
        ASSERT_EQ(next.exit_status, 0) << next.err;
        EXPECT_EQ(parse_json(next.out).at("plugin_sha256"), reference.at("plugin_sha256"));
        EXPECT_EQ(temporaries(cache), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace vornak::aot
