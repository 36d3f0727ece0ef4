// One choice through the desktop's file portal: OpenFile on
// org.freedesktop.portal.FileChooser, then the Response signal of the
// request object it opened.
#pragma once

#include <functional>

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include "chooser_command_line.h"

struct ChoiceOutcome {
    enum class Kind { Chosen, Cancelled, Failed };
    Kind kind = Kind::Failed;
    QString uri;     // Chosen: the one selected location
    QString reason;  // Failed: what went wrong, for the error stream
};

class PortalChoice : public QObject {
    Q_OBJECT

public:
    using Finished = std::function<void(const ChoiceOutcome&)>;

    PortalChoice(QDBusConnection bus, ChooserRequest request, Finished finished);

    // Asks the portal; `finished` is called once, from the event loop.
    void start();

private slots:
    void on_response(uint response, const QVariantMap& results);

private:
    bool follow_request(const QString& path);
    void finish(ChoiceOutcome outcome);

    QDBusConnection bus_;
    ChooserRequest request_;
    Finished finished_;
    QDBusServiceWatcher portal_watcher_;
    QString request_path_;
    bool done_ = false;
};
