// Crash safety of the activation transaction: a real child process runs a
// publication and is killed (SIGKILL) at one fault point, or at a random
// moment; the next transaction with the same targets must bring back exactly
// the files from before the killed run (or the killed run's files where it
// had completed), and leave no journal, backup or temporary behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/native_process.h"
#include "foundation/host.h"
#include "foundation/process.h"
#include "install/activation_transaction.h"
#include "support/temporary_directory.h"

namespace vornak::install {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryDirectory;
using testing::write_file;

// Every target's bytes, or none when it does not exist.
using Snapshot = std::vector<std::optional<std::string>>;

struct Kill {
    const char* point;
    int hit;
};

struct CrashCase {
    const char* name;
    const char* mode;  // the killed run's body: "publish" or "fail"
    std::vector<Kill> kills;  // the first in the killed run, any second in a recovery run
    bool pending;       // whether a journal is left after the kills
    bool published;     // whether the killed run's publication survives
};

void PrintTo(const CrashCase& crash, std::ostream* stream) {
    *stream << crash.name;
}

// A payload larger than one copy chunk, so a backup takes several pieces.
std::string large_payload(char seed) {
    std::string bytes(4 * 1024 * 1024 + 123, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(seed + i * 7 + i / 4096);
    }
    return bytes;
}

// Five targets of a publication, their bytes before and after it, and a
// helper process that runs the transaction over them.
class ActivationProcess : public ::testing::Test {
protected:
    void SetUp() override {
        installation = directory / "install";
        targets = {installation / "Velmora.launch.json", installation / "plugin.so", directory / "data/active-title.json",
                   directory / "data/config/Velmora.json", directory / "data/state.json"};
        before = {std::string("{\"profile\": 1}\n"), large_payload('a'), std::string("{\"title\": \"old\"}\n"),
                  std::nullopt, std::nullopt};
        // The publication replaces the first two, deletes the third and
        // creates the last two (one in a directory that does not exist yet).
        after = {std::string("{\"profile\": 2}\n"), large_payload('z'), std::nullopt, std::string("{\"config\": 1}\n"),
                 std::string("{\"state\": 2}\n")};
        for (std::size_t i = 0; i < targets.size(); ++i) {
            if (before[i]) {
                write_file(targets[i], *before[i]);
            }
            if (after[i]) {
                write_file(sources_of(after) / std::to_string(i), *after[i]);
            }
            if (before[i]) {
                write_file(sources_of(before) / std::to_string(i), *before[i]);
            }
        }
    }

    // The directory the helper publishes a state from.
    fs::path sources_of(const Snapshot& state) const {
        return directory / (&state == &after ? "sources" : "sources-before");
    }

    std::vector<std::string> helper_command(const std::string& mode, const fs::path& sources) const {
        std::vector<std::string> command{ACTIVATION_CRASH_HELPER, installation.string(), mode, sources.string()};
        for (const fs::path& target : targets) {
            command.push_back(target.string());
        }
        return command;
    }

    CompletedProcess run_helper(const std::string& mode, std::optional<Kill> kill) {
        const std::vector<std::string> command = helper_command(mode, sources_of(after));
        ProcessOptions options;
        options.environment = process_environment();
        if (kill) {
            (*options.environment)["VORNAK_FAULT_POINT"] = kill->point;
            (*options.environment)["VORNAK_FAULT_HIT"] = std::to_string(kill->hit);
        }
        return run_native(command, true, 120.0, options);
    }

    Snapshot snapshot() const {
        Snapshot state;
        for (const fs::path& target : targets) {
            state.push_back(fs::exists(target) ? std::optional(testing::read_file(target)) : std::nullopt);
        }
        return state;
    }

    // Files a transaction must not leave behind once it has completed.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(directory.path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(".activation-", 0) == 0 || name.rfind(".journal.json.", 0) == 0 ||
                entry.path().extension() == ".bak" || entry.path().extension() == ".tmp" ||
                entry.path() == journal_path(installation)) {
                found.push_back(fs::relative(entry.path(), directory.path()).string());
            }
        }
        return found;
    }

    TemporaryDirectory directory;
    fs::path installation;
    std::vector<fs::path> targets;
    Snapshot before;
    Snapshot after;
};

