// The end-to-end client's hands and eyes: the real window found by its caption, its controls
// by their ids, clicks and typing as a person gives them, message boxes answered and kept, the
// sync folder the processes of a case meet in, and the steps of a person using ZuviChat that
// the roles (e2e_client.cpp) are made of. Every wait is bounded; a failed step ends the process.
#include "tests/e2e/e2e_driver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStyleOptionButton>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "state/control_ids.h"

namespace e2e {

driver_options g_options;

int wait_limit_ms(int test_pacing_ms) { return g_options.product_pacing ? test_pacing_ms * 4 : test_pacing_ms; }

namespace {

struct seen_box {
    QString caption;
    QString text;
};
std::vector<seen_box> g_boxes;
std::size_t g_boxes_taken = 0;

}  // namespace

// ---- the desktop's notification service, as a double ------------------------------------------

notification_double* g_notifications = nullptr;

// Serves the double when the case gave this client a session bus.
void serve_notifications() {
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (address.isEmpty()) return;
    QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("notification-double"));
    g_notifications = new notification_double;
    if (!bus.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), g_notifications) ||
        !bus.registerService(QStringLiteral("org.freedesktop.Notifications"))) {
        std::fprintf(stderr, "e2e_client: cannot serve the notification double\n");
        std::_Exit(FAILED_EXIT);
    }
}

// ---- the window, found as a person finds it: by its caption ----------------------------------

namespace {

// The caption names the program first, after the count of unread messages when there are any:
// "ZuviChat – alice", "(2) ZuviChat – alice, chatting with bob".
bool zuvichat_caption(const QString& caption) {
    static const QRegularExpression form(QStringLiteral("^(\\(\\d+\\) )?ZuviChat( \u2013 .*)?$"));
    return form.match(caption).hasMatch();
}

}  // namespace

QWidget* zuvichat_window() {
    if (QApplication::instance() == nullptr) return nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->parentWidget() == nullptr && qobject_cast<QMessageBox*>(widget) == nullptr &&
            zuvichat_caption(widget->windowTitle())) {
            return widget;
        }
    }
    return nullptr;
}

bool window_shown() {
    QWidget* window = zuvichat_window();
    return window != nullptr && window->isVisible();
}

// ---- failing with what the window showed ----------------------------------------------------

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "e2e_client %s: FAILED: %s\n", g_options.role.c_str(), what.c_str());
    if (zuvichat_window() != nullptr) {
        for (int id : {ID_STATUS_LINE, ID_CHAT_NAME, ID_CHAT_STATUS, ID_BALANCE, ID_CONVERSATION}) {
            std::fprintf(stderr, "  control %d shows: \"%s\"\n", id, shown(id).c_str());
        }
    }
    for (const seen_box& box : g_boxes) {
        std::fprintf(stderr, "  message box \"%s\": %s\n", qPrintable(box.caption), qPrintable(box.text));
    }
    std::fflush(nullptr);
    std::_Exit(FAILED_EXIT);
}

// ---- the window's controls, found by the ids the window names them with ---------------------

