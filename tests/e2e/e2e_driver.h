// The end-to-end client's driver (e2e_driver.cpp): what the roles of e2e_client.cpp do to the
// real window and how they wait. Every wait is bounded in time; a step that fails prints what
// the window showed and ends the process with FAILED_EXIT.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QString>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

namespace e2e {

constexpr int FAILED_EXIT = 3;

struct driver_options {
    std::string role;
    QString sync;
    QString shots;
    QString update_key_file;
    int rounds = 3;
    bool product_pacing = false;
};

extern driver_options g_options;

// Time limits of the waits: generous, so a loaded two-core machine or a sanitizer build
// passes; the product's own rhythm needs several seconds per exchange, hence the factor.
int wait_limit_ms(int test_pacing_ms);
constexpr int STEP_LIMIT_MS = 30'000;

// ---- the desktop's notification service, as a double ------------------------------------------

// org.freedesktop.Notifications on the session bus the case gave this client, keeping what it
// was asked to show. It lives in this process, on a connection of its own.
class notification_double final : public QDBusVirtualObject {
    Q_OBJECT

public:
    struct notice {
        QString summary;
        QString body;
    };
    std::vector<notice> shown;

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QList<QVariant> a = message.arguments();
        if (message.member() == QStringLiteral("Notify") && a.size() == 8) {
            shown.push_back({a[3].toString(), a[4].toString()});
            return connection.send(message.createReply(QVariant::fromValue(uint{7})));
        }
        if (message.member() == QStringLiteral("GetCapabilities")) {
            return connection.send(message.createReply(QVariant::fromValue(QStringList{QStringLiteral("body")})));
        }
        if (message.member() == QStringLiteral("CloseNotification")) return connection.send(message.createReply());
        return false;
    }
    QString introspect(const QString&) const override { return {}; }
};

// The double, once serve_notifications has started it; null when the case gave no session bus.
extern notification_double* g_notifications;
void serve_notifications();

// ---- the window and its controls --------------------------------------------------------------

// The ZuviChat window, found as a person finds it: by its caption. Null while there is none.
QWidget* zuvichat_window();
bool window_shown();
// Ends the process with FAILED_EXIT after printing what the window and its boxes showed.
[[noreturn]] void fail(const std::string& what);

// The control the window names with this id, of kind T; fails when there is none.
template <typename T = QWidget>
T* control(int id) {
    QWidget* window = zuvichat_window();
    T* widget = window != nullptr ? window->findChild<T*>(QStringLiteral("control_%1").arg(id)) : nullptr;
    if (widget == nullptr) fail("the window has no control " + std::to_string(id) + " of the expected kind");
    return widget;
}

// The text a control shows, line breaks as the window keeps them (LF).
std::string shown(int id);
bool starts_with(const std::string& text, const std::string& prefix);
// Handles the window's events until done() holds; false after limit_ms.
bool wait_until(const std::function<bool()>& done, int limit_ms);
// As wait_until, scaled by the pacing; fails naming what was waited for.
void expect_within(const std::function<bool()>& done, const std::string& what, int limit_ms = STEP_LIMIT_MS);
void expect_shown(int id, const std::function<bool(const std::string&)>& check, const std::string& what);

// ---- a person's hands -------------------------------------------------------------------------

void click(int id);
void type_into(int id, const std::string& text);
void double_click_row(const std::string& row_prefix);
void answer_message_boxes();
std::string expect_box(const QString& caption);
void expect_no_new_box();

// ---- the sync folder ---------------------------------------------------------------------------

QString sync_path(const QString& name);
void write_sync(const QString& name, const std::string& content);
std::string wait_for_sync(const QString& name);
std::string now_us();
void save_screenshot(const char* name);

// ---- steps of a person using ZuviChat (see each in e2e_driver.cpp) -------------------------------

void wait_for_start();
void enter_settings(const std::string& name, const std::string& password, const std::string& account);
void choose_partner_from_list(const std::string& partner, const std::string& key);
void go_online();
void expect_caption(const QString& caption);
void turn_away();
void turn_back();
std::string balance_text(int credits);
void expect_balance(int credits);
void expect_partner_status(const std::string& status);
std::string own_block(const std::string& text, const char* mark);
std::string as_sent(std::string text);
void send(std::string* conversation, const std::string& text, const QString& number, bool with_enter = false);
void expect_delivered(std::string* conversation, const std::string& text);
void receive(std::string* conversation, const std::string& from, const std::string& text, const QString& number);
void quit();

}  // namespace e2e
