// The window and the desktop around it: the caption counts messages that arrive while the
// window is in the background, the desktop is told by a notification naming the sender (and
// not what was said, unless the setting allows it), clicking the notification raises the
// window, and with no notification service, or no session bus at all, nothing breaks.
//
// The desktop's notification service is a test double: an org.freedesktop.Notifications
// object on a private session bus (a dbus-daemon this program starts and stops), which keeps
// every call it receives.
#include <QCheckBox>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "state/control_ids.h"
#include "state/dialog_ops.h"
#include "store/notification_text.h"
#include "tests/store/temp_work_folder.h"
#include "window_fixture.h"

namespace {

const QString SERVICE = QStringLiteral("org.freedesktop.Notifications");
const QString PATH = QStringLiteral("/org/freedesktop/Notifications");
const QString INTERFACE = QStringLiteral("org.freedesktop.Notifications");
const QString DASH = QStringLiteral(" \u2013 ");

QString g_bus_address;

struct notify_call {
    QString app_name;
    uint replaces_id;
    QString icon;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
};

// The notification service of a desktop, reduced to what it was asked.
class fake_notifications final : public QDBusVirtualObject {
    Q_OBJECT

public:
    std::vector<notify_call> notified;
    std::vector<uint> closed;
    QStringList capabilities{QStringLiteral("actions"), QStringLiteral("body"), QStringLiteral("body-markup")};

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QList<QVariant> a = message.arguments();
        if (message.member() == QStringLiteral("Notify") && a.size() == 8) {
            notified.push_back({a[0].toString(), a[1].toUInt(), a[2].toString(), a[3].toString(), a[4].toString(),
                                a[5].toStringList(), qdbus_cast<QVariantMap>(a[6])});
            const uint id = a[1].toUInt() != 0 ? a[1].toUInt() : ++last_id_;
            return connection.send(message.createReply(QVariant::fromValue(id)));
        }
        if (message.member() == QStringLiteral("CloseNotification") && a.size() == 1) {
            closed.push_back(a[0].toUInt());
            return connection.send(message.createReply());
        }
        if (message.member() == QStringLiteral("GetCapabilities")) {
            return connection.send(message.createReply(QVariant::fromValue(capabilities)));
        }
        return false;
    }

    QString introspect(const QString&) const override { return {}; }

private:
    uint last_id_ = 40;
};

// The double's own connection to the private bus, owning the service name while it lives.
struct notification_service {
    QDBusConnection connection = QDBusConnection::connectToBus(g_bus_address, QStringLiteral("fake-notifications"));
    fake_notifications fake;

    notification_service() {
        QVERIFY(connection.isConnected());
        QVERIFY(connection.registerVirtualObject(PATH, &fake));
        QVERIFY(connection.registerService(SERVICE));
    }
    ~notification_service() {
        connection.unregisterService(SERVICE);
        connection.unregisterObject(PATH);
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-notifications"));
    }

    // The user clicks the notification with this id.
    void click(uint id) {
        QDBusMessage signal = QDBusMessage::createSignal(PATH, INTERFACE, QStringLiteral("ActionInvoked"));
        signal << id << QStringLiteral("default");
        QVERIFY(connection.send(signal));
    }
};

// Another program the user turns to: the ZuviChat window is no longer the active one.
struct other_program {
    QWidget window;
    other_program() {
        window.setWindowTitle(QStringLiteral("another program"));
        window.resize(200, 100);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QVERIFY(!main_window()->isActiveWindow());
    }
};

void sign_in_as(const char* user, const char* partner) {
    std::strcpy(g_app.g_my_user_name, user);
    set_partner(partner, "K1");
}

QString caption() { return main_window()->windowTitle(); }

}  // namespace

class window_desktop_test : public QObject {
    Q_OBJECT

private slots:
    void init() { qputenv("DBUS_SESSION_BUS_ADDRESS", g_bus_address.toUtf8()); }