class ActivationCrash : public ActivationProcess, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(ActivationCrash, NextTransactionRestoresTheTargetsExactly) {
    const CrashCase& crash = GetParam();
    for (std::size_t i = 0; i < crash.kills.size(); ++i) {
        const CompletedProcess killed = run_helper(i == 0 ? crash.mode : "recover", crash.kills[i]);
        // A point that is never reached would prove nothing.
        ASSERT_EQ(killed.exit_status, -9) << crash.kills[i].point << "#" << crash.kills[i].hit
                                          << " was not reached: " << killed.err;
    }
    EXPECT_EQ(fs::exists(journal_path(installation)), crash.pending);

    const CompletedProcess recovery = run_helper("recover", std::nullopt);
    ASSERT_EQ(recovery.exit_status, 0) << recovery.err;
    const Snapshot state = snapshot();
    const Snapshot& expected = crash.published ? after : before;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        EXPECT_EQ(state[i].has_value(), expected[i].has_value()) << targets[i];
        if (state[i] && expected[i]) {
            EXPECT_TRUE(*state[i] == *expected[i]) << targets[i] << " does not hold its expected bytes";
        }
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});

    // The installation is idle again: a full publication goes through.
    const CompletedProcess publication = run_helper("publish", std::nullopt);
    ASSERT_EQ(publication.exit_status, 0) << publication.err;
    EXPECT_TRUE(snapshot() == after) << "the publication after recovery did not complete";
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Backups are taken of targets 0, 1 and 2, so synced copies 1 to 3 of a run
// are backups; a restore in the same run copies from number 4 on.
const CrashCase CRASH_CASES[] = {
    {"LockTaken", "publish", {{"lock-taken", 1}}, false, false},
    {"RecoveryChecked", "publish", {{"recovered", 1}}, false, false},
    {"FirstBackupTemporaryCreated", "publish", {{"copy-temporary-created", 1}}, false, false},
    {"FirstBackupWritten", "publish", {{"copy-written", 1}}, false, false},
    {"LargeBackupWritten", "publish", {{"copy-written", 2}}, false, false},
    {"LargeBackupSynced", "publish", {{"copy-synced", 2}}, false, false},
    {"FirstBackupRenamed", "publish", {{"copy-renamed", 1}}, false, false},
    {"SecondTargetBackedUp", "publish", {{"target-backed-up", 2}}, false, false},
    {"AllTargetsBackedUp", "publish", {{"target-backed-up", 5}}, false, false},
    {"JournalWritten", "publish", {{"journal-written", 1}}, true, false},
    {"FirstTargetReplaced", "publish", {{"body-target-replaced", 1}}, true, false},
    {"ThirdTargetDeleted", "publish", {{"body-target-replaced", 3}}, true, false},
    {"LargeTargetHalfWritten", "publish", {{"body-target-half-written", 2}}, true, false},
    {"AllTargetsReplaced", "publish", {{"body-target-replaced", 5}}, true, false},
    {"BodyCompleted", "publish", {{"body-completed", 1}}, true, false},
    {"JournalDeleted", "publish", {{"journal-deleted", 1}}, false, true},
    {"SecondBackupRemoved", "publish", {{"backup-removed", 2}}, false, true},
    {"AllBackupsRemoved", "publish", {{"backups-removed", 1}}, false, true},
    // Killed while undoing a failed body.
    {"FailedBodyRestoreChecked", "fail", {{"restore-checked", 1}}, true, false},
    {"FailedBodyRestoreCopyWritten", "fail", {{"copy-written", 4}}, true, false},
    {"FailedBodyRestoreCopySynced", "fail", {{"copy-synced", 5}}, true, false},
    {"FailedBodySecondTargetRestored", "fail", {{"restore-target-done", 2}}, true, false},
    {"FailedBodyRestoreFinished", "fail", {{"restore-finished", 1}}, false, false},
    // Killed again while the next transaction restores the first one's journal.
    {"RecoveryRestoreChecked", "publish", {{"body-target-replaced", 4}, {"restore-checked", 1}}, true, false},
    {"RecoveryCopyTemporaryCreated", "publish", {{"body-target-replaced", 5}, {"copy-temporary-created", 1}}, true,
     false},
    {"RecoveryLargeCopyWritten", "publish", {{"body-target-replaced", 5}, {"copy-written", 2}}, true, false},
    {"RecoveryCopyRenamed", "publish", {{"body-target-replaced", 5}, {"copy-renamed", 1}}, true, false},
    {"RecoveryThirdTargetRestored", "publish", {{"body-target-replaced", 5}, {"restore-target-done", 3}}, true,
     false},
    {"RecoveryRestoreFinished", "publish", {{"body-target-replaced", 5}, {"restore-finished", 1}}, false, false},
    {"RecoveryBackupOfRestoredTarget", "publish", {{"body-target-replaced", 5}, {"copy-synced", 5}}, false, false},
};

