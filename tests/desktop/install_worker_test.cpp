/*
 * Exercises both ends of the pipe between an installation worker and the program that owns it. The
 * worker writes events as single JSON lines on standard output, among ordinary text from its
 * tools, and ends with a status. WorkerOwner starts it, hands the events to a callback and settles
 * the final one with the help of that status. The lifetimes are tied in both directions: a worker
 * stops when its owner dies, and closing the owner ends the worker. A helper program plays the
 * worker, and its ROM argument selects the behaviour.
 */
#include "desktop/install_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "desktop/worker_owner.h"
#include "foundation/errors.h"
#include "foundation/process.h"
#include "support/process_runner.h"
#include "support/refusal.h"

namespace vornak::desktop {
namespace {

using testing::refusal;

constexpr const char* PREFLIGHT_LINE =
    R"({"vornak_worker_event": "stage", "payload": ["preflight", "Checking the playable runtime and precompiled title catalog..."]})";
constexpr const char* EXTRACT_LINE =
    R"({"vornak_worker_event": "stage", "payload": ["extract", "Entpacke \u00fc"]})";

// The mode travels in the place of the ROM path. The accented letter in the data root lets the
// tests follow non-ASCII text through the escaping.
std::vector<std::string> helper_arguments(const std::string& mode) {
    return {"--install-worker", "--rom", mode, "--data-root", "/data/r\xC3\xA9"};
}

// The worker's whole command line, program first.
std::vector<std::string> helper_command(const std::string& mode) {
    std::vector<std::string> command = {WORKER_HELPER};
    // The temporary vector lives until the loop ends, so its strings can be moved out instead of
    // copied.
    for (std::string& argument : helper_arguments(mode)) {
        command.push_back(std::move(argument));
    }
    return command;
}

TEST(InstallWorker, EventLinesAreWrittenExactly) {
    EXPECT_EQ(worker_event_line("stage", ordered_json::array({"extract", "Entpacke \xC3\xBC"})), EXTRACT_LINE);
    ordered_json result = ordered_json::object();
    // The keys are deliberately not in alphabetical order: a sorted object would put "build"
    // before "status" and the comparison would fail.
    result["status"] = "ready";
    result["build"] = {{"objects_compiled", 0}, {"list", ordered_json::array({1, true, nullptr})}};
    result["install_wall_seconds"] = 1.5;
    EXPECT_EQ(worker_event_line("complete", result),
              R"({"vornak_worker_event": "complete", "payload": {"status": "ready", "build": )"
              R"({"objects_compiled": 0, "list": [1, true, null]}, "install_wall_seconds": 1.5}})");
    // A byte that is not valid UTF-8 is replaced by U+FFFD, so a damaged message still gives a
    // valid event.
    EXPECT_EQ(worker_event_line("error", "broken \xFF"), R"({"vornak_worker_event": "error", "payload": "broken \ufffd"})");
}

// Status and last event go together: 0 with "complete", 1 with "error". A malformed command line
// ends with 2 and no event, and its explanation goes to standard error.
TEST(InstallWorker, ReportsStagesAndOneTerminalEvent) {
    const testing::ProcessResult complete = testing::run_process(WORKER_HELPER, helper_arguments("complete"));
    EXPECT_EQ(complete.exit_status, 0);
    EXPECT_EQ(complete.out, std::string(PREFLIGHT_LINE) + "\n" + "a tool's own diagnostic line\n" + EXTRACT_LINE +
                                "\n" +
                                R"({"vornak_worker_event": "complete", "payload": {"status": "ready", )"
                                R"("recipe": "demo-1.0", "data_root": "/data/r\u00e9", "adaptation": null}})" "\n");

    const testing::ProcessResult failed = testing::run_process(WORKER_HELPER, helper_arguments("fail"));
    EXPECT_EQ(failed.exit_status, 1);
    EXPECT_EQ(failed.out, std::string(PREFLIGHT_LINE) + "\n" + "a tool's own diagnostic line\n" + EXTRACT_LINE +
                              "\n" +
                              R"({"vornak_worker_event": "error", "payload": "the decrypted ROM matches multiple )"
                              R"(revision recipes"})" "\n");

    const testing::ProcessResult malformed =
        testing::run_process(WORKER_HELPER, {"--install-worker", "--data-root", "/data"});
    EXPECT_EQ(malformed.exit_status, 2);
    EXPECT_EQ(malformed.out, "");
    EXPECT_NE(malformed.err.find("--rom"), std::string::npos) << malformed.err;

    // A path no event could name is refused before the installation starts.
    const testing::ProcessResult unnamed =
        testing::run_process(WORKER_HELPER, {"--install-worker", "--rom", "caf\xE9.3ds", "--data-root", "/data"});
    EXPECT_EQ(unnamed.exit_status, 1);
    // The message shows the bad byte as \xe9, and JSON doubles that backslash.
    EXPECT_EQ(unnamed.out,
              R"({"vornak_worker_event": "error", "payload": "Path is not valid UTF-8: 'caf\\xe9.3ds'"})" "\n");

    // The shell's own number becomes the worker's through exec.
    const testing::ProcessResult own = testing::run_process(
        "/bin/sh", {"-c", std::string("exec ") + WORKER_HELPER +
                                         " --install-worker --rom complete --data-root /data --owner-pid $$"});
    EXPECT_EQ(own.exit_status, 1);
    EXPECT_EQ(own.out, R"({"vornak_worker_event": "error", "payload": "Invalid worker owner PID"})" "\n");
}

