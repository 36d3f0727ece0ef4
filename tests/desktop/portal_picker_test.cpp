/*
 * Tests how the picker turns a file chooser's output into a path and how it runs and ends that
 * chooser. The decoding is checked alone through selected_path, then as part of choose, which
 * starts a helper program and reads its streams and status. Shell scripts play the helper and
 * leave files in their directory, from which the tests learn its arguments, its process number and
 * how it ended. The closing tests raise a shared flag from a second thread while choose is still
 * waiting.
 */
#include "desktop/portal_picker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "foundation/errors.h"
#include "support/failure_message.h"
#include "support/refusal.h"
#include "support/temporary_directory.h"

namespace vornak::desktop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::refusal;

// Covers output that is empty, has several lines, contains control characters or has a broken
// percent escape.
constexpr const char* NO_SINGLE_URI = "File portal returned more than one selection or an invalid URI";
constexpr const char* NOT_LOCAL = "File portal did not return a local file";
constexpr const char* NOT_ABSOLUTE = "File portal returned an invalid absolute path";

TEST(PortalPicker, SelectedPathDecodesOneLocalFileUri) {
    // Line breaks at the end are dropped, and the scheme and the host "localhost" match in either
    // case. Escapes are decoded once: "a%2bb%25.3ds" becomes "a+b%.3ds". A trailing slash stays.
    const struct {
        std::string output;
        std::string path;
    } cases[] = {
        {"file:///home/player/game.3ds\n", "/home/player/game.3ds"},
        {"file://localhost/home/player/game.cci\r\n", "/home/player/game.cci"},
        {"file://LocalHost/roms/a.3ds", "/roms/a.3ds"},
        {"FILE:///roms/a.3ds\n\n", "/roms/a.3ds"},
        {"file:/roms/a.3ds", "/roms/a.3ds"},
        {"file:///home/player/My%20Games/a%2bb%25.3ds\n", "/home/player/My Games/a+b%.3ds"},
        {"file:///roms/%C3%A9t%C3%A9/\n", "/roms/\xC3\xA9t\xC3\xA9/"},
        // Linux file names are bytes: neither escaped nor raw bytes need be UTF-8.
        {"file:///roms/caf%E9.3ds\n", "/roms/caf\xE9.3ds"},
        {"file:///roms/caf\xE9.3ds\n", "/roms/caf\xE9.3ds"},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(selected_path(entry.output).string(), entry.path) << entry.output;
    }
}

TEST(PortalPicker, SelectedPathRefusesAnythingButOneLocalAbsolutePath) {
    using namespace std::string_literals;
    // The message tells which rule refused the output. "a%2.3ds" is a broken escape, while
    // "a%00.3ds" decodes properly but yields a zero byte that no path can hold. A bare "?" counts
    // as a query even with nothing after it. The s suffix keeps the embedded zero byte, where a
    // plain literal would end.
    const struct {
        std::string output;
        const char* message;
    } cases[] = {
        {"", NO_SINGLE_URI},
        {"\r\n", NO_SINGLE_URI},
        {"file:///roms/a.3ds\nfile:///roms/b.3ds\n", NO_SINGLE_URI},
        {"file:///roms/a\r.3ds", NO_SINGLE_URI},
        {"file:///roms/a\0.3ds"s, NO_SINGLE_URI},
        {"file:///roms/a%2.3ds", NO_SINGLE_URI},
        {"file:///roms/a%zz.3ds", NO_SINGLE_URI},
        {"file:///roms/a%", NO_SINGLE_URI},
        {"https://example.org/a.3ds", NOT_LOCAL},
        {"/roms/a.3ds", NOT_LOCAL},
        {"file://server/share/a.3ds", NOT_LOCAL},
        {"file://player@localhost/a.3ds", NOT_LOCAL},
        {"file://localhost:80/a.3ds", NOT_LOCAL},
        {"file:///roms/a.3ds?raw=1", NOT_LOCAL},
        {"file:///roms/a.3ds?", NOT_LOCAL},
        {"file:///roms/a.3ds#top", NOT_LOCAL},
        {"file:roms/a.3ds", NOT_ABSOLUTE},
        {"file://localhost", NOT_ABSOLUTE},
        {"file:", NOT_ABSOLUTE},
        {"file:///roms/a%00.3ds", NOT_ABSOLUTE},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(refusal([&] { selected_path(entry.output); }), entry.message) << entry.output;
    }
}

