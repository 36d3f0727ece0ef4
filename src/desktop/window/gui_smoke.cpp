/*
 * Drives the real main window with timers on the Qt event loop and turns what it finds into a JSON
 * report. Without a ROM the window is checked after one second; with one, the probe first fills
 * the entry, clicks the install button and polls until the installation has ended or timed out.
 * Both routes meet in one check, which inspects the window and then closes it to end the event
 * loop. With a ROM the message boxes are recorded instead of shown, and those records tell the
 * poll that the installation is over.
 */
#include "desktop/window/gui_smoke.h"

#include <chrono>
#include <fstream>
#include <optional>

#include <CLI/CLI.hpp>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include "desktop/guided_install.h"
#include "desktop/window/vornak_window.h"
#include "desktop/window/window_application.h"
#include "foundation/errors.h"
#include "foundation/host.h"
#include "foundation/layout.h"
#include "foundation/paths.h"

namespace vornak::desktop {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Includes the first showing in run, so a window that stays minimised is brought forward twice
// more and then inspected as it is.
constexpr int MAX_PRESENTATIONS = 3;

// The message boxes, recorded instead of shown; questions are answered yes.
class RecordingDialogs : public Dialogs {
public:
    void show_error(QWidget*, const QString&, const QString& text) override { record("error", text); }
    void show_info(QWidget*, const QString&, const QString& text) override { record("info", text); }
    // Yes also lets a close go through while an installation that timed out is still running.
    bool ask_yes_no(QWidget*, const QString&, const QString&) override { return true; }
    std::optional<fs::path> choose_file(QWidget*, const QString&, const QString&) override { return std::nullopt; }
    std::optional<fs::path> choose_folder(QWidget*, const QString&) override { return std::nullopt; }

    void record(const char* kind, const QString& text) {
        ordered_json notification = ordered_json::object();
        notification["kind"] = kind;
        notification["message"] = text.toStdString();
        notifications.push_back(std::move(notification));
    }

    std::size_t count(const char* kind) const {
        std::size_t found = 0;
        for (const ordered_json& notification : notifications) {
            found += notification["kind"] == kind ? 1 : 0;
        }
        return found;
    }

    ordered_json notifications = ordered_json::array();
};

struct SmokeOptions {
    fs::path output;
    std::optional<fs::path> rom;
    double timeout = 180.0;
    std::optional<fs::path> screenshot;
};

// Runs the window, the check and, with a ROM, the installation drive.
class SmokeProbe {
public:
    // The report starts as failed and turns to passed in inspect alone, so a run cut short cannot
    // count as a success. recorder is null without a ROM, and the code that reads it runs with a
    // ROM only.
    SmokeProbe(const SmokeOptions& options, Dialogs& dialogs, RecordingDialogs* recorder)
        : options_(options), recorder_(recorder), window_(&root_, dialogs, running_window_context()) {
        report_["status"] = "failed";
        report_["frozen"] = packaged_build();
#ifdef _WIN32
        report_["platform"] = "win32";
#else
        report_["platform"] = "linux";
#endif
    }

    // Blocks in the event loop until the window has closed. The one-second delay before the first
    // step counts towards the timeout, because the clock starts before it.
    ordered_json run() {
        present_window(&root_);
        presentations_ = 1;
        start_ = Clock::now();
        QTimer::singleShot(1000, &root_, [this] {
            if (options_.rom) {
                drive();
            } else {
                check();
            }
        });
        QApplication::exec();
        return report_;
    }

private:
    static bool packaged_build() {
        std::error_code error;
        // The error_code overload makes a failed lookup of the directory false instead of an
        // exception.
        return fs::is_directory(executable_path().parent_path() / "distribution", error);
    }

    double elapsed() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

    void drive() {
        // Setting the text enables the install button through the window's own change signal; a
        // click on a disabled button would do nothing, and the poll would run until the timeout.
        window_.image_entry()->setText(path_to_qt(resolve_path(expand_user(*options_.rom))));
        window_.prepare_button()->click();
        QTimer::singleShot(100, &root_, [this] { follow_installation(); });
    }