TEST(InstallWorker, RefusesOwnersThatCannotBeWatched) {
    // Zero and negative numbers name no single process, and a process that watched itself could
    // not outlive its owner.
    for (const std::int64_t owner : {std::int64_t{0}, std::int64_t{-4}, current_process_id()}) {
        EXPECT_EQ(refusal([&] { watch_owner(owner); }), "Invalid worker owner PID") << owner;
    }
}

TEST(InstallWorker, EndsWith125WhenItsOwnerDies) {
    // The owner needs no part in the protocol; a sleeping process that can be killed is enough.
    Process owner = start_process({"/bin/sleep", "60"});
    std::vector<std::string> command = helper_command("slow");
    command.push_back("--owner-pid");
    command.push_back(std::to_string(owner.pid()));
    ProcessOptions options;
    options.output = StreamTarget::pipe();
    Process worker = start_process(command, options);
    // The first stage line shows the worker is inside its installation.
    std::string seen;
    // Killing the owner before the worker watches it would test a refused owner instead of a lost
    // one, so the first event is awaited.
    while (seen.find('\n') == std::string::npos) {
        const std::optional<std::string> piece = worker.read_output();
        ASSERT_TRUE(piece.has_value());
        seen += *piece;
    }
    EXPECT_EQ(seen, std::string(PREFLIGHT_LINE) + "\n");

    owner.kill();
    // The worker has ten seconds to notice. Its special status tells this ending from success and
    // from an ordinary failure.
    EXPECT_EQ(worker.wait_for(std::chrono::seconds(10)), std::optional<std::int64_t>(WORKER_OWNER_GONE));
}

// Collects what the owner side hands on.
struct Events {
    // Keeps an event as its name and compact JSON. Unlike the wire format, dump leaves letters
    // unescaped, so the expected lines hold the raw UTF-8 bytes.
    void operator()(const WorkerEvent& event) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(event.name + " " + event.payload.dump());
    }
    // Guards the lines while events arrive. The tests read them without the lock, but not before
    // wait has reported the end.
    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST(WorkerOwner, HandsOnStagesAndTrustsSuccessOnlyWithStatusZero) {
    // The diagnostic line in the worker's output is missing from the expected events because it is
    // no event. In "lie" the worker reports success but ends with 3, so an error replaces its
    // "complete"; in "silent" it ends with 7 and reports nothing, so the owner supplies the error.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"complete",
         {R"(stage ["preflight","Checking the playable runtime and precompiled title catalog..."])",
          "stage [\"extract\",\"Entpacke \xC3\xBC\"]",
          "complete {\"status\":\"ready\",\"recipe\":\"demo-1.0\",\"data_root\":\"/data/r\xC3\xA9\",\"adaptation\":null}"}},
        {"fail",
         {R"(stage ["preflight","Checking the playable runtime and precompiled title catalog..."])",
          "stage [\"extract\",\"Entpacke \xC3\xBC\"]",
          R"(error "the decrypted ROM matches multiple revision recipes")"}},
        {"lie",
         {R"(stage ["preflight","Checking the playable runtime and precompiled title catalog..."])",
          "stage [\"extract\",\"Entpacke \xC3\xBC\"]",
          R"x(error "Vornak installation worker failed after reporting success (3)")x"}},
        {"silent", {R"x(error "Vornak installation worker exited without a result (7)")x"}},
    };
    for (const auto& [mode, expected] : cases) {
        Events events;
        WorkerOwner owner;
        // The collector holds a mutex and cannot be copied, hence the reference. It is declared
        // before the owner and so outlives it.
        owner.start(helper_command(mode), "/", std::ref(events));
        ASSERT_TRUE(owner.wait(std::chrono::seconds(30))) << mode;
        EXPECT_EQ(events.lines, expected) << mode;
        EXPECT_FALSE(owner.running());
    }

    Events missing;
    WorkerOwner unstartable;
    // A program that cannot be started is reported through the callback like other failures; start
    // itself does not throw.
    unstartable.start({"/nonexistent/VelmoraVornak", "--install-worker"}, "/", std::ref(missing));
    ASSERT_TRUE(unstartable.wait(std::chrono::seconds(30)));
    ASSERT_EQ(missing.lines.size(), 1u);
    EXPECT_EQ(missing.lines[0].rfind("error ", 0), 0u) << missing.lines[0];
}

TEST(WorkerOwner, ClosingKillsTheWorkerWithoutATerminalEvent) {
    Events events;
    WorkerOwner owner;
    owner.start(helper_command("slow"), "/", std::ref(events));
    // The worker may not be running yet when start returns, so this polls for up to 1000 times 10
    // ms, about ten seconds.
    for (int i = 0; i < 1000 && !owner.running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(owner.running());
    owner.request_close();
    ASSERT_TRUE(owner.wait(std::chrono::seconds(10)));
    EXPECT_FALSE(owner.running());
    // Closing may come before the first stage line, so an empty list passes too; what matters is
    // that neither "complete" nor "error" appears.
    for (const std::string& line : events.lines) {
        EXPECT_EQ(line.rfind("stage ", 0), 0u) << line;
    }
}

}  // namespace
}  // namespace vornak::desktop