    void a_message_in_the_background_is_counted_and_told_without_its_text() {
        notification_service service;
        reset_as_after_startup();
        sign_in_as("bob", "alice");
        main_window_open(NO_WORKERS);
        QVERIFY(QTest::qWaitForWindowActive(main_window()));
        const QString titled = QStringLiteral("ZuviChat") + DASH + QStringLiteral("bob, chatting with alice");
        QCOMPARE(caption(), titled);

        // While the window is the active one, the conversation itself is the news.
        dlg_message_arrived("alice", "in plain sight");
        QCoreApplication::processEvents();
        QCOMPARE(caption(), titled);

        {
            other_program other;
            dlg_message_arrived("alice", "the PIN is 4711");
            QCOMPARE(caption(), QStringLiteral("(1) ") + titled);
            QTRY_COMPARE(service.fake.notified.size(), std::size_t{1});
            const notify_call& first = service.fake.notified[0];
            QCOMPARE(first.app_name, QStringLiteral("ZuviChat"));
            QCOMPARE(first.replaces_id, 0u);
            QCOMPARE(first.summary, QStringLiteral("New message from alice"));
            QVERIFY2(!first.body.contains(QStringLiteral("4711")), qPrintable(first.body));
            QVERIFY(first.actions.contains(QStringLiteral("default")));
            QCOMPARE(first.hints.value(QStringLiteral("desktop-entry")).toString(), QStringLiteral("zuvichat"));

            // The next one replaces it, counting both.
            dlg_message_arrived("alice", "and the door code 0815");
            QCOMPARE(caption(), QStringLiteral("(2) ") + titled);
            QTRY_COMPARE(service.fake.notified.size(), std::size_t{2});
            QCOMPARE(service.fake.notified[1].replaces_id, 41u);
            QCOMPARE(service.fake.notified[1].summary, QStringLiteral("2 new messages from alice"));
            QVERIFY(!service.fake.notified[1].body.contains(QStringLiteral("0815")));
        }
        // Back in the window: read, and the notification is withdrawn.
        main_window()->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(main_window()));
        QCOMPARE(caption(), titled);
        QTRY_COMPARE(service.fake.closed, std::vector<uint>{41u});
        main_window_destroy();
    }

    void the_setting_lets_the_text_into_the_notification() {
        notification_service service;
        temp_work_folder work;
        reset_as_after_startup();
        sign_in_as("bob", "alice");
        std::snprintf(g_app.g_settings_dir, sizeof g_app.g_settings_dir, "%s/", work.path.c_str());
        write_file(work.path + "/" + NOTICE_TEXT_SETTING, "1\r\n");
        main_window_open(NO_WORKERS);
        QVERIFY(QTest::qWaitForWindowActive(main_window()));
        other_program other;
        // The service reads markup in bodies: a message's "<" stays a character.
        dlg_message_arrived("alice", "lunch at 12 <b>sharp</b>");
        QTRY_COMPARE(service.fake.notified.size(), std::size_t{1});
        QCOMPARE(service.fake.notified[0].body, QStringLiteral("lunch at 12 &lt;b&gt;sharp&lt;/b&gt;"));
        main_window_destroy();
    }

    void clicking_the_notification_raises_the_window() {
        notification_service service;
        reset_as_after_startup();
        sign_in_as("bob", "alice");
        main_window_open(NO_WORKERS);
        QVERIFY(QTest::qWaitForWindowActive(main_window()));
        other_program other;
        dlg_message_arrived("alice", "hello");
        QTRY_COMPARE(service.fake.notified.size(), std::size_t{1});
        service.click(999);  // somebody else's notification
        QTest::qWait(100);
        QVERIFY(other.window.isActiveWindow());
        // Ours, clicked again until the window has the reply with its id (bounded in time).
        for (int attempt = 0; attempt < 100 && !main_window()->isActiveWindow(); ++attempt) {
            service.click(41);
            QTest::qWait(50);
        }
        QVERIFY(main_window()->isActiveWindow());
        QTRY_VERIFY(!caption().startsWith(QLatin1Char('(')));
        main_window_destroy();
    }

    void without_a_notification_service_or_a_bus_nothing_breaks() {
        for (bool bus : {true, false}) {
            if (!bus) qunsetenv("DBUS_SESSION_BUS_ADDRESS");
            reset_as_after_startup();
            sign_in_as("bob", "alice");
            main_window_open(NO_WORKERS);
            QVERIFY(QTest::qWaitForWindowActive(main_window()));
            {
                other_program other;
                dlg_message_arrived("alice", "hello");
                dlg_message_arrived("alice", "again");
                QTest::qWait(100);  // time for the bus's error reply
                QVERIFY(caption().startsWith(QStringLiteral("(2) ZuviChat")));
            }
            main_window()->activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(main_window()));
            QVERIFY(caption().startsWith(QStringLiteral("ZuviChat")));
            // The window works on.
            QTest::mouseClick(control(ID_PAGE_CHAT), Qt::LeftButton);
            QVERIFY(control(ID_CONVERSATION)->isVisible());
            main_window_destroy();
        }
    }
};

// A private session bus for this run, so that no notification reaches the user's desktop.
int main(int argc, char** argv) {
    FILE* daemon = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    char address[512] = {};
    char pid_text[32] = {};
    if (daemon == nullptr || std::fgets(address, sizeof address, daemon) == nullptr ||
        std::fgets(pid_text, sizeof pid_text, daemon) == nullptr) {
        std::fputs("cannot start dbus-daemon (package dbus-daemon)\n", stderr);
        return 1;
    }
    ::pclose(daemon);
    g_bus_address = QString::fromLatin1(address).trimmed();
    qputenv("DBUS_SESSION_BUS_ADDRESS", g_bus_address.toUtf8());
    int result = 0;
    {
        QApplication application(argc, argv);
        window_desktop_test test;
        result = QTest::qExec(&test, argc, argv);
    }
    const long pid = std::strtol(pid_text, nullptr, 10);
    if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGTERM);
    return result;
}

#include "window_desktop_test.moc"