// The text a control shows, line breaks as the window keeps them (LF).
std::string shown(int id) {
    QWidget* window = zuvichat_window();
    QWidget* widget = window != nullptr ? window->findChild<QWidget*>(QStringLiteral("control_%1").arg(id)) : nullptr;
    QString text;
    if (auto* line = qobject_cast<QLineEdit*>(widget)) text = line->text();
    else if (auto* plain = qobject_cast<QPlainTextEdit*>(widget)) text = plain->toPlainText();
    else if (auto* label = qobject_cast<QLabel*>(widget)) text = label->text();
    else if (auto* button = qobject_cast<QAbstractButton*>(widget)) text = button->text();
    return text.toUtf8().toStdString();
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// Waits, handling the window's events as they come (a worker's call on the window runs at
// once, as in the program's own loop), until done() holds; false after limit_ms.
bool wait_until(const std::function<bool()>& done, int limit_ms) {
    QElapsedTimer clock;
    clock.start();
    QTimer wake;  // blocking for events ends at least this often, to look again
    wake.start(5);
    while (!done()) {
        if (clock.elapsed() > limit_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void expect_within(const std::function<bool()>& done, const std::string& what, int limit_ms) {
    if (!wait_until(done, wait_limit_ms(limit_ms))) fail("waited in vain for " + what);
}

void expect_shown(int id, const std::function<bool(const std::string&)>& check, const std::string& what) {
    expect_within([&] { return check(shown(id)); }, "control " + std::to_string(id) + " to show " + what);
}

// ---- a person's hands -------------------------------------------------------------------------

// A click where a person would click: the middle of a button, the box of a check box. Only a
// control the page shows can be clicked.
void click(int id) {
    QWidget* widget = control(id);
    if (!widget->isVisible()) fail("control " + std::to_string(id) + " is not shown on this page");
    QPoint at = widget->rect().center();
    if (auto* box = qobject_cast<QCheckBox*>(widget)) {
        QStyleOptionButton option;
        option.initFrom(box);
        at = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box).center();
    }
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, at);
}

namespace {

// One key press carrying a character, as a keyboard of the character's language gives it
// (QTest's own key clicks know only Latin-1).
void press_character(QWidget* widget, const QString& character) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, character);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, character);
    QApplication::sendEvent(widget, &press);
    QApplication::sendEvent(widget, &release);
}

}  // namespace

// Clicks into an edit box, selects what it holds (Ctrl+A), and types text (UTF-8) over it; a
// line break in text is typed as Ctrl+Enter.
void type_into(int id, const std::string& text) {
    QWidget* widget = control(id);
    click(id);
    QTest::keyClick(widget, Qt::Key_A, Qt::ControlModifier);
    const QString typed = QString::fromUtf8(text.c_str());
    for (int i = 0; i < typed.size(); ++i) {
        const QChar c = typed.at(i);
        if (c == QLatin1Char('\n')) {
            QTest::keyClick(widget, Qt::Key_Return, Qt::ControlModifier);
        } else if (c.unicode() < 0x80) {
            QTest::keyClicks(widget, QString(c));
        } else {
            const int length = c.isHighSurrogate() && i + 1 < typed.size() ? 2 : 1;
            press_character(widget, typed.mid(i, length));
            i += length - 1;
        }
    }
    if (shown(id) != text) fail("control " + std::to_string(id) + " does not show what was typed: " + text);
}

void double_click_row(const std::string& row_prefix) {
    auto* list = control<QListWidget>(ID_ADDR_LIST);
    for (int row = 0; row < list->count(); ++row) {
        QListWidgetItem* item = list->item(row);
        if (!starts_with(item->text().toUtf8().toStdString(), row_prefix)) continue;
        // What a mouse gives for a double click: press, release, the double click, release.
        const QPoint at = list->visualItemRect(item).center();
        QTest::mousePress(list->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        QTest::mouseRelease(list->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        QTest::mouseRelease(list->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        return;
    }
    fail("the address list has no row beginning with " + row_prefix);
}

// Every message box is answered as soon as it shows, with its own OK (or No) button, and kept.
void answer_message_boxes() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box == nullptr || !box->isVisible()) continue;
        g_boxes.push_back({box->windowTitle(), box->text()});
        QAbstractButton* button = box->button(QMessageBox::Ok);
        if (button == nullptr) button = box->button(QMessageBox::No);
        if (button != nullptr) QTest::mouseClick(button, Qt::LeftButton);
        return;
    }
}

// The next message box not yet looked at, which must carry this caption; gives its text.
std::string expect_box(const QString& caption) {
    expect_within([] { return g_boxes.size() > g_boxes_taken; }, "a message box \"" + caption.toStdString() + "\"");
    const seen_box& box = g_boxes[g_boxes_taken++];
    if (box.caption != caption) fail("a message box \"" + box.caption.toStdString() + "\" came instead of \"" + caption.toStdString() + "\"");
    return box.text.toStdString();
}

void expect_no_new_box() {
    if (g_boxes.size() > g_boxes_taken) fail("an unexpected message box: " + g_boxes[g_boxes_taken].caption.toStdString());
}

