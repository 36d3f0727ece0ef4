// The window of the staged executable on a real X server: the self-test
// with and without an installation through the window, play mode and the
// guided window opening, and a desktop without a display.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "foundation/files.h"
#include "foundation/json.h"
#include "foundation/process.h"
#include "support/package_copy.h"
#include "support/temporary_directory.h"
#include "support/xvfb_display.h"

namespace vornak {
namespace {

namespace fs = std::filesystem;
using testing::PackageCopy;
using testing::ProcessResult;

// Runs the packaged executable against an X display started for each fixture test and judges it
// from outside. The probe runs go through smoke(), which names a JSON report that report() then
// reads back, while the play-mode tests look at exit statuses, data files or the windows on the
// display. The package copy carries state between runs within a test: an installation leaves
// data/active-title.json, and without an active title play mode opens the window. The last test
// stands apart from the fixture and removes the display settings altogether.
const fs::path SCREENSHOTS = VORNAK_GUI_SMOKE_DIR;
// Spliced unescaped into a JSON literal below, so it must not contain quotes or backslashes.
constexpr const char* READY = "The title is ready. You can launch Velmora now.";

class WindowOnX : public ::testing::Test {
protected:
    testing::ProcessOptions on_display() const {
        testing::ProcessOptions options;
        options.environment = display.client_environment();
        return options;
    }

    // Takes the arguments by value, so putting the probe's own options in front leaves the
    // caller's list alone.
    ProcessResult smoke(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), {"--gui-smoke", "--output", report_path().string()});
        return package.run(arguments, on_display());
    }

    fs::path report_path() const { return scratch / "report" / "gui-smoke.json"; }
    json report() const { return load_json_object(report_path()); }