    // Looks again after 100 ms until a message is recorded and the window is no longer busy. The
    // window clears its busy state before it reports success or failure, so the two together mark
    // the end. A timeout adds an error record, which keeps the report from passing.
    void follow_installation() {
        if (elapsed() >= options_.timeout) {
            recorder_->record("error", "GUI installation timed out");
            check();
            return;
        }
        if (!recorder_->notifications.empty() && !window_.busy()) {
            present_window(&root_);
            QTimer::singleShot(500, &root_, [this] { check(); });
            return;
        }
        QTimer::singleShot(100, &root_, [this] { follow_installation(); });
    }

    // Retries while the window is minimised, because its widgets would be recorded as unmapped. An
    // exception from the inspection goes into the report, and the window is closed either way so
    // that run can return.
    void check() {
        if (root_.isMinimized() && presentations_ < MAX_PRESENTATIONS) {
            present_window(&root_);
            ++presentations_;
            QTimer::singleShot(500, &root_, [this] { check(); });
            return;
        }
        try {
            inspect();
        } catch (const std::exception& failure) {
            report_["status"] = "failed";
            report_["error"] = failure_message(failure);
        }
        root_.close();
    }

    void inspect() {
        // Sizes the window and delivers pending layout events first, so that the bounds below
        // belong to the settled layout.
        window_.fit_to_content();
        QApplication::sendPostedEvents();
        report_["size"] = {root_.width(), root_.height()};
        report_["window_state"] = window_state(&root_);
        report_["runtime"] = path_text(runtime_path());
        const ordered_json widgets = widget_records(&root_);
        ordered_json unmapped = ordered_json::array();
        for (const ordered_json& widget : widgets) {
            if (!widget["mapped"].get<bool>()) {
                unmapped.push_back(widget);
            }
        }
        const ordered_json outside = clipped(widgets, root_.width(), root_.height());
        report_["widgets"] = widgets;
        report_["clipped_widgets"] = outside;
        report_["unmapped_widgets"] = unmapped;
        if (options_.screenshot) {
            save_screenshot(*options_.screenshot);
        }

        // Changes the entry after the screenshot, so the picture keeps the state that was
        // measured. No such file is needed, as the button looks at the text alone. While an
        // installation still runs the button stays disabled, so a timeout fails this test too.
        window_.image_entry()->setText("probe.cci");
        const bool enabled_with_path = window_.prepare_button()->isEnabled();
        window_.image_entry()->setText("");
        const bool disabled_without = !window_.prepare_button()->isEnabled();
        const bool tracks = enabled_with_path && disabled_without;
        report_["prepare_button_tracks_input"] = tracks;
        bool passed = !widgets.empty() && outside.empty() && unmapped.empty() && tracks;

        if (options_.rom) {
            const bool ready = window_.active_title().has_value() && !window_.busy() &&
                               recorder_->count("info") >= 1 && recorder_->count("error") == 0 &&
                               window_.launch_button()->isEnabled();
            report_["installation_ready"] = ready;
            report_["notifications"] = recorder_->notifications;
            report_["install_wall_seconds"] = elapsed();
            passed = passed && ready;
        }
        report_["status"] = passed ? "passed" : "failed";
    }

    // What the screen shows of the window, or the window drawn on its own
    // when the screen gives nothing.
    void save_screenshot(const fs::path& path) {
        QPixmap shot;
        if (QScreen* screen = root_.screen()) {
            shot = screen->grabWindow(root_.winId());
        }
        if (shot.isNull()) {
            shot = root_.grab();
        }
        fs::create_directories(resolve_path(path).parent_path());
        if (!shot.save(path_to_qt(path), "PNG")) {
            throw VornakError("Cannot write the window screenshot: " + path_text(path));
        }
    }

    const SmokeOptions& options_;
    RecordingDialogs* recorder_;
    QWidget root_;
    VornakWindow window_;
    ordered_json report_ = ordered_json::object();
    Clock::time_point start_;
    int presentations_ = 0;
};

// Creates the parent folder and replaces an older report. Invalid UTF-8 becomes replacement
// characters, since the JSON library throws on it by default.
void write_report(const fs::path& path, const ordered_json& report) {
    const fs::path resolved = resolve_path(path);
    fs::create_directories(resolved.parent_path());
    std::ofstream file(resolved, std::ios::binary | std::ios::trunc);
    file << report.dump(2, ' ', false, ordered_json::error_handler_t::replace) << "\n";
    // Closing flushes the buffer, so that a full disk shows in the test below and is not lost in
    // the destructor.
    file.close();
    if (!file) {
        throw std::system_error(errno, std::generic_category(), "Cannot write the report " + path_text(resolved));
    }
}

}  // namespace