// ---- the sync folder ---------------------------------------------------------------------------

QString sync_path(const QString& name) { return g_options.sync + QLatin1Char('/') + name; }

void write_sync(const QString& name, const std::string& content) {
    QSaveFile file(sync_path(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(content.data(), static_cast<qint64>(content.size())) < 0 ||
        !file.commit()) {
        fail("cannot write " + sync_path(name).toStdString());
    }
}

std::string wait_for_sync(const QString& name) {
    expect_within([&] { return QFileInfo::exists(sync_path(name)); }, "the file " + name.toStdString(), 60'000);
    QFile file(sync_path(name));
    if (!file.open(QIODevice::ReadOnly)) fail("cannot read " + sync_path(name).toStdString());
    return file.readAll().toStdString();
}

// Microseconds on the machine's monotonic clock, which every process shares.
std::string now_us() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

void save_screenshot(const char* name) {
    if (g_options.shots.isEmpty()) return;
    QCoreApplication::processEvents();  // pending layout and scrolling first
    const QString path = g_options.shots + QLatin1Char('/') + QLatin1String(name);
    if (!zuvichat_window()->grab().save(path)) fail("cannot write the screenshot " + path.toStdString());
}

// ---- steps of a person using ZuviChat ----------------------------------------------------------

// The window is up and has fetched the server list from the server it was pointed at.
void wait_for_start() {
    expect_within(window_shown, "the window to open");
    expect_shown(ID_USE_SERVER_1,
                 [](const std::string& t) {
                     return starts_with(t, "Use Server 1: 127.0.0.1:") || starts_with(t, "Use Server 1: https://127.0.0.1:");
                 },
                 "the server list");
}

void enter_settings(const std::string& name, const std::string& password, const std::string& account) {
    click(ID_PAGE_SETTINGS);
    type_into(ID_MY_USER_NAME, name);
    type_into(ID_MY_PW, password);
    type_into(ID_MY_ACCT_NUM, account);
    click(ID_SAVE_SETTINGS);
    expect_no_new_box();
}

// Address Book page: the partner's row in the list, double-clicked into the boxes, then chosen.
void choose_partner_from_list(const std::string& partner, const std::string& key) {
    click(ID_PAGE_ADDRESS_BOOK);
    double_click_row(partner + ",");
    if (shown(ID_ADDR_NAME) != partner || shown(ID_ADDR_KEY) != key) fail("the double click did not load the row");
    click(ID_CHAT_WITH_USER);
}

void go_online() {
    click(ID_PAGE_CHAT);
    if (control<QCheckBox>(ID_I_AM_ONLINE)->isChecked()) fail("\"I AM Online\" is checked before it was clicked");
    click(ID_I_AM_ONLINE);
    if (!control<QCheckBox>(ID_I_AM_ONLINE)->isChecked()) fail("the click did not check \"I AM Online\"");
}

void expect_caption(const QString& caption) {
    expect_within([&] { return zuvichat_window()->windowTitle() == caption; },
                  "the caption \"" + caption.toStdString() + "\" (it is \"" +
                      zuvichat_window()->windowTitle().toStdString() + "\")");
}

// The user turns to another program: the ZuviChat window is no longer the active one.
namespace {

QWidget* g_other_program = nullptr;

}  // namespace

void turn_away() {
    if (g_other_program == nullptr) {
        g_other_program = new QWidget;
        g_other_program->setWindowTitle(QStringLiteral("another program"));
        g_other_program->resize(200, 100);
    }
    g_other_program->show();
    g_other_program->activateWindow();
    expect_within([] { return g_other_program->isActiveWindow(); }, "another program to become the active window");
}

void turn_back() {
    zuvichat_window()->activateWindow();
    expect_within([] { return zuvichat_window()->isActiveWindow(); }, "the ZuviChat window to become active again");
}

std::string balance_text(int credits) { return "Bal: " + std::to_string(credits); }

void expect_balance(int credits) {
    expect_shown(ID_BALANCE, [&](const std::string& t) { return t == balance_text(credits); }, balance_text(credits));
}

// 4039 alternates between the status and the status followed by "_" as checks arrive.
void expect_partner_status(const std::string& status) {
    expect_shown(ID_CHAT_STATUS, [&](const std::string& t) { return t == status || t == status + "_"; }, status);
}

// The own message's block in the conversation with its mark; a line of it that would look like
// a heading is shown after "> ".
std::string own_block(const std::string& text, const char* mark) {
    std::string shown;
    bool line_start = true;
    for (char c : text) {
        if (line_start && c == '=') shown += "> ";
        shown += c;
        line_start = c == '\n';
    }
    return "\n=== ME ===  [" + std::string(mark) + "]\n" + shown;
}

// The conversation with every own message's "delivered" mark read as "sent": where a check
// does not care how far a message has come.
std::string as_sent(std::string text) {
    const std::string delivered = "\n=== ME ===  [delivered]\n";
    const std::string sent = "\n=== ME ===  [sent]\n";
    for (std::size_t at = 0; (at = text.find(delivered, at)) != std::string::npos; at += sent.size()) {
        text.replace(at, delivered.size(), sent);
    }
    return text;
}

// Types the text, clicks "Send" (or presses Enter), and checks that the own line is shown at
// once, waiting to go out (or already on its way), then that it is marked sent; the click's time
// goes to sent-<number>.
void send(std::string* conversation, const std::string& text, const QString& number, bool with_enter) {
    type_into(ID_TYPING, text);
    write_sync(QStringLiteral("sent-") + number, now_us());
    if (with_enter) {
        QTest::keyClick(control(ID_TYPING), Qt::Key_Return);
    } else {
        click(ID_SEND);
    }
    const std::string before = *conversation;
    const std::string now = shown(ID_CONVERSATION);
    bool shown_at_once = false;
    for (const char* mark : {"waiting", "sending", "sent"}) {
        shown_at_once |= as_sent(now) == as_sent(before) + own_block(text, mark);
    }
    if (!shown_at_once) fail("the own line is not shown as sent: " + text);
    if (!shown(ID_TYPING).empty()) fail("the typing box was not emptied after sending");
    *conversation = before + own_block(text, "sent");
    // The partner's program may have it already, and the mark may have gone on to "delivered".
    expect_shown(ID_CONVERSATION, [&](const std::string& t) { return starts_with(as_sent(t), as_sent(*conversation)); },
                 "the message marked sent: " + text);
}

// Waits until the own message is marked delivered (the partner's program has fetched it) and
// keeps that mark in the conversation expected.
void expect_delivered(std::string* conversation, const std::string& text) {
    const std::string sent = own_block(text, "sent");
    const std::string delivered = own_block(text, "delivered");
    const std::size_t at = conversation->rfind(sent);
    if (at == std::string::npos) fail("no message marked sent: " + text);
    conversation->replace(at, sent.size(), delivered);
    expect_shown(ID_CONVERSATION, [&](const std::string& t) { return as_sent(t) == as_sent(*conversation) &&
                                                                     t.find(delivered) != std::string::npos; },
                 "the message marked delivered: " + text);
    *conversation = shown(ID_CONVERSATION);
}

// Waits until the partner's text appears (its time goes to seen-<number>), then checks that
// the conversation shows exactly the server's preamble and that text after what it showed.
void receive(std::string* conversation, const std::string& from, const std::string& text, const QString& number) {
    // A mark that turns "delivered" meanwhile makes the conversation longer too.
    expect_within([&] { return as_sent(shown(ID_CONVERSATION)).size() > as_sent(*conversation).size(); },
                  "the text \"" + text + "\"");
    write_sync(QStringLiteral("seen-") + number, now_us());
    *conversation += "\n=== " + from + " ===\n" + text;
    if (as_sent(shown(ID_CONVERSATION)) != as_sent(*conversation)) {
        fail("the conversation does not show exactly the sent text: " + text);
    }
}

// The window closes once the program has unregistered; the exit code is the caller's to check.
void quit() {
    click(ID_QUIT);
    expect_within([] { return !window_shown(); }, "\"Quit ZuviChat\" to close the window");
}

}  // namespace e2e
