// velmora-file-chooser against a fake desktop file portal on a private
// session bus, alone and driven by the portal picker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "desktop/portal_picker.h"
#include "foundation/host.h"
#include "foundation/process.h"
#include "support/temporary_directory.h"

namespace vornak::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* ROM_TITLE = "Select a decrypted .3ds or .cci ROM";
// A malformed command line must produce exactly this text on standard error, final line break
// included, because the comparison is of the whole stream.
constexpr const char* USAGE = "Usage: velmora-file-chooser --title TEXT --parent HANDLE [--directory]\n";

// The first line a child prints on its piped standard output.
std::string first_line(Process& child) {
    // Output arrives in pieces that need not match lines, so pieces are gathered until one brings
    // a line break. Whatever follows the break in that last piece is dropped: "ready\nmore" gives
    // "ready".
    std::string text;
    while (text.find('\n') == std::string::npos) {
        std::optional<std::string> piece = child.read_output();
        // A missing piece marks the end of the output. Without this exit the loop would wait for a
        // line break that can no longer come.
        if (!piece) {
            throw std::runtime_error("the child ended before its first line: " + text);
        }
        text += *piece;
    }
    return text.substr(0, text.find('\n'));
}

// A dbus-daemon of its own, with no services to activate, and the fake
// portals served on it.
class PrivateSessionBus {
public:
    // The daemon picks its own socket name under unix:dir, so the address has to be read back from
    // it. That read also makes the constructor wait until the daemon has an address to give,
    // before a client can be pointed at it.
    PrivateSessionBus() {
        const fs::path config = directory_ / "session.conf";
        testing::write_file(config, "<busconfig>\n  <type>session</type>\n  <listen>unix:dir=" +
                                        directory_.path().string() +
                                        "</listen>\n  <auth>EXTERNAL</auth>\n"
                                        "  <policy context=\"default\">\n    <allow send_destination=\"*\"/>\n"
                                        "    <allow receive_sender=\"*\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");
        ProcessOptions options;
        options.output = StreamTarget::pipe();
        options.error = StreamTarget::null();
        // With --nofork the daemon stays the very process held in daemon_, and --print-address=1
        // writes the address to descriptor 1, the pipe read below.
        daemon_ = start_process({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"},
                                options);
        address_ = first_line(daemon_);
    }

    const std::string& address() const { return address_; }
    fs::path record() const { return directory_ / "record"; }

    // Gives children a copy of this process's environment with just the bus address replaced, so
    // the test process itself stays on whatever bus it had.
    Environment environment() const {
        Environment environment = process_environment();
        environment["DBUS_SESSION_BUS_ADDRESS"] = address_;
        return environment;
    }

    // Starts a fake portal with these arguments and waits until it serves.
    void serve_portal(std::vector<std::string> arguments) {
        // The program and its record file go in front of the caller's arguments. The portal writes
        // the request it received to that file, which the tests read through record().
        arguments.insert(arguments.begin(), {FAKE_FILE_PORTAL, "--record", record().string()});
        ProcessOptions options;
        options.environment = environment();
        options.output = StreamTarget::pipe();
        portal_ = start_process(arguments, options);
        // Waiting for "ready" keeps a chooser from calling before the portal is on the bus.
        // ASSERT_EQ leaves this function alone on failure, which is why it must return void; the
        // calling test goes on.
        ASSERT_EQ(first_line(portal_), "ready");
    }

private:
    // Declared first and so destroyed last: the socket and the record file keep their directory
    // until both process objects are gone.
    testing::TemporaryDirectory directory_;
    Process daemon_;
    std::string address_;
    Process portal_;
};

struct ChooserRun {
    std::int64_t status = -1;
    std::string out;
    std::string err;
};

// Runs the companion to its end with both streams piped. The result of poll() is dereferenced
// unchecked, which relies on the child having ended once communicate returns.
ChooserRun run_chooser(const std::vector<std::string>& arguments, const Environment& environment) {
    std::vector<std::string> command = {FILE_CHOOSER};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ProcessOptions options;
    options.environment = environment;
    options.output = StreamTarget::pipe();
    options.error = StreamTarget::pipe();
    Process chooser = start_process(command, options);
    const ProcessOutput output = chooser.communicate(30s);
    return {*chooser.poll(), output.out, output.err};
}

TEST(FileChooserCompanion, AnswersWithThePortalsResponse) {
    const std::vector<std::string> file = {"--title", ROM_TITLE, "--parent", "x11:1a2b"};
    const std::vector<std::string> folder = {"--directory", "--title", "Select extracted title data", "--parent",
                                             "x11:1a2b"};
    // The expected record of a file request. The token's value differs from run to run, so the
    // record holds a fixed remark in its place; the other options appear by name with their
    // values.
    const std::string file_record = std::string("parent_window \"x11:1a2b\"\ntitle \"") + ROM_TITLE +
                                    "\"\noption handle_token (a valid token)\noption modal true\n"
                                    "option multiple false\n";
    // One row is one conversation: how the portal behaves, how the chooser is called, and the
    // status, streams and recorded request that must follow. Status 0 comes with the URI, still
    // percent-encoded and ended by a line break; 2 means the user cancelled; 1 covers the other
    // endings and puts the reason on standard error.
    const struct {
        std::vector<std::string> portal;
        std::vector<std::string> arguments;
        std::int64_t status;
        std::string out;
        std::string err;
        std::string record;
    } cases[] = {
        {{"--answer", "chosen", "--uri", "file:///home/player/My%20ROMs/a.3ds"}, file, 0,
         "file:///home/player/My%20ROMs/a.3ds\n", "", file_record},
        {{"--answer", "chosen", "--uri", "file:///data/extracted"}, folder, 0, "file:///data/extracted\n", "",
         "parent_window \"x11:1a2b\"\ntitle \"Select extracted title data\"\noption directory true\n"
         "option handle_token (a valid token)\noption modal true\noption multiple false\n"},
        // A portal from before the handle token opens its request elsewhere.
        {{"--legacy-handle", "--answer", "chosen", "--uri", "file:///roms/b.cci"}, file, 0, "file:///roms/b.cci\n",
         "", file_record},
        {{"--answer", "cancelled"}, file, 2, "", "", file_record},
        {{"--answer", "ended"}, file, 1, "", "The desktop file portal ended the choice without a selection\n",
         file_record},
        {{"--answer", "chosen", "--uri", "file:///a.3ds", "--uri", "file:///b.3ds"}, file, 1, "",
         "The desktop file portal returned 2 selections instead of one\n", file_record},
        {{"--answer", "chosen"}, file, 1, "", "The desktop file portal returned 0 selections instead of one\n",
         file_record},
        {{"--answer", "vanish"}, file, 1, "", "The desktop file portal left the session bus before answering\n",
         file_record},
    };
    // A fresh bus for each row starts with an empty directory, so a record left by an earlier row
    // cannot satisfy a later one.
    for (const auto& entry : cases) {
        PrivateSessionBus bus;
        bus.serve_portal(entry.portal);
        const ChooserRun run = run_chooser(entry.arguments, bus.environment());
        // The second portal argument labels a failure, so a row needs at least two. It is the
        // answer kind, such as "cancelled", except in the legacy row, where it is "--answer".
        EXPECT_EQ(run.status, entry.status) << entry.portal[1] << run.err;
        EXPECT_EQ(run.out, entry.out) << entry.portal[1];
        EXPECT_EQ(run.err, entry.err) << entry.portal[1];
        EXPECT_EQ(testing::read_file(bus.record()), entry.record) << entry.portal[1];
    }
}

TEST(FileChooserCompanion, FailsWithoutAPortalOrABus) {
    // The parent handle is present but empty. The run gets as far as the portal, so an empty value
    // counts as given and does not lead to the usage text.
    const std::vector<std::string> arguments = {"--title", ROM_TITLE, "--parent", ""};
    PrivateSessionBus bus;
    const ChooserRun no_portal = run_chooser(arguments, bus.environment());
    EXPECT_EQ(no_portal.status, 1);
    EXPECT_EQ(no_portal.out, "");
    // Comparing a prefix leaves the detail after the colon free, and rfind with position 0 looks
    // at the start of the text alone.
    EXPECT_EQ(no_portal.err.rfind("Cannot reach the desktop file portal: ", 0), 0u) << no_portal.err;

    Environment nowhere = process_environment();
    // The record's directory exists but nothing creates "no-bus" in it, so the connection fails at
    // once and cannot reach a real session bus.
    nowhere["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (bus.record().parent_path() / "no-bus").string();
    const ChooserRun no_bus = run_chooser(arguments, nowhere);
    EXPECT_EQ(no_bus.status, 1);
    EXPECT_EQ(no_bus.err.rfind("Cannot reach the session bus: ", 0), 0u) << no_bus.err;
}

TEST(FileChooserCompanion, AMalformedCommandLineIsAFailureNotACancel) {
    // The rows cover missing options, an option without its value, an unknown option, repeated
    // ones and a stray word. They must end with 1, because 2 would be read as the user's cancel.
    const std::vector<std::string> cases[] = {
        {},
        {"--title", ROM_TITLE},
        {"--parent", "x11:1a2b"},
        {"--title", ROM_TITLE, "--parent"},
        {"--title", ROM_TITLE, "--parent", "x11:1a2b", "--multiple"},
        {"--title", "a", "--title", "b", "--parent", "x11:1a2b"},
        {"--title", ROM_TITLE, "--parent", "x11:1a2b", "--directory", "--directory"},
        {"--title", ROM_TITLE, "--parent", "x11:1a2b", "extra"},
    };
    for (const auto& arguments : cases) {
        const ChooserRun run = run_chooser(arguments, process_environment());
        EXPECT_EQ(run.status, 1) << arguments.size();
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, USAGE);
    }
}

// The picker finds the portal through the session bus of its own environment.
class SessionBusOfThisProcess {
public:
    explicit SessionBusOfThisProcess(const std::string& address) {
        // The old value is copied into a string before setenv, since the pointer from getenv may
        // no longer hold once the variable changes.
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
            old_ = old;
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    // Puts back the old address, or removes the variable if there was none; an empty value would
    // not be the same as an unset one.
    ~SessionBusOfThisProcess() {
        if (old_) {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", old_->c_str(), 1);
        } else {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    }

private:
    std::optional<std::string> old_;
};

// Two guards nest here. They are destroyed in reverse order, so the inner one first restores the
// address of the first bus and the outer one then restores the original.
TEST(FileChooserCompanion, ThePickerChoosesThroughIt) {
    const std::atomic<bool> open{false};
    PrivateSessionBus bus;
    const SessionBusOfThisProcess session(bus.address());
    bus.serve_portal({"--answer", "chosen", "--uri", "file:///home/player/My%20ROMs/caf%C3%A9%FF.3ds"});
    // The picker decodes what the companion passes on: %20 becomes a space, %C3%A9 the two bytes
    // of an accented letter, and %FF a single byte that is not valid UTF-8 but may stand in a
    // Linux file name.
    EXPECT_EQ(choose(FILE_CHOOSER, ROM_TITLE, false, "x11:1a2b", open),
              fs::path("/home/player/My ROMs/caf\xC3\xA9\xFF.3ds"));

    // A chooser left open ends with the window.
    PrivateSessionBus quiet_bus;
    const SessionBusOfThisProcess quiet_session(quiet_bus.address());
    // This portal takes the request and gives no answer, so the call below can end only through
    // the closing flag.
    quiet_bus.serve_portal({"--answer", "silent"});
    std::atomic<bool> closing{false};
    // The record file shows that the request has reached the portal. Closing earlier could end the
    // chooser before it had asked, and the record check at the end would fail.
    std::thread closer([&] {
        while (!fs::exists(quiet_bus.record())) {
            std::this_thread::sleep_for(10ms);
        }
        closing = true;
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(choose(FILE_CHOOSER, ROM_TITLE, true, "x11:1a2b", closing), std::nullopt);
    // The clock started before the chooser did, so the limit covers start-up, the request and the
    // shutdown together.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    closer.join();
    EXPECT_EQ(testing::read_file(quiet_bus.record()),
              std::string("parent_window \"x11:1a2b\"\ntitle \"") + ROM_TITLE +
                  "\"\noption directory true\noption handle_token (a valid token)\noption modal true\n"
                  "option multiple false\n");
}

}  // namespace
}  // namespace vornak::desktop