    // Whether a top-level window of that name appears within the time.
    bool window_appears(const std::string& name, std::chrono::seconds limit) const {
        // A steady clock keeps a change of system time from stretching or cutting the wait. The
        // deadline is checked between looks, so a slow look can overrun it, and a limit of zero
        // returns false without looking once.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // xwininfo exits with a failure status while no window has that name.
            if (testing::run_process("/usr/bin/xwininfo", {"-display", display.name(), "-name", name}).exit_status ==
                0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    // Keeps the report's order, so comparing the result also checks the order of the widgets.
    static std::vector<std::string> classes(const json& widgets) {
        std::vector<std::string> found;
        for (const json& widget : widgets) {
            found.push_back(widget["class"]);
        }
        return found;
    }

    // Checks the eight-byte PNG signature only, not the image data. A shorter file yields a
    // shorter string and compares unequal.
    static bool is_png(const fs::path& path) {
        return fs::is_regular_file(path) && testing::read_file(path).substr(0, 8) == "\x89PNG\r\n\x1a\n";
    }

    // Declared first and so destroyed last: the display outlives the package copy and the scratch
    // directory.
    testing::XvfbDisplay display;
    PackageCopy package{VORNAK_PACKAGE_DIR};
    testing::TemporaryDirectory scratch;
};

TEST_F(WindowOnX, SmokeProbePassesWithEveryWidgetInside) {
    const fs::path shot = SCREENSHOTS / "start" / "vornak-window.png";
    // The screenshot directory is outside the temporary one, so a picture from an earlier run
    // could satisfy the check below. Removing a file that is not there is no error.
    fs::remove(shot);
    const ProcessResult result = smoke({"--screenshot", shot.string()});
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    const json found = report();
    EXPECT_EQ(found["status"], "passed");
    EXPECT_EQ(found["frozen"], true);
    EXPECT_EQ(found["platform"], "linux");
    EXPECT_EQ(found["window_state"], "normal");
    EXPECT_EQ(found["runtime"], (package.root() / "Velmora").string());
    EXPECT_EQ(found["clipped_widgets"], json::array());
    EXPECT_EQ(found["unmapped_widgets"], json::array());
    EXPECT_EQ(found["prepare_button_tracks_input"], true);
    EXPECT_GE(found["size"][0].get<int>(), 760);
    EXPECT_GE(found["size"][1].get<int>(), 390);
    // Heading, introduction, ROM label, entry, Browse, data folder, extracted
    // data, language label and box, status, progress, the two actions.
    EXPECT_EQ(classes(found["widgets"]),
              (std::vector<std::string>{"QLabel", "QLabel", "QLabel", "QLineEdit",
                                        "QPushButton", "QLabel", "QPushButton", "QLabel",
                                        "QComboBox", "QLabel", "QProgressBar",
                                        "QPushButton", "QPushButton"}));
    // Without --rom these keys must be missing altogether, not merely false or empty.
    for (const char* absent : {"installation_ready", "notifications", "install_wall_seconds", "error"}) {
        EXPECT_FALSE(found.contains(absent)) << absent;
    }
    EXPECT_TRUE(is_png(shot));
}

TEST_F(WindowOnX, SmokeProbeInstallsTheDemoCartridgeThroughTheWorkerAndPlayThenLaunchesIt) {
    const fs::path shot = SCREENSHOTS / "installed" / "vornak-window-installed.png";
    fs::remove(shot);
    const ProcessResult result =
        smoke({"--rom", (package.root() / "demo" / "velmora-demo.3ds").string(), "--screenshot", shot.string()});
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err << testing::read_file(report_path());
    const json found = report();
    EXPECT_EQ(found["status"], "passed");
    EXPECT_EQ(found["installation_ready"], true);
    // Equality with a one-element array also rules out any further notification.
    EXPECT_EQ(found["notifications"], json::parse(std::string(R"([{"kind": "info", "message": ")") + READY + "\"}]"));
    EXPECT_GT(found["install_wall_seconds"].get<double>(), 1.0);
    EXPECT_EQ(found["clipped_widgets"], json::array());
    EXPECT_EQ(found["unmapped_widgets"], json::array());
    EXPECT_TRUE(is_png(shot));
    EXPECT_EQ(load_json_object(package.root() / "data" / "active-title.json")["format"], "velmora_active_title_v1");

    // Play mode needs no display once a title is installed: it runs it.
    testing::ProcessOptions headless;
    // The environment needs a value before DISPLAY can be erased from it.
    headless.environment = process_environment();
    headless.environment->erase("DISPLAY");
    const ProcessResult play = package.run({"--play"}, headless);
    EXPECT_EQ(play.exit_status, 0) << play.out << play.err;
    const json state = load_json_object(package.root() / "data" / "runtime-state.json");
    EXPECT_EQ(state["status"], "exited");
    EXPECT_EQ(state["exit_kind"], "requested");
}

TEST_F(WindowOnX, AnInstallationPastTheTimeOutFailsTheProbeAndClosingEndsTheWorker) {
    const auto started = std::chrono::steady_clock::now();
    // Half a second is well short of the installation, which the test above expects to take more
    // than one second.
    const ProcessResult result =
        smoke({"--rom", (package.root() / "demo" / "velmora-demo.3ds").string(), "--timeout", "0.5"});
    EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
    // Bounds the whole run, so a probe that hangs on after its time-out fails.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    const json found = report();
    EXPECT_EQ(found["status"], "failed");
    EXPECT_EQ(found["installation_ready"], false);
    EXPECT_EQ(found["notifications"], json::parse(R"([{"kind": "error", "message": "GUI installation timed out"}])"));
    // The worker must have ended before it activated the title.
    EXPECT_FALSE(fs::exists(package.root() / "data" / "active-title.json"));
}

TEST_F(WindowOnX, WithoutAnActiveTitlePlayModeAndNoArgumentsOpenTheWindow) {
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--play"}, std::vector<std::string>{}}) {
        std::vector<std::string> command = {package.executable().string()};
        command.insert(command.end(), arguments.begin(), arguments.end());
        ProcessOptions options;
        options.environment = display.client_environment();
        // What the window reports goes to a file, shown when it fails to appear.
        const fs::path log = package.root() / ("window-" + std::to_string(command.size()) + ".log");
        options.output = StreamTarget::null();
        options.error = StreamTarget::to_file(log);
        // Started without waiting, because a window that opens as it should does not exit by
        // itself.
        Process window = start_process(command, options);
        const bool appeared = window_appears("Velmora Vornak", std::chrono::seconds(30));
        // Polled before the kill below, which would otherwise make every run look ended. A window
        // that appeared and then died is caught here.
        const std::optional<std::int64_t> ended = window.poll();
        EXPECT_TRUE(appeared) << command.size() << " arguments; the window's output: " << testing::read_file(log);
        EXPECT_FALSE(ended.has_value()) << "ended with " << ended.value_or(0);
        // Both cases search for the same window name, so this one must be gone before the next
        // starts. The checks above are non-fatal so that this cleanup is reached.
        window.kill();
        window.wait();
    }
}

TEST(WindowWithoutDisplay, PlayModeRefusesOtherArgumentsAndTheWindowNeedsADisplay) {
    const PackageCopy package(VORNAK_PACKAGE_DIR);
    testing::ProcessOptions options;
    options.environment = process_environment();
    // Any one of these variables could still lead Qt to a usable platform, so all three go.
    options.environment->erase("DISPLAY");
    options.environment->erase("WAYLAND_DISPLAY");
    options.environment->erase("QT_QPA_PLATFORM");

    const ProcessResult usage = package.run({"--play", "--window"}, options);
    // A usage error has its own status, 2, apart from the 1 of a window that cannot open.
    EXPECT_EQ(usage.exit_status, 2);
    EXPECT_EQ(usage.err, "Usage: velmora [--vornak]\n");

    const ProcessResult window = package.run({}, options);
    EXPECT_EQ(window.exit_status, 1);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the reason after it open.
    EXPECT_EQ(window.out.rfind("Velmora Vornak GUI is unavailable: ", 0), 0u) << window.out << window.err;
}

}  // namespace
}  // namespace vornak
