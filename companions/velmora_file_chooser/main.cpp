// velmora-file-chooser: shows the desktop's file chooser through the file
// portal and prints the chosen location as one file URI.
//
// Exit status 0: the URI is on the standard output. 2: the user cancelled.
// 1: a failure, whose reason is on the error stream (a malformed command
// line among them, so that it never reads as a cancelled choice).
#include <cstdio>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QTimer>

#include "chooser_command_line.h"
#include "portal_choice.h"

namespace {

constexpr int STATUS_CHOSEN = 0;
constexpr int STATUS_FAILED = 1;
constexpr int STATUS_CANCELLED = 2;

void print_line(std::FILE* stream, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<ChooserRequest> request =
        parse_chooser_command_line(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    if (!request) {
        print_line(stderr, QString::fromLatin1(CHOOSER_USAGE));
        return STATUS_FAILED;
    }

    QCoreApplication application(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        print_line(stderr, QStringLiteral("Cannot reach the session bus: %1").arg(bus.lastError().message()));
        return STATUS_FAILED;
    }

    PortalChoice choice(bus, *request, [&application](const ChoiceOutcome& outcome) {
        switch (outcome.kind) {
        case ChoiceOutcome::Kind::Chosen:
            print_line(stdout, outcome.uri);
            application.exit(STATUS_CHOSEN);
            break;
        case ChoiceOutcome::Kind::Cancelled:
            application.exit(STATUS_CANCELLED);
            break;
        case ChoiceOutcome::Kind::Failed:
            print_line(stderr, outcome.reason);
            application.exit(STATUS_FAILED);
            break;
        }
    });
    QTimer::singleShot(0, &choice, [&choice] { choice.start(); });
    return application.exec();
}