// A stand-in for velmora-file-chooser: a shell script that records its
// arguments and process id in its directory ($here), then runs the body.
class FakeHelper {
public:
    // The script writes its arguments before its process number, so once the pid file exists the
    // arguments are recorded. The body runs last and decides output and status.
    explicit FakeHelper(const std::string& body) {
        testing::write_file(path(), "#!/bin/sh\nhere=$(dirname \"$0\")\nprintf '%s\\n' \"$@\" > \"$here/arguments\"\n"
                                    "echo $$ > \"$here/pid\"\n" +
                                        body + "\n");
        fs::permissions(path(), fs::perms::owner_all);
    }

    fs::path path() const { return directory_ / "velmora-file-chooser"; }
    fs::path pid_file() const { return directory_ / "pid"; }
    fs::path file(const std::string& name) const { return directory_ / name; }
    std::string arguments() const { return testing::read_file(directory_ / "arguments"); }

    std::optional<fs::path> choose(const std::atomic<bool>& closing, bool directory = false) const {
        return desktop::choose(path(), "Select a decrypted .3ds or .cci ROM", directory, "x11:1a2b", closing);
    }

private:
    testing::TemporaryDirectory directory_;
};

// Whether a process has ended (gone, or a zombie no one reaps).
bool process_ended_now(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    // The state letter follows the command name, which stands in parentheses and may contain some
    // itself, so the last ") " is searched. In "42 (sleep) Z 1" it is found at 9, and position 11
    // holds the Z.
    const std::size_t state = line.rfind(") ");
    return state != std::string::npos && line[state + 2] == 'Z';
}

