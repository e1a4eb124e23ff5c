// The desktop notification (org.freedesktop.Notifications on the session bus, through QtDBus)
// and the tray icon (QSystemTrayIcon) for messages that arrived while the window was not active.
//
// Calls on the bus are asynchronous: a service that is missing or slow costs an error reply
// later, never a wait. Without DBUS_SESSION_BUS_ADDRESS no bus is tried at all (so nothing is
// started on the user's behalf just to find one).
#include "ui/qt_desktop_notice.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QVariantMap>
#include <QWidget>

#include <memory>
#include <optional>

namespace {

constexpr const char* SERVICE = "org.freedesktop.Notifications";
constexpr const char* PATH = "/org/freedesktop/Notifications";
constexpr const char* INTERFACE = "org.freedesktop.Notifications";
constexpr int CALL_TIMEOUT_MS = 5000;

bool session_bus_named() { return !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"); }

QDBusMessage notifications_call(const char* method) {
    return QDBusMessage::createMethodCall(QLatin1String(SERVICE), QLatin1String(PATH), QLatin1String(INTERFACE),
                                          QLatin1String(method));
}

class desktop_notice final : public QObject {
    Q_OBJECT

public:
    explicit desktop_notice(QWidget* window) : window_(window) {
        if (session_bus_named()) {
            QDBusConnection bus = QDBusConnection::sessionBus();
            bus_ = bus.isConnected();
            if (bus_) {
                bus.connect(QLatin1String(SERVICE), QLatin1String(PATH), QLatin1String(INTERFACE),
                            QStringLiteral("ActionInvoked"), this, SLOT(action_invoked(uint, QString)));
                ask_capabilities(bus);
            }
        }
        if (QSystemTrayIcon::isSystemTrayAvailable()) {
            tray_ = new QSystemTrayIcon(window->windowIcon(), this);
            QObject::connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) raise_window();
            });
        }
    }

    ~desktop_notice() override {
        if (bus_) {
            QDBusConnection::sessionBus().disconnect(QLatin1String(SERVICE), QLatin1String(PATH),
                                                     QLatin1String(INTERFACE), QStringLiteral("ActionInvoked"), this,
                                                     SLOT(action_invoked(uint, QString)));
        }
    }

    void show(const notice_text& notice, int unread) {
        const QString summary = QString::fromUtf8(notice.summary);
        if (tray_ != nullptr) {
            tray_->setToolTip(QStringLiteral("ZuviChat: %1 unread").arg(unread) + QLatin1Char('\n') + summary);
            tray_->show();
        }
        if (!bus_) return;
        // One call at a time: a notice that comes while one is on its way waits for its id, so
        // that it replaces it instead of piling up beside it. Only the newest waits.
        waiting_ = notice;
        if (!on_its_way_) send_waiting();
    }

    void clear() {
        if (tray_ != nullptr) tray_->hide();
        ++clears_;
        waiting_.reset();
        if (shown_id_ != 0) close(shown_id_);
        shown_id_ = 0;
    }

public slots:
    void action_invoked(uint id, const QString& action) {
        if (id != 0 && id == shown_id_ && action == QStringLiteral("default")) raise_window();
    }

private:
    void send_waiting() {
        const notice_text notice = *waiting_;
        waiting_.reset();
        QString body = QString::fromUtf8(notice.body);
        // A service that reads markup in the body would otherwise take "<b>" in a message as such.
        if (body_markup_) body = body.toHtmlEscaped();
        QVariantMap hints;
        hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("zuvichat"));
        hints.insert(QStringLiteral("category"), QStringLiteral("im.received"));
        hints.insert(QStringLiteral("urgency"), QVariant::fromValue(static_cast<uchar>(1)));
        QDBusMessage call = notifications_call("Notify");
        call << QStringLiteral("ZuviChat") << shown_id_ << QStringLiteral("zuvichat") << QString::fromUtf8(notice.summary)
             << body << QStringList{QStringLiteral("default"), QStringLiteral("Open ZuviChat")} << hints << -1;
        on_its_way_ = true;
        auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, CALL_TIMEOUT_MS), this);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this,
                         [this, clears = clears_](QDBusPendingCallWatcher* finished) {
                             const QDBusPendingReply<uint> reply = *finished;
                             finished->deleteLater();
                             on_its_way_ = false;
                             if (!reply.isError()) {
                                 // Withdrawn while it was on its way: it goes as soon as it is known.
                                 if (clears != clears_) close(reply.value());
                                 else shown_id_ = reply.value();
                             }
                             if (waiting_) send_waiting();
                         });
    }

    void ask_capabilities(const QDBusConnection& bus) {
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(notifications_call("GetCapabilities"), CALL_TIMEOUT_MS), this);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
            const QDBusPendingReply<QStringList> reply = *finished;
            if (!reply.isError()) body_markup_ = reply.value().contains(QStringLiteral("body-markup"));
            finished->deleteLater();
        });
    }

    void close(uint id) {
        QDBusMessage call = notifications_call("CloseNotification");
        call << id;
        QDBusConnection::sessionBus().call(call, QDBus::NoBlock);
    }

    void raise_window() {
        if (window_->isMinimized()) window_->showNormal();
        window_->show();
        window_->raise();
        window_->activateWindow();
    }

    QWidget* window_;
    QSystemTrayIcon* tray_ = nullptr;
    bool bus_ = false;
    bool body_markup_ = true;  // until the service says otherwise: escaping is the safe side
    unsigned clears_ = 0;  // how often the notice was withdrawn
    bool on_its_way_ = false;               // a Notify call waits for its reply
    std::optional<notice_text> waiting_;  // the newest notice not yet sent
    uint shown_id_ = 0;    // the notification on screen, 0 for none
};

std::unique_ptr<desktop_notice> g_notice;

}  // namespace

void desktop_notice_start(QWidget* window) { g_notice = std::make_unique<desktop_notice>(window); }

void desktop_notice_show(const notice_text& notice, int unread) {
    if (g_notice != nullptr) g_notice->show(notice, unread);
}

void desktop_notice_clear() {
    if (g_notice != nullptr) g_notice->clear();
}

void desktop_notice_stop() { g_notice.reset(); }

#include "qt_desktop_notice.moc"