INSTANTIATE_TEST_SUITE_P(KillPoints, ActivationCrash, ::testing::ValuesIn(CRASH_CASES),
                         [](const ::testing::TestParamInfo<CrashCase>& info) { return info.param.name; });

// A positive whole number from the environment, or the fallback.
unsigned long environment_number(const char* name, unsigned long fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && std::strtoul(text, nullptr, 10) > 0 ? std::strtoul(text, nullptr, 10) : fallback;
}

// Kills publications at random moments instead of at chosen points. Each
// round publishes the other state over the current one (one round in four
// with a failing body) and kills the helper after a random delay, sometimes
// the recovering transaction as well. Every target must always hold all of
// its old or all of its new bytes; after the next transaction the targets
// are wholly old or wholly new, and no journal, backup or temporary is left.
// The count is small here; VORNAK_KILL_LOOP_KILLS (and VORNAK_KILL_LOOP_SEED)
// run it longer by hand.
TEST_F(ActivationProcess, RandomKillsLeaveEveryTargetOldOrNew) {
    const unsigned long kills = environment_number("VORNAK_KILL_LOOP_KILLS", 30);
    const unsigned long seed = environment_number("VORNAK_KILL_LOOP_SEED", 20261217);
    std::mt19937_64 random(seed);

    const auto started = [&](const std::string& mode, const Snapshot& state) {
        ProcessOptions options;
        options.output = StreamTarget::null();
        options.error = StreamTarget::null();
        return start_process(helper_command(mode, sources_of(state)), options);
    };
    // The shorter of two publications run to their end sets the scale of the
    // delays; a few kills come after the end.
    std::int64_t span = std::numeric_limits<std::int64_t>::max();
    for (const Snapshot* state : {&after, &before}) {
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(started("publish", *state).wait(), 0);
        const auto took = std::chrono::steady_clock::now() - start;
        span = std::min<std::int64_t>(span, std::chrono::duration_cast<std::chrono::microseconds>(took).count());
    }
    std::uniform_int_distribution<std::int64_t> delay(0, span + span / 10);
    const auto kill_after_delay = [&](Process child) {
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        child.kill();
        return child.wait();
    };

    const Snapshot* current = &before;
    unsigned long landed = 0;
    unsigned long failures = 0;
    for (unsigned long round = 0; round < kills; ++round) {
        const Snapshot& old_state = *current;
        const Snapshot& new_state = current == &before ? after : before;
        const bool failing_body = round % 4 == 3;
        bool sound = true;
        const auto check_each_target = [&](const char* when) {
            const Snapshot state = snapshot();
            for (std::size_t i = 0; i < targets.size(); ++i) {
                if (state[i] != old_state[i] && state[i] != new_state[i]) {
                    ADD_FAILURE() << "round " << round << ", " << when << ": " << targets[i]
                                  << " holds neither its old nor its new bytes";
                    sound = false;
                }
            }
        };

        const std::int64_t status = kill_after_delay(started(failing_body ? "fail" : "publish", new_state));
        landed += status == -9 ? 1 : 0;
        check_each_target("after the kill");
        if (random() % 2 == 0) {
            kill_after_delay(started("recover", new_state));
            check_each_target("after a killed recovery");
        }

        const std::int64_t recovered = started("recover", new_state).wait();
        const Snapshot state = snapshot();
        const bool published = state == new_state;
        if (recovered != 0 || (!published && state != old_state) || (published && failing_body) ||
            (status == 0 && !published)) {
            ADD_FAILURE() << "round " << round << ": recovery status " << recovered << " after status " << status
                          << " left a mixture or the wrong state";
            sound = false;
        }
        const std::vector<std::string> left = leftovers();
        if (!left.empty()) {
            ADD_FAILURE() << "round " << round << ": left behind " << ::testing::PrintToString(left);
            sound = false;
        }
        failures += sound ? 0 : 1;
        current = published ? &new_state : &old_state;
    }
    std::cout << "random kill loop: seed " << seed << ", " << kills << " kills, " << landed
              << " inside the run, " << failures << " failures\n";
    // Kills that all came too late would prove nothing.
    EXPECT_GT(landed, 0u);
}

}  // namespace
}  // namespace vornak::install
