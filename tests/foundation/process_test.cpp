#include "foundation/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "foundation/native_process.h"
#include "support/temporary_directory.h"

namespace vornak {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::read_file;
using testing::TemporaryDirectory;

std::vector<std::string> shell(const std::string& script) {
    return {"/bin/sh", "-c", script};
}

// Whether a process has ended (gone, or a zombie waiting for a parent that is
// not us), waiting up to five seconds for it.
bool ended(pid_t pid) {
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        const std::size_t close = text.rfind(')');
        if (!stat.is_open() || text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z")) {
            return true;
        }
        if (Clock::now() >= give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

pid_t pid_in(const fs::path& file) {
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(5);
    while ((!fs::exists(file) || read_file(file).empty()) && Clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return static_cast<pid_t>(std::stol(read_file(file)));
}

TEST(ProcessCapture, EachStreamKeepsOnlyItsLastBytes) {
    // 8 MiB on each stream, each ending with its own marker.
    const std::string script =
        "head -c 8388608 /dev/zero | tr '\\0' o; printf OUT-END; head -c 8388608 /dev/zero | tr '\\0' e >&2; "
        "printf ERR-END >&2";
    ProcessOptions options;
    options.output = StreamTarget::pipe();
    options.error = StreamTarget::pipe();
    options.capture_limit = 1048576;
    Process child = start_process(shell(script), options);
    const ProcessOutput output = child.communicate(std::chrono::seconds(60));
    EXPECT_TRUE(output.out == std::string(1048576 - 7, 'o') + "OUT-END");
    EXPECT_TRUE(output.err == std::string(1048576 - 7, 'e') + "ERR-END");

    // Without a limit of its own a capture keeps the default tail.
    const CompletedProcess completed =
        run_native(shell("head -c 67108864 /dev/zero | tr '\\0' x; printf LAST"), true, 60.0);
    EXPECT_TRUE(completed.out == std::string(CAPTURE_LIMIT_BYTES - 4, 'x') + "LAST");
}

TEST(ProcessCapture, TextTailNeverStartsInsideACharacter) {
    ProcessOptions options;
    options.output = StreamTarget::pipe();
    options.text = true;
    options.capture_limit = 5;
    // "é" is two bytes: the last five bytes begin with the second byte of one.
    Process child = start_process(shell("printf 'caf\\303\\251\\303\\251\\303\\251'"), options);
    EXPECT_EQ(child.communicate(std::chrono::seconds(30)).out, "\xC3\xA9\xC3\xA9");
}

TEST(ProcessTimeoutMessage, HoldsArgumentsAsUtf8) {
    // A path argument need not be UTF-8; the message that quotes it must be.
    try {
        run_native({"/bin/sh", "-c", "exec sleep 5", "caf\xC3\xA9-\xFF"}, true, 0.25);
        FAIL() << "the time-out passed unnoticed";
    } catch (const ProcessTimeout& timeout) {
        EXPECT_EQ(std::string(timeout.what()),
                  "Command '/bin/sh -c exec sleep 5 caf\xC3\xA9-\xEF\xBF\xBD' timed out after 0.25 seconds");
    }
}

TEST(ProcessGroup, TimeOutEndsWhatTheChildStarted) {
    TemporaryDirectory directory;
    const fs::path pid_file = directory / "pid";
    ProcessOptions options;
    options.output = StreamTarget::pipe();
    Process child = start_process(shell("sleep 30 & echo $! > '" + pid_file.string() + "'; wait"), options);
    EXPECT_EQ(::getpgid(static_cast<pid_t>(child.pid())), static_cast<pid_t>(child.pid()));
    EXPECT_THROW(child.communicate(std::chrono::milliseconds(500)), ProcessTimeout);
    const pid_t grandchild = pid_in(pid_file);
    child.kill();
    EXPECT_EQ(child.wait(), -9);
    EXPECT_TRUE(ended(grandchild));

    // The same through the native layer's time-out, and through a handle
    // that goes while its child still runs.
    std::error_code ignored;
    fs::remove(pid_file, ignored);
    EXPECT_THROW(run_native(shell("sleep 30 & echo $! > '" + pid_file.string() + "'; wait"), true, 0.5),
                 ProcessTimeout);
    EXPECT_TRUE(ended(pid_in(pid_file)));

    fs::remove(pid_file, ignored);
    {
        Process handle = popen_native(shell("sleep 30 & echo $! > '" + pid_file.string() + "'; wait"));
        pid_in(pid_file);
    }
    EXPECT_TRUE(ended(pid_in(pid_file)));
}

TEST(ProcessGroup, ADescendantHoldingTheOutputOpenIsNotWaitedFor) {
    TemporaryDirectory directory;
    const fs::path pid_file = directory / "pid";
    const Clock::time_point start = Clock::now();
    const CompletedProcess completed = run_native(
        shell("sleep 30 & echo $! > '" + pid_file.string() + "'; echo done; echo problem >&2; exit 3"), true, 20.0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(completed.exit_status, 3);
    EXPECT_EQ(completed.out, "done\n");
    EXPECT_EQ(completed.err, "problem\n");
    // What the child left behind in its group ended with it.
    EXPECT_TRUE(ended(pid_in(pid_file)));
}

}  // namespace
}  // namespace vornak