// A killed process is gone, or a zombie, once the kernel has delivered the
// signal: that may take a moment after the kill call returns.
bool process_ended(const std::string& pid) {
    // Five seconds bound the wait, so a process that survives gives a failed check and not a
    // hanging test.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
    while (!process_ended_now(pid)) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Sets the closing flag once the helper is running and gives when it did.
std::thread close_when_started(const FakeHelper& helper, std::atomic<bool>& closing, Clock::time_point& closed_at) {
    // The thread works on references to the test's variables, so it must be joined before they go
    // out of scope.
    return std::thread([&helper, &closing, &closed_at] {
        while (!fs::exists(helper.pid_file())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The pid file appears before the body runs. This pause gives the body time to set its
        // signal handling.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The time is taken before the flag is set, so the measured span includes the whole
        // reaction. The tests read it after the join.
        closed_at = Clock::now();
        closing = true;
    });
}

TEST(PortalPicker, ChooseRunsTheHelperAndDecodesItsChoice) {
    const std::atomic<bool> open{false};
    // The shell's printf turns %% into % and \351 into the byte E9. The picker thus receives
    // "My%20ROMs" and decodes the space itself.
    const FakeHelper file_helper("printf 'file:///home/player/My%%20ROMs/caf\\351.3ds\\n'");
    EXPECT_EQ(file_helper.choose(open), fs::path("/home/player/My ROMs/caf\xE9.3ds"));
    EXPECT_EQ(file_helper.arguments(), "--title\nSelect a decrypted .3ds or .cci ROM\n--parent\nx11:1a2b\n");

    const FakeHelper folder_helper("echo file:///data/extracted");
    EXPECT_EQ(folder_helper.choose(open, true), fs::path("/data/extracted"));
    EXPECT_EQ(folder_helper.arguments(),
              "--title\nSelect a decrypted .3ds or .cci ROM\n--parent\nx11:1a2b\n--directory\n");

    // Status 2 is the user's cancel and gives no path, while a bad URI with status 0 is refused
    // just as in selected_path.
    EXPECT_EQ(FakeHelper("exit 2").choose(open), std::nullopt);
    EXPECT_EQ(refusal([&] { FakeHelper("echo file://nas/roms/a.3ds").choose(open); }), NOT_LOCAL);
}

TEST(PortalPicker, ChooseReportsAFailedHelper) {
    const std::atomic<bool> open{false};
    // A failed helper's standard error becomes the message, with outer white space trimmed and the
    // invalid byte 377 (octal) replaced by U+FFFD. If nothing readable is left, or a signal ended
    // the helper, a general text takes its place. The URI printed in the first row is ignored
    // because the status is 1.
    const struct {
        std::string body;
        std::string message;
    } cases[] = {
        {"echo file:///ignored; printf '  No portal on the session bus \\n\\n' >&2; exit 1",
         "No portal on the session bus"},
        {"printf 'bad \\377 byte\\n' >&2; exit 3", "bad \xEF\xBF\xBD byte"},
        {"echo ' ' >&2; exit 1", "The desktop file portal closed or timed out"},
        {"kill -9 $$", "The desktop file portal closed or timed out"},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(testing::message_of<VornakError>([&] { FakeHelper(entry.body).choose(open); }), entry.message)
            << entry.body;
    }
}

TEST(PortalPicker, ChooseCapsTheHelpersOutput) {
    const std::atomic<bool> open{false};
    // 64 KiB of output is the most a helper may say; the URI then fills it.
    const std::string fill_uri = "printf 'file:///'; head -c 65527 /dev/zero | tr '\\0' a; echo";
    EXPECT_EQ(FakeHelper(fill_uri).choose(open), fs::path("/" + std::string(65527, 'a')));
    // In the second row the closing URI line has 8 + 65528 + 1 = 65537 bytes, one over the limit,
    // and would look like a whole answer if just the end of the output were kept.
    const struct {
        std::string body;
    } cases[] = {
        // Megabytes of chatter do not block the helper on a full pipe.
        {"yes junk | head -c 8000000; echo file:///roms/a.3ds"},
        // What is kept of an overlong output must not pass for a whole answer.
        {"head -c 100000 /dev/zero | tr '\\0' x; echo; printf 'file:///'; head -c 65528 /dev/zero | tr '\\0' a; "
         "echo"},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(refusal([&] { FakeHelper(entry.body).choose(open); }), NO_SINGLE_URI) << entry.body;
    }
}

// The helper sleeps in short steps because a shell runs its trap after the current command has
// finished. It then ends with 0 and no output, which would normally be refused, so the empty
// result shows that closing takes precedence.
TEST(PortalPicker, ClosingTerminatesTheOpenHelper) {
    const FakeHelper helper("trap 'echo terminated > \"$here/terminated\"; exit 0' TERM\n"
                            "while :; do sleep 0.05; done");
    std::atomic<bool> closing{false};
    Clock::time_point closed_at;
    std::thread closer = close_when_started(helper, closing, closed_at);
    const std::optional<fs::path> chosen = helper.choose(closing);
    // Taken before the join, so that waiting for the other thread does not add to the measured
    // time.
    const Clock::time_point returned = Clock::now();
    closer.join();
    const Clock::duration took = returned - closed_at;
    EXPECT_EQ(chosen, std::nullopt);
    EXPECT_EQ(testing::read_file(helper.file("terminated")), "terminated\n");
    EXPECT_LT(took, std::chrono::seconds(5));
}

// An ignored signal stays ignored in child processes, so the sleep started in the background is as
// deaf to SIGTERM as the shell. Its process number is saved to check that it ends too.
TEST(PortalPicker, ClosingKillsAHelperThatIgnoresTermination) {
    // The helper and the chooser it left running both ignore SIGTERM.
    const FakeHelper helper("trap '' TERM\nsleep 300 &\necho $! > \"$here/chooser\"\nwait");
    std::atomic<bool> closing{false};
    Clock::time_point closed_at;
    std::thread closer = close_when_started(helper, closing, closed_at);
    const std::optional<fs::path> chosen = helper.choose(closing);
    const Clock::time_point returned = Clock::now();
    closer.join();
    const Clock::duration took = returned - closed_at;
    EXPECT_EQ(chosen, std::nullopt);
    // The lower bound shows that the helper gets about twelve seconds to end by itself before it
    // is killed; the upper one leaves two seconds for the rest.
    EXPECT_GE(took, std::chrono::seconds(12));
    EXPECT_LT(took, std::chrono::seconds(14));
    const std::string chooser = testing::read_file(helper.file("chooser"));
    // The number is cut at its line break to fit into the /proc path. Killing the shell alone
    // would leave the sleep running for five minutes, so this check requires the kill to reach
    // both.
    EXPECT_TRUE(process_ended(chooser.substr(0, chooser.find('\n')))) << chooser;
}

}  // namespace
}  // namespace vornak::desktop