ordered_json widget_records(QWidget* root) {
    ordered_json records = ordered_json::array();
    const QWindow* handle = root->windowHandle();
    // A root without a native window, not exposed or minimised makes all records unmapped,
    // whatever the widgets say of themselves.
    const bool exposed = handle != nullptr && handle->isExposed() && !root->isMinimized();
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        if (qobject_cast<QPushButton*>(widget) == nullptr && qobject_cast<QLineEdit*>(widget) == nullptr &&
            qobject_cast<QLabel*>(widget) == nullptr && qobject_cast<QProgressBar*>(widget) == nullptr &&
            qobject_cast<QComboBox*>(widget) == nullptr) {
            continue;
        }
        const QPoint origin = widget->mapTo(root, QPoint(0, 0));
        ordered_json record = ordered_json::object();
        record["class"] = widget->metaObject()->className();
        record["bounds"] = {origin.x(), origin.y(), widget->width(), widget->height()};
        record["mapped"] = exposed && widget->isVisible();
        records.push_back(std::move(record));
    }
    return records;
}

// Touching the edge is allowed: in a window 800 wide, x 700 with width 100 ends at 800 and fits,
// while width 101 ends at 801 and is listed. bounds must hold x, y, width, height in that order.
ordered_json clipped(const ordered_json& records, int width, int height) {
    ordered_json outside = ordered_json::array();
    for (const ordered_json& record : records) {
        const auto& bounds = record["bounds"];
        const int x = bounds[0], y = bounds[1], w = bounds[2], h = bounds[3];
        if (x < 0 || y < 0 || x + w > width || y + h > height) {
            outside.push_back(record);
        }
    }
    return outside;
}

// States can be combined, so the order of the tests decides: a maximised window that is minimised
// gives iconic. A hidden window gives withdrawn whatever state it remembers.
std::string window_state(const QWidget* root) {
    if (!root->isVisible()) {
        return "withdrawn";
    }
    const Qt::WindowStates state = root->windowState();
    if (state & Qt::WindowMinimized) {
        return "iconic";
    }
    if (state & Qt::WindowFullScreen) {
        return "fullscreen";
    }
    if (state & Qt::WindowMaximized) {
        return "zoomed";
    }
    return "normal";
}

int run_gui_smoke(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    SmokeOptions options;
    std::string output, rom, screenshot;
    CLI::App parser("Open the real window, check it and write a JSON report.", "VelmoraVornak --gui-smoke");
    parser.add_option("--output", output, "the report file")->required();
    parser.add_option("--rom", rom, "a decrypted cartridge image or extracted-data folder to install");
    parser.add_option("--timeout", options.timeout, "seconds the installation may take")->capture_default_str();
    parser.add_option("--screenshot", screenshot, "a PNG of the window as it was checked");
    try {
        // CLI11 takes a vector in reverse order, because it consumes the arguments from the back.
        std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
        parser.parse(reversed);
    } catch (const CLI::ParseError& failure) {
        // Help ends with 0; any malformed line with 2, as on the subcommand line.
        return parser.exit(failure, out, err) == 0 ? 0 : 2;
    }
    options.output = path_from_utf8(output);
    if (!rom.empty()) {
        options.rom = path_from_utf8(rom);
    }
    if (!screenshot.empty()) {
        options.screenshot = path_from_utf8(screenshot);
    }

    const std::unique_ptr<QApplication> application = create_application(out);
    // Without an application there is no window to report on, so this ends with 1 and writes no
    // report file.
    if (!application) {
        return 1;
    }
    QtDialogs real_dialogs;
    RecordingDialogs recorder;
    ordered_json report;
    {
        // The inner scope takes the window down before the report is written; the dialogs stand
        // outside it because they must outlive the window.
        SmokeProbe probe(options, options.rom ? static_cast<Dialogs&>(recorder) : real_dialogs,
                         options.rom ? &recorder : nullptr);
        report = probe.run();
    }
    write_report(options.output, report);
    return report["status"] == "passed" ? 0 : 1;
}

}  // namespace vornak::desktop
