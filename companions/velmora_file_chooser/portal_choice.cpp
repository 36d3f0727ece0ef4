/*
 * Runs one file choice over D-Bus: start subscribes to a request object's Response signal, calls
 * OpenFile, and returns while the user is still choosing. The answer arrives later in on_response,
 * which sorts it into chosen, cancelled or failed. Every outcome, including the portal leaving the
 * bus, passes through finish, which reports only the first one.
 */
#include "portal_choice.h"

#include <utility>

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QRandomGenerator>
#include <QStringList>

namespace {

const QString PORTAL_SERVICE = QStringLiteral("org.freedesktop.portal.Desktop");
const QString PORTAL_PATH = QStringLiteral("/org/freedesktop/portal/desktop");
const QString FILE_CHOOSER = QStringLiteral("org.freedesktop.portal.FileChooser");
const QString REQUEST = QStringLiteral("org.freedesktop.portal.Request");

// Response codes of org.freedesktop.portal.Request.
constexpr uint RESPONSE_SUCCESS = 0;
constexpr uint RESPONSE_CANCELLED = 1;

ChoiceOutcome failed(QString reason) {
    return {ChoiceOutcome::Kind::Failed, {}, std::move(reason)};
}

// The request object the portal opens for this token: the caller's unique
// bus name without its colon and with dots as underscores, then the token.
QString request_path_for(const QDBusConnection& bus, const QString& token) {
    // A bus name of ":1.42" and the token "velmora7" give
    // "/org/freedesktop/portal/desktop/request/1_42/velmora7".
    QString sender = bus.baseService();
    sender.remove(0, sender.startsWith(QLatin1Char(':')) ? 1 : 0);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return PORTAL_PATH + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
}

}  // namespace

// The watcher is built from the member bus_, as the parameter has been moved from by then. This
// relies on bus_ being declared before portal_watcher_ in the class.
PortalChoice::PortalChoice(QDBusConnection bus, ChooserRequest request, Finished finished)
    : bus_(std::move(bus)),
      request_(std::move(request)),
      finished_(std::move(finished)),
      portal_watcher_(PORTAL_SERVICE, bus_, QDBusServiceWatcher::WatchForUnregistration) {
    // A portal that leaves the bus will never answer.
    connect(&portal_watcher_, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
        finish(failed(QStringLiteral("The desktop file portal left the session bus before answering")));
    });
}

void PortalChoice::start() {
    // Subscribe to the answer before asking, so that a quick portal cannot
    // answer into the void.
    const QString token = QStringLiteral("velmora%1").arg(QRandomGenerator::global()->generate());
    // On failure follow_request has already reported the outcome, so there is nothing left to do
    // but return.
    if (!follow_request(request_path_for(bus_, token))) {
        return;
    }

    QVariantMap options;
    options.insert(QStringLiteral("handle_token"), token);
    options.insert(QStringLiteral("modal"), true);
    options.insert(QStringLiteral("multiple"), false);
    if (request_.directory) {
        options.insert(QStringLiteral("directory"), true);
    }
    QDBusMessage call = QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH, FILE_CHOOSER,
                                                       QStringLiteral("OpenFile"));
    call << QString::fromStdString(request_.parent) << QString::fromStdString(request_.title) << options;
    // This waits for the portal's immediate reply, which carries the path of the request object
    // and not the user's choice.
    const QDBusMessage reply = bus_.call(call);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
        finish(failed(QStringLiteral("Cannot reach the desktop file portal: %1").arg(reply.errorMessage())));
        return;
    }
    // Portals older than the handle token open the request elsewhere.
    const QString opened = qvariant_cast<QDBusObjectPath>(reply.arguments().first()).path();
    // The old subscription must be dropped first, because follow_request overwrites request_path_,
    // the only record of the predicted path. Its result can be ignored here, as a failure has
    // already gone through finish.
    if (opened != request_path_) {
        bus_.disconnect(PORTAL_SERVICE, request_path_, REQUEST, QStringLiteral("Response"), this,
                        SLOT(on_response(uint, QVariantMap)));
        follow_request(opened);
    }
}

bool PortalChoice::follow_request(const QString& path) {
    request_path_ = path;
    // The slot is matched by its text at run time, so a change to the name or parameter types of
    // on_response must be repeated here and in the disconnect call; the compiler will not notice a
    // mismatch.
    if (!bus_.connect(PORTAL_SERVICE, path, REQUEST, QStringLiteral("Response"), this,
                      SLOT(on_response(uint, QVariantMap)))) {
        finish(failed(QStringLiteral("Cannot follow the desktop file portal's request: %1")
                          .arg(bus_.lastError().message())));
        return false;
    }
    return true;
}

void PortalChoice::on_response(uint response, const QVariantMap& results) {
    if (response == RESPONSE_CANCELLED) {
        finish({ChoiceOutcome::Kind::Cancelled, {}, {}});
        return;
    }
    if (response != RESPONSE_SUCCESS) {
        finish(failed(QStringLiteral("The desktop file portal ended the choice without a selection")));
        return;
    }
    // If "uris" is absent the cast gives an empty list, which the count test below reports as 0
    // selections.
    const QStringList uris = qdbus_cast<QStringList>(results.value(QStringLiteral("uris")));
    if (uris.size() != 1) {
        finish(failed(QStringLiteral("The desktop file portal returned %1 selections instead of one")
                          .arg(uris.size())));
        return;
    }
    finish({ChoiceOutcome::Kind::Chosen, uris.first(), {}});
}

void PortalChoice::finish(ChoiceOutcome outcome) {
    // The flag is set before the callback runs, so a later event, such as the portal leaving the
    // bus after it has answered, cannot report a second outcome.
    if (std::exchange(done_, true)) {
        return;
    }
    finished_(outcome);
}
