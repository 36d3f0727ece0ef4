/*
 * Runs activation transactions inside the test process, over real files in a temporary directory,
 * and compares the targets, journal and backups afterwards. The fixture writes the starting files,
 * and a test then passes a transaction body that replaces them, throws or does nothing. Recovery
 * is tested without killing a process: a helper lays down the journal and backups by hand, some
 * tests alter that journal, and the next transaction has to restore from it or refuse. The
 * remaining tests cover the installation lock, with a forked child as the other holder, and
 * duplicate targets.
 */
#include "install/activation_transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/files.h"
#include "foundation/json.h"
#include "support/temporary_directory.h"

namespace vornak::install {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TemporaryDirectory;
using testing::write_file;

using Snapshot = std::vector<std::optional<std::string>>;

// Four targets, three of which exist at first. States are vectors parallel to `targets`: entry i
// belongs to target i, and an empty entry means the file does not exist. Backups follow the same
// numbering, so target 1 is backed up as 1.bak.
class ActivationTransaction : public ::testing::Test {
protected:
    void SetUp() override {
        installation = directory / "install";
        targets = {installation / "Velmora.launch.json", installation / "plugin.so", directory / "data/active-title.json",
                   directory / "data/config/Velmora.json"};
        // The explicit length keeps the zero byte: 6 + 1 + 5 = 12 bytes. Built from the literal
        // alone, the string would end after "plugin", and a copy that stopped at a zero byte would
        // go unnoticed.
        original = {std::string("profile 1"), std::string("plugin\0bytes", 12), std::string("title 1"), std::nullopt};
        apply(original);
    }

    // Makes the targets match a state, deleting those whose entry is empty. Removing a file that
    // is already absent is no error, so any state can be applied over any other.
    void apply(const Snapshot& state) {
        for (std::size_t i = 0; i < targets.size(); ++i) {
            if (state[i]) {
                write_file(targets[i], *state[i]);
            } else {
                fs::remove(targets[i]);
            }
        }
    }

    Snapshot snapshot() const {
        Snapshot state;
        for (const fs::path& target : targets) {
            state.push_back(fs::exists(target) ? std::optional(read_file(target)) : std::nullopt);
        }
        return state;
    }

    fs::path activation_directory() const { return journal_path(installation).parent_path(); }

    std::vector<std::string> backups() const {
        std::vector<std::string> names;
        // With an error code the iterator starts at its end when the directory is missing, so a
        // transaction that never created it counts as having no backups instead of throwing.
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(activation_directory(), ignored)) {
            if (entry.path().extension() == ".bak") {
                names.push_back(entry.path().filename().string());
            }
        }
        // Directory order is unspecified; the callers compare whole lists.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Leaves the installation pending as a killed transaction would: the
    // journal, with backups of `backed_up`, while the targets hold `current`.
    json make_pending(const Snapshot& backed_up, const Snapshot& current) {
        fs::create_directories(activation_directory());
        json entries = json::array();
        for (std::size_t i = 0; i < targets.size(); ++i) {
            // A null digest records that the target did not exist, so recovery has to delete it.
            // No backup file is written for it.
            json digest = nullptr;
            if (backed_up[i]) {
                write_file(activation_directory() / (std::to_string(i) + ".bak"), *backed_up[i]);
                digest = sha256_bytes(*backed_up[i]);
            }
            entries.push_back({{"target", targets[i].string()}, {"sha256", digest}});
        }
        // There is no "transaction" id here; a test that needs one adds it. The journal is
        // returned as a copy, so a caller that changes it must write it to disk again.
        json journal = {{"format", "velmora_activation_v1"}, {"entries", entries}};
        atomic_write_json(journal_path(installation), journal);
        apply(current);
        return journal;
    }

