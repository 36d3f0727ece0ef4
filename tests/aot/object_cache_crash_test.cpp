// Crash safety of the object cache: a real build is killed (SIGKILL) at each
// step of publishing its objects and its archive; the next build must go
// through, compiling only what was not yet published, and give the archive a
// clean build of the same directory gives.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "aot/generated_fixture.h"
#include "foundation/host.h"
#include "foundation/json.h"
#include "foundation/native_process.h"
#include "support/temporary_directory.h"

namespace vornak::aot {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryDirectory;

struct CrashCase {
    const char* point;
    int hit;
    const char* status;  // of the build after the kill
    int compiled;        // objects it compiles
};

void PrintTo(const CrashCase& crash, std::ostream* stream) {
    *stream << crash.point << "#" << crash.hit;
}

CompletedProcess run_helper(const fs::path& generated, const fs::path& cache, std::optional<CrashCase> kill) {
    ProcessOptions options;
    options.environment = process_environment();
    if (kill) {
        (*options.environment)["VORNAK_FAULT_POINT"] = kill->point;
        (*options.environment)["VORNAK_FAULT_HIT"] = std::to_string(kill->hit);
    }
    return run_native({OBJECT_CACHE_CRASH_HELPER, generated.string(), cache.string()}, true, 300.0, options);
}

// Temporary build directories (".{key}.{random}") anywhere in the cache.
std::vector<std::string> temporaries(const fs::path& cache) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(cache)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_directory() && name.starts_with(".")) {
            found.push_back(fs::relative(entry.path(), cache).string());
        }
    }
    return found;
}

class ObjectCacheCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(ObjectCacheCrash, TheNextBuildCompletesWhatTheKilledOneLeft) {
    const CrashCase& crash = GetParam();
    TemporaryDirectory directory;
    const fs::path generated = directory / "generated";
    const fs::path cache = directory / "cache";
    testing::write_generated_directory(generated, testing::freestanding_units(), 2);
    // Objects name their source, so the reference is built from the same directory.
    const CompletedProcess clean = run_helper(generated, directory / "clean-cache", std::nullopt);
    ASSERT_EQ(clean.exit_status, 0) << clean.err;
    const json reference = json::parse(clean.out);

    const CompletedProcess killed = run_helper(generated, cache, crash);
    ASSERT_EQ(killed.exit_status, -9) << crash.point << "#" << crash.hit << " was not reached: " << killed.err;

    const CompletedProcess next = run_helper(generated, cache, std::nullopt);
    ASSERT_EQ(next.exit_status, 0) << next.err;
    const json result = json::parse(next.out);
    EXPECT_EQ(result.at("status"), crash.status);
    EXPECT_EQ(result.at("objects_compiled"), crash.compiled);
    EXPECT_EQ(result.at("objects_reused"), 3 - crash.compiled);
    EXPECT_EQ(result.at("archive_cache_key"), reference.at("archive_cache_key"));
    EXPECT_EQ(result.at("archive_sha256"), reference.at("archive_sha256"));
    if (result.at("status") == "built") {
        EXPECT_EQ(temporaries(cache), std::vector<std::string>{});
    }

    const CompletedProcess again = run_helper(generated, cache, std::nullopt);
    ASSERT_EQ(again.exit_status, 0) << again.err;
    EXPECT_EQ(json::parse(again.out).at("status"), "reused");
    EXPECT_EQ(json::parse(again.out).at("archive_sha256"), reference.at("archive_sha256"));
}

// Units compile one at a time in name order: dispatch, shard 0, shard 1.
INSTANTIATE_TEST_SUITE_P(PublicationSteps, ObjectCacheCrash,
                         ::testing::Values(CrashCase{"object-lock-taken", 1, "built", 3},
                                           CrashCase{"object-compiled", 1, "built", 3},
                                           CrashCase{"object-compiled", 2, "built", 2},
                                           CrashCase{"object-metadata-written", 1, "built", 3},
                                           CrashCase{"object-metadata-written", 3, "built", 1},
                                           CrashCase{"object-published", 1, "built", 2},
                                           CrashCase{"object-published", 3, "built", 0},
                                           CrashCase{"archive-created", 1, "built", 0},
                                           CrashCase{"archive-record-written", 1, "built", 0},
                                           CrashCase{"archive-metadata-written", 1, "built", 0},
                                           CrashCase{"archive-published", 1, "reused", 0}));

}  // namespace
}  // namespace vornak::aot
