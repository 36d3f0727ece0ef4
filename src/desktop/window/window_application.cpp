/*
 * Creates the Qt application object and runs the main window on it until the event loop ends.
 * run_window asks for the application first, since no widget can exist without one, then builds
 * the window and enters the loop. If either step fails, it gives exit status 1. While the
 * application is being created, a temporary message handler sends a fatal Qt message to the
 * caller's stream, which it reaches through a file-level pointer that is set only for that time.
 */
#include "desktop/window/window_application.h"

#include <cstdlib>
#include <system_error>

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include "desktop/window/console.h"
#include "desktop/window/vornak_window.h"
#include "foundation/errors.h"

namespace vornak::desktop {

namespace {

// Where the toolkit's fatal start-up message goes while the application is
// created; the toolkit would abort after it.
std::ostream* unavailable_stream = nullptr;

void report_unavailable(QtMsgType type, const QMessageLogContext&, const QString& message) {
    // Messages below fatal are dropped while this handler is installed.
    if (type == QtFatalMsg && unavailable_stream != nullptr) {
        *unavailable_stream << "Velmora Vornak GUI is unavailable: " << message.trimmed().toStdString()
                            << std::endl;
        // _Exit runs no destructors or exit handlers, as the application is only half constructed
        // here; std::endl has already flushed the message.
        std::_Exit(1);
    }
}

}  // namespace

std::unique_ptr<QApplication> create_application(std::ostream& out) {
    // The application keeps references to both for its whole life.
    static int argc = 1;
    static char name[] = "VelmoraVornak";
    static char* argv[] = {name, nullptr};
    unavailable_stream = &out;
    const QtMessageHandler previous = qInstallMessageHandler(report_unavailable);
    std::unique_ptr<QApplication> application;
    try {
        application = std::make_unique<QApplication>(argc, argv);
    } catch (const std::exception& failure) {
        out << "Velmora Vornak GUI is unavailable: " << failure.what() << std::endl;
    }
    qInstallMessageHandler(previous);
    unavailable_stream = nullptr;
    return application;
}

int run_window(const std::optional<std::string>& startup_error, std::ostream& out) {
    const std::unique_ptr<QApplication> application = create_application(out);
    if (!application) {
        return 1;
    }
    QtDialogs dialogs;
    QWidget root;
    // Declared after dialogs and root, to which it holds references, so that it is destroyed
    // before them.
    std::unique_ptr<VornakWindow> window;
    try {
        window = std::make_unique<VornakWindow>(&root, dialogs, running_window_context());
    } catch (const std::exception& failure) {
        const bool reported = dynamic_cast<const VornakError*>(&failure) != nullptr ||
                              dynamic_cast<const ValueError*>(&failure) != nullptr ||
                              dynamic_cast<const std::system_error*>(&failure) != nullptr;
        // Anything but the project's own errors and system errors leaves the function unchanged.
        if (!reported) {
            throw;
        }
        try {
            dialogs.show_error(nullptr, WINDOW_TITLE, QString::fromStdString(failure_message(failure)));
        } catch (const std::exception& box_failure) {
            out << "Velmora Vornak GUI failed: " << box_failure.what() << std::endl;
        }
        return 1;
    }
    hide_own_console();
    if (startup_error) {
        // The zero timer fires from the event loop, so the box opens over a window that is already
        // shown.
        QTimer::singleShot(0, &root, [&dialogs, &root, text = QString::fromStdString(*startup_error)] {
            dialogs.show_error(&root, "Velmora", text);
        });
    }
    present_window(&root);
    application->exec();
    return 0;
}

}  // namespace vornak::desktop