    TemporaryDirectory directory;
    fs::path installation;
    std::vector<fs::path> targets;
    Snapshot original;
    // One target of each kind: 0 and 1 are replaced, 2 is deleted and 3 is created. Undoing this
    // state therefore needs copies back as well as a removal.
    const Snapshot published{std::string("profile 2"), std::string("plugin 2"), std::nullopt, std::string("config 2")};
};

TEST_F(ActivationTransaction, CompletedBodyKeepsItsFilesAndLeavesNoJournalOrBackups) {
    write_file(activation_directory() / ".activation-0123456789abcdef-k1ll3d", "left by a killed backup copy");
    write_file(activation_directory() / ".journal.json.k1ll3d.tmp", "left by a killed journal write");
    bool ran = false;
    activation_transaction(installation, targets, [&] {
        // The journal is written before the body may change anything.
        const json journal = load_json_object(journal_path(installation));
        EXPECT_EQ(journal["format"], "velmora_activation_v1");
        EXPECT_TRUE(journal["transaction"].is_string());
        // A failed assertion leaves only the lambda, not the test. `ran` then stays false and the
        // check after the transaction fails too.
        ASSERT_EQ(journal["entries"].size(), targets.size());
        for (std::size_t i = 0; i < targets.size(); ++i) {
            const json& entry = journal["entries"][i];
            EXPECT_EQ(entry["target"], targets[i].string());
            if (original[i]) {
                EXPECT_EQ(entry["sha256"], sha256_bytes(*original[i]));
                EXPECT_EQ(read_file(activation_directory() / (std::to_string(i) + ".bak")), *original[i]);
            } else {
                EXPECT_TRUE(entry["sha256"].is_null());
            }
        }
        apply(published);
        ran = true;
    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(snapshot(), published);
    EXPECT_FALSE(fs::exists(journal_path(installation)));
    EXPECT_EQ(backups(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(activation_directory() / ".activation-0123456789abcdef-k1ll3d"));
    EXPECT_FALSE(fs::exists(activation_directory() / ".journal.json.k1ll3d.tmp"));
}

TEST_F(ActivationTransaction, RecoveryRemovesOnlyTheTemporariesItsJournalLeft) {
    // Another installation shares the data directories; its transaction is
    // copying, and its publication writing, beside our targets right now.
    const fs::path config = directory / "data/config";
    // The last two names come close to those of the target Velmora.json: one has
    // "bak.0a1b2c3d4e5f" with a dot inside between the target's name and ".tmp", the other has
    // nothing there. The temporaries in `ours` have a single part in that place, such as
    // "0123456789ab".
    const std::vector<std::string> foreign{
        ".activation-fedcba9876543210-a1b2c3",  // another transaction's copy
        ".activation-stray",                    // a copy of no known transaction
        ".rerozavaz_ui.json.0a1b2c3d4e5f.tmp",  // an atomic write of a file we do not protect
        ".Velmora.json.bak.0a1b2c3d4e5f.tmp",   // nor of one whose name begins like a target's
        ".Velmora.json.tmp",
    };
    for (const std::string& name : foreign) {
        write_file(config / name, "busy");
    }
    // Keeps the order of `foreign`, so equality with that list means that no file is missing.
    const auto foreign_left = [&] {
        std::vector<std::string> left;
        for (const std::string& name : foreign) {
            if (fs::exists(config / name)) {
                left.push_back(name);
            }
        }
        return left;
    };

    // Nothing pending: nothing beside the targets is touched.
    activation_transaction(installation, targets, [] {});
    EXPECT_EQ(foreign_left(), foreign);

    // A killed transaction of ours: its restore copy and the half-written
    // atomic writes of two targets are removed with the recovery.
    json journal = make_pending(original, published);
    // The id must equal the one inside the copy's name in `ours`,
    // .activation-0123456789abcdef-x9y8z7. That match is what separates it from the foreign copy
    // with id fedcba9876543210 in the same directory.
    journal["transaction"] = "0123456789abcdef";
    atomic_write_json(journal_path(installation), journal);
    const std::vector<fs::path> ours{config / ".activation-0123456789abcdef-x9y8z7",
                                     installation / ".Velmora.launch.json.k1ll3dwr1t3.tmp",
                                     installation / ".plugin.so.0123456789ab.tmp"};
    for (const fs::path& path : ours) {
        write_file(path, "left by the killed run");
    }
    // The check runs inside the body, which shows that recovery is finished before the body
    // starts.
    activation_transaction(installation, targets, [&] { EXPECT_EQ(snapshot(), original); });
    for (const fs::path& path : ours) {
        EXPECT_FALSE(fs::exists(path)) << path;
    }
    EXPECT_EQ(foreign_left(), foreign);
    EXPECT_EQ(snapshot(), original);

    // A journal written before transactions had ids still restores; only
    // the atomic writes of its targets are known to be its own.
    make_pending(original, published);
    write_file(installation / ".plugin.so.0123456789ab.tmp", "left by the killed run");
    activation_transaction(installation, targets, [] {});
    EXPECT_FALSE(fs::exists(installation / ".plugin.so.0123456789ab.tmp"));
    EXPECT_EQ(foreign_left(), foreign);
    EXPECT_EQ(snapshot(), original);
}

TEST_F(ActivationTransaction, FailedBodyRestoresEveryTargetAndPassesItsFailureOn) {
    // Any failure counts, not only standard exceptions.
    const std::vector<std::function<void()>> failures{[] { throw std::runtime_error("publication failed"); },
                                                      [] { throw 42; }};
    // The second round starts from the files the first one restored, so an incomplete restore
    // would also upset the next round.
    for (const auto& fail : failures) {
        try {
            activation_transaction(installation, targets, [&] {
                apply(published);
                fail();
            });
            // Reached only when the transaction returns normally, that is, when it swallowed the
            // failure.
            ADD_FAILURE() << "the body's failure did not reach the caller";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "publication failed");
        } catch (int value) {
            EXPECT_EQ(value, 42);
        }
        EXPECT_EQ(snapshot(), original);  // replaced files are back, the new one is gone
        EXPECT_FALSE(fs::exists(journal_path(installation)));
        EXPECT_EQ(backups(), std::vector<std::string>{});
    }
}

TEST_F(ActivationTransaction, FailedRestoreKeepsJournalAndBackupsAndReportsItself) {
    try {
        activation_transaction(installation, targets, [&] {
            apply(published);
            // The bytes no longer match the digest in the journal, while 0.bak stays intact. A
            // restore that checked each backup just before using it would already have put
            // "profile 1" back into target 0, which the snapshot below would show.
            write_file(activation_directory() / "1.bak", "tampered");
            throw std::runtime_error("publication failed");
        });
        FAIL() << "the transaction succeeded";
    } catch (const ValueError& error) {
        // The restore's own error replaces the body's: a runtime_error with "publication failed"
        // would not be caught here and would fail the test.
        EXPECT_STREQ(error.what(), "Vornak activation backup is damaged");
    }
    // All checks come before any change: nothing was restored.
    EXPECT_EQ(snapshot(), published);
    EXPECT_TRUE(fs::exists(journal_path(installation)));
    // Target 3 did not exist before the body, so there is no 3.bak.
    EXPECT_EQ(backups(), (std::vector<std::string>{"0.bak", "1.bak", "2.bak"}));
}

TEST_F(ActivationTransaction, PendingJournalIsRestoredBeforeAnythingIsBackedUp) {
    // The killed run had replaced some targets; an entry without a digest
    // counts as a target that did not exist.
    json journal = make_pending(original, published);
    // The published state created target 3, so recovery must delete it even though the digest is
    // missing rather than null.
    journal["entries"][3].erase("sha256");
    atomic_write_json(journal_path(installation), journal);

    activation_transaction(installation, targets, [&] {
        EXPECT_EQ(snapshot(), original);
        // The new journal backs up the restored files.
        const json fresh = load_json_object(journal_path(installation));
        // Were the backup taken before recovery, this would be the digest of "profile 2", and the
        // half-published state would become the one to return to.
        EXPECT_EQ(fresh["entries"][0]["sha256"], sha256_bytes(*original[0]));
    });
    EXPECT_EQ(snapshot(), original);
    EXPECT_FALSE(fs::exists(journal_path(installation)));
    EXPECT_EQ(backups(), std::vector<std::string>{});
}

TEST_F(ActivationTransaction, UnusableJournalStopsTheTransactionAndChangesNothing) {
    // One way of spoiling a valid pending state. `damage` may edit the journal, which the loop
    // then writes back, or touch the files directly, as the missing backup does.
    struct Case {
        const char* name;
        std::function<void(json&)> damage;
        const char* message;  // null: the system's file error
    };
    const std::vector<Case> cases{
        {"other format", [](json& j) { j["format"] = "velmora_activation_v2"; },
         "Invalid Vornak activation recovery journal"},
        {"entries not a list", [](json& j) { j["entries"] = json::object(); },
         "Invalid Vornak activation recovery journal"},
        {"five entries for six targets", [](json& j) { j["entries"].erase(j["entries"].size() - 1); },
         "Invalid Vornak activation recovery journal"},
        {"entry not an object", [](json& j) { j["entries"][2] = "entry"; },
         "Pending activation targets differ; retry the original title installation"},
        {"other target", [](json& j) { j["entries"][3]["target"] = "/elsewhere/Velmora.json"; },
         "Pending activation targets differ; retry the original title installation"},
        {"backup bytes changed", [](json& j) { j["entries"][0]["sha256"] = sha256_bytes("something else"); },
         "Vornak activation backup is damaged"},
        {"backup missing", [this](json&) { fs::remove(activation_directory() / "1.bak"); }, nullptr},
    };
    // Brings the targets to six, so that removing the last entry leaves the five of the case
    // above.
    targets.push_back(directory / "data/state.json");
    targets.push_back(directory / "data/runtime-state.json");
    original.push_back(std::string("state 1"));
    original.push_back(std::nullopt);
    Snapshot current = original;
    // The targets differ from the backed-up state by one replaced file and one created file. Even
    // a partial recovery would show: target 0 would return to "profile 1" or target 5 would
    // vanish.
    current[0] = "profile 2";
    current[5] = "runtime 2";

    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Writes the backups, journal and targets afresh, so the damage of one case does not reach
        // the next.
        json journal = make_pending(original, current);
        test.damage(journal);
        atomic_write_json(journal_path(installation), journal);
        // Taken after the damage: the refused transaction must leave even the unusable journal and
        // the remaining backups as it found them.
        const std::string journal_text = read_file(journal_path(installation));
        const std::vector<std::string> backups_before = backups();

        bool ran = false;
        try {
            activation_transaction(installation, targets, [&] { ran = true; });
            ADD_FAILURE() << "the transaction went on";
        } catch (const ValueError& error) {
            // A null message must not be compared with a string. The empty text stands in for it,
            // so a ValueError in the missing-backup case fails and shows its message.
            EXPECT_EQ(test.message != nullptr ? test.message : "", std::string(error.what()));
        } catch (const fs::filesystem_error& error) {
            EXPECT_EQ(test.message, nullptr) << error.what();
            EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
        }
        EXPECT_FALSE(ran);
        EXPECT_EQ(snapshot(), current);
        EXPECT_EQ(read_file(journal_path(installation)), journal_text);
        EXPECT_EQ(backups(), backups_before);
    }
}

// A child process that holds the installation lock until the parent closes
// the write end of `release`.
pid_t hold_lock_in_child(const fs::path& installation, int (&release)[2]) {
    // Two pipes in opposite directions: the child reports on `ready` that it has the lock, and the
    // parent ends the hold through `release`.
    int ready[2];
    if (pipe(ready) != 0 || pipe(release) != 0) {
        return -1;
    }
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        // The child must drop its own copy of the write end. While any copy is open, its read
        // below would never see the end of the pipe.
        close(release[1]);
        CacheLock lock = installation_lock(installation);
        char byte = 1;
        (void)!write(ready[1], &byte, 1);
        (void)!read(release[0], &byte, 1);  // returns once the parent closes its end
        // Leaves without running the exit handlers or destructors copied from the test process,
        // and without going on with the tests in the child.
        _exit(0);
    }
    // With this end closed, the read below returns at end of file if the child ends before it has
    // the lock. A failed fork takes the same path and returns -1.
    close(ready[1]);
    close(release[0]);
    char byte = 0;
    (void)!read(ready[0], &byte, 1);
    close(ready[0]);
    return child;
}

TEST_F(ActivationTransaction, LockHeldByAnotherProcessFailsAtOnce) {
    int release[2];
    const pid_t holder = hold_lock_in_child(installation, release);
    ASSERT_GT(holder, 0);

    bool ran = false;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(activation_transaction(installation, targets, [&] { ran = true; }), std::system_error);
    // The holder keeps the lock until the test closes `release`, so a transaction that waited for
    // the lock could not get it in the meantime.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(ran);
    EXPECT_EQ(snapshot(), original);
    // A transaction that does not get the lock leaves no activation directory behind.
    EXPECT_FALSE(fs::exists(activation_directory()));

    // Closing the pipe lets the child exit, and waiting for it makes sure that its lock is gone
    // before the next transaction tries.
    close(release[1]);
    int status = 0;
    waitpid(holder, &status, 0);
    activation_transaction(installation, targets, [&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST_F(ActivationTransaction, DuplicateTargetThroughALinkIsRefusedBeforeTheLock) {
    fs::create_directories(directory / "linked");
    fs::create_directory_symlink(installation, directory / "linked/install");
    // A second spelling of target 1, plugin.so. The two paths differ as text, so the duplicate
    // shows only once the link is resolved.
    targets.push_back(directory / "linked/install/plugin.so");

    // Holding the lock here shows the refusal comes before the lock is taken.
    CacheLock held = installation_lock(installation);
    // A second lock fails even within one process, so a transaction that locked first would throw
    // std::system_error, which is not caught here.
    try {
        activation_transaction(installation, targets, [] { ADD_FAILURE() << "the body ran"; });
        FAIL() << "duplicate targets were accepted";
    } catch (const ValueError& error) {
        EXPECT_STREQ(error.what(), "Duplicate activation target");
    }
    EXPECT_FALSE(fs::exists(activation_directory()));
}

TEST_F(ActivationTransaction, InstallationLockCreatesTheDirectoryAndIsNotReentrant) {
    const fs::path nested = directory / "a/b/install";
    EXPECT_EQ(journal_path(nested), nested / ".vornak-activation/journal.json");
    // Must stay a named object: the second attempt below has to meet a lock that is still held.
    CacheLock lock = installation_lock(nested);
    EXPECT_TRUE(lock.held());
    // The lock file lies beside the activation directory, not in it, so taking the lock does not
    // require that directory.
    EXPECT_TRUE(fs::exists(nested / ".vornak-activation.lock"));
    EXPECT_THROW(installation_lock(nested), std::system_error);
}

TEST_F(ActivationTransaction, CoreLibraryHasNoFaultPoints) {
    // The crash tests' variables must be inert outside the crash helper.
    setenv("VORNAK_FAULT_POINT", "journal-written", 1);
    // In the crash helper this point kills a run as soon as its journal is written. Here it would
    // end the test process itself, so getting past the transaction is already part of the proof.
    bool ran = false;
    activation_transaction(installation, targets, [&] { ran = true; });
    // The environment belongs to the whole process; later tests must not inherit the variable.
    unsetenv("VORNAK_FAULT_POINT");
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace vornak::install
