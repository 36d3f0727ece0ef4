// A stand-in for the desktop's file portal on a private session bus. It owns
// org.freedesktop.portal.Desktop, answers FileChooser.OpenFile with a request
// handle, writes what it was asked to the record file, and then answers on
// the request object as --answer says:
//   chosen     Response 0 with every --uri given
//   cancelled  Response 1
//   ended      Response 2
//   silent     no Response (a chooser left open)
//   vanish     leaves the bus without answering
// --legacy-handle opens the request at a path that ignores the handle token,
// as portals before the token did. Prints "ready" once it owns its name.
#include <cstdio>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QTimer>

namespace {

// Serves both as the path the object is registered under and as the prefix of the request handles,
// so the two cannot drift apart.
const QString PORTAL_PATH = QStringLiteral("/org/freedesktop/portal/desktop");

// Filled once by main and then copied into the chooser. An answer left empty behaves like
// "silent".
struct Settings {
    QString record;
    QString answer;
    QStringList uris;
    bool legacy_handle = false;
};

// Writes booleans and strings by value and everything else as its type name in parentheses, so a
// string list appears as (QStringList). That keeps structured options to one line in the record.
QString option_text(const QVariant& value) {
    if (value.typeId() == QMetaType::Bool) {
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    }
    if (value.typeId() == QMetaType::QString) {
        return QLatin1Char('"') + value.toString() + QLatin1Char('"');
    }
    return QStringLiteral("(%1)").arg(QString::fromLatin1(value.typeName()));
}

// Takes the calls on its path as raw messages instead of through slots. One call runs through
// handleMessage, which records, replies and starts a timer; the timer then leads to answer.
class FakeFileChooser : public QDBusVirtualObject {
public:
    explicit FakeFileChooser(Settings settings) : settings_(std::move(settings)) {}

    QString introspect(const QString&) const override {
        return QStringLiteral(
            "<interface name=\"org.freedesktop.portal.FileChooser\">"
            "<method name=\"OpenFile\"><arg type=\"s\" name=\"parent_window\" direction=\"in\"/>"
            "<arg type=\"s\" name=\"title\" direction=\"in\"/><arg type=\"a{sv}\" name=\"options\" direction=\"in\"/>"
            "<arg type=\"o\" name=\"handle\" direction=\"out\"/></method></interface>");
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // Returning false leaves the message unhandled and D-Bus answers with an error. The
        // signature check also guarantees the three arguments that are indexed below.
        if (message.interface() != QLatin1String("org.freedesktop.portal.FileChooser") ||
            message.member() != QLatin1String("OpenFile") || message.signature() != QLatin1String("ssa{sv}")) {
            return false;
        }
        const QList<QVariant> arguments = message.arguments();
        // A dictionary arrives still packed as a QDBusArgument, so it needs qdbus_cast before its
        // options can be read.
        const QVariantMap options = qdbus_cast<QVariantMap>(arguments[2]);
        // Recorded before the reply goes out, so the record is already written when the caller
        // receives its handle.
        record(arguments[0].toString(), arguments[1].toString(), options);

        // Unique bus names start with a colon and contain dots, which object paths do not allow:
        // ":1.42" becomes "1_42". With its own token the caller can work out the same path and
        // subscribe before it calls.
        QString sender = message.service().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        const QString handle = settings_.legacy_handle
                                   ? PORTAL_PATH + QStringLiteral("/request/legacy/1")
                                   : PORTAL_PATH + QStringLiteral("/request/") + sender + QLatin1Char('/') +
                                         options.value(QStringLiteral("handle_token")).toString();
        connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(handle))));

        // The user takes a moment to choose.
        QTimer::singleShot(100, [this, connection, destination = message.service(), handle] {
            answer(connection, destination, handle);
        });
        // Says that the message is dealt with; the reply was already sent by hand above.
        return true;
    }

private:
    void record(const QString& parent, const QString& title, const QVariantMap& options) const {
        QString text = QStringLiteral("parent_window \"%1\"\ntitle \"%2\"\n").arg(parent, title);
        // The handle token is random; only whether it may name a request object shows.
        static const QRegularExpression TOKEN(QStringLiteral("^[A-Za-z0-9_]+$"));
        // A QVariantMap iterates in key order, so the lines come out in the same order whatever
        // order the caller used.
        for (auto option = options.begin(); option != options.end(); ++option) {
            const bool token = option.key() == QLatin1String("handle_token");
            // A token with other characters falls through to option_text and is shown literally,
            // which makes a bad one visible in the record.
            const QString value = token && TOKEN.match(option.value().toString()).hasMatch()
                                      ? QStringLiteral("(a valid token)")
                                      : option_text(option.value());
            text += QStringLiteral("option %1 %2\n").arg(option.key(), value);
        }
        QFile file(settings_.record);
        // Truncating means that the record describes the latest call only.
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            file.write(text.toUtf8());
        }
    }

    void answer(QDBusConnection connection, const QString& destination, const QString& handle) const {
        if (settings_.answer == QLatin1String("vanish")) {
            // Ending the event loop ends the process, and the bus then releases the name while the
            // request is still open.
            QCoreApplication::exit(0);
            return;
        }
        uint response = 0;
        QVariantMap results;
        if (settings_.answer == QLatin1String("chosen")) {
            results.insert(QStringLiteral("uris"), settings_.uris);
        } else if (settings_.answer == QLatin1String("cancelled")) {
            response = 1;
        } else if (settings_.answer == QLatin1String("ended")) {
            response = 2;
        } else {
            // Covers "silent" and any unknown answer: the request stays open and no signal is
            // sent.
            return;
        }
        // Addressed to the caller alone rather than broadcast, and sent from the handle's path,
        // which is where the caller listens.
        QDBusMessage signal = QDBusMessage::createTargetedSignal(destination, handle,
                                                                 QStringLiteral("org.freedesktop.portal.Request"),
                                                                 QStringLiteral("Response"));
        // The order gives the signature ua{sv} of the Response signal. For cancelled and ended the
        // map is empty.
        signal << response << results;
        connection.send(signal);
    }

    Settings settings_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    Settings settings;
    const QStringList arguments = application.arguments();
    // Options with a value advance i themselves. One that stands last without its value fails the
    // bounds check and ends in the error branch with exit code 2.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& option = arguments[i];
        if (option == QLatin1String("--legacy-handle")) {
            settings.legacy_handle = true;
        } else if (i + 1 < arguments.size() && option == QLatin1String("--record")) {
            settings.record = arguments[++i];
        } else if (i + 1 < arguments.size() && option == QLatin1String("--answer")) {
            settings.answer = arguments[++i];
        } else if (i + 1 < arguments.size() && option == QLatin1String("--uri")) {
            settings.uris.append(arguments[++i]);
        } else {
            std::fprintf(stderr, "fake_file_portal: unexpected argument\n");
            return 2;
        }
    }

    QDBusConnection bus = QDBusConnection::sessionBus();
    FakeFileChooser chooser(settings);
    // The object is registered before the name is claimed, so a client that sees the name appear
    // already finds the object behind it.
    if (!bus.registerVirtualObject(PORTAL_PATH, &chooser) ||
        !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) {
        std::fprintf(stderr, "fake_file_portal: cannot serve on the session bus\n");
        return 1;
    }
    std::printf("ready\n");
    // Output to a pipe is buffered, so without the flush a process waiting for "ready" would not
    // see it while the event loop runs.
    std::fflush(stdout);
    return application.exec();
}
