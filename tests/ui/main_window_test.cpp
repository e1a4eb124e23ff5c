// The real window offscreen: the template realised (kinds, texts, places, tab order, masked
// password, sorted list with row numbers), the pages, the keys Enter, Ctrl+Enter and Escape,
// the close box, "Send" and its refusals through real message boxes, and the server boxes.
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QtTest>

#include <cstring>
#include <set>

#include "net/outgoing_queue.h"
#include "page_sets.h"
#include "state/control_ids.h"
#include "state/dialog_ops.h"
#include "ui/dialog_template.h"
#include "ui/pages/page_commands.h"
#include "ui/qt_key_display.h"
#include "window_fixture.h"

namespace {

// Types text as a keyboard of its language would: one key event per character, carrying the
// character (QTest's key clicks know only Latin-1).
void type_characters(QWidget* widget, const QString& text) {
    // QString holds UTF-16, so a character beyond the basic plane takes two units. Such a
    // surrogate pair goes out as one event: for "😀" length is 2, the event's text carries both
    // halves, and i moves on by 1 below and by 1 in the loop head.
    for (int i = 0; i < text.size(); ++i) {
        const int length = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        const QString character = text.mid(i, length);
        i += length - 1;
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, character);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, character);
        QApplication::sendEvent(widget, &press);
        QApplication::sendEvent(widget, &release);
    }
}

// Reads through dlg_get_text, so line ends come back as CR LF and characters as UTF-8, where the
// Qt widgets themselves give LF. The text has to fit the 4096 bytes: the 200 numbered lines of the
// scrolling test take 10*8 + 90*9 + 100*10 = 1890.
std::string text_of(int id) {
    char buffer[4096];
    dlg_get_text(id, buffer, sizeof buffer);
    return buffer;
}

// qobject_cast gives null for a widget of another class, and for a null widget too. Plain and
// password boxes are both QLineEdit, so their echo mode decides: a password box that shows its
// letters counts as the wrong kind.
bool widget_is_of_kind(QWidget* widget, control_kind kind) {
    switch (kind) {
        case control_kind::push_button: return qobject_cast<QPushButton*>(widget) != nullptr;
        case control_kind::check_box: return qobject_cast<QCheckBox*>(widget) != nullptr;
        case control_kind::static_text: return qobject_cast<QLabel*>(widget) != nullptr;
        case control_kind::edit:
            return qobject_cast<QLineEdit*>(widget) != nullptr &&
                   static_cast<QLineEdit*>(widget)->echoMode() == QLineEdit::Normal;
        case control_kind::password_edit:
            return qobject_cast<QLineEdit*>(widget) != nullptr &&
                   static_cast<QLineEdit*>(widget)->echoMode() == QLineEdit::Password;
        case control_kind::multiline_edit: return qobject_cast<QPlainTextEdit*>(widget) != nullptr;
        case control_kind::list_box: return qobject_cast<QListWidget*>(widget) != nullptr;
    }
    return false;
}

// Meets two of the three conditions Send checks: being online and having a partner. The third,
// some typed text, is left to the test.
void go_online_with_partner() {
    g_app.g_i_am_online.store(1);
    set_partner("bob", "K1");
}

}  // namespace

// QtTest runs each private slot as a test of its own, and each test opens its own window, those
// that loop over cases one per case. The dialog's flags live in the global g_app, so tests set
// them there directly and read there what a click has asked for.
class main_window_test : public QObject {
    Q_OBJECT

private slots:
    void template_is_realised() {
        open_window window;
        QVERIFY(!main_window()->windowIcon().isNull());
        std::set<int> ids;
        for (const control_template& c : DIALOG_CONTROLS) {
            QWidget* widget = main_window_control(c.id);
            QVERIFY2(widget != nullptr, qPrintable(QString::number(c.id)));
            QVERIFY2(widget_is_of_kind(widget, c.kind), qPrintable(QString::number(c.id)));
            QCOMPARE(widget->parentWidget(), main_window());
            ids.insert(c.id);
        }
        // ids is a set, so a number used twice in the template would count once and fail here,
        // just as a missing control would.
        QCOMPARE(ids.size(), std::size_t{58});
        // Initial texts as the template gives them (line breaks come back as CR LF).
        QCOMPARE(text_of(ID_ADDR_HEADING),
                 std::string("Here  Is  Where  You  Add  A NEW  User  Into  Your  Address  Book\r\n"
                             "OR It Is Where You Designate a User That You Want To Chat With"));
        QCOMPARE(text_of(ID_ADDR_SEPARATOR), std::string(46, '='));
        QCOMPARE(text_of(ID_USE_SERVER_3), std::string("Use Server 3 "));
        QCOMPARE(text_of(ID_PAGE_SETTINGS), std::string("Setings"));
        QCOMPARE(text_of(ID_CHAT_NAME), std::string("Chat Name"));
        QCOMPARE(text_of(ID_ACTIVITY_MARKER), std::string("---"));
        QCOMPARE(text_of(ID_TYPING), std::string());
    }

    void places_follow_the_dialog_font_and_survive_resizing() {
        open_window window;
        const QFontMetrics metrics(main_window()->font());
        const int letters =
            metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
        // Average letter width, rounded: the width of all 52 letters over 26 is twice the average,
        // and adding 1 before halving rounds up an odd value. With letters = 364 this is (14 + 1)
        // / 2 = 7.
        const int char_width = (letters / 26 + 1) / 2;
        const int line_height = metrics.height();
        QVERIFY(char_width > 0 && line_height > 0);
        // A horizontal dialog unit is a quarter of the character width and a vertical one an
        // eighth of the line height; adding half the divisor rounds to the nearest pixel. At a
        // character width of 7, x = 3 gives (21 + 2) / 4 = 5.
        auto px_x = [&](int x) { return (x * char_width + 2) / 4; };
        auto px_y = [&](int y) { return (y * line_height + 4) / 8; };
        // Each edge is mapped, so controls that meet in dialog units meet in pixels.
        auto expected = [&](const control_template& c) {
            // QRect takes its bottom right corner as the last pixel inside, hence the - 1. At a
            // character width of 7, x = 2 and w = 1 cover pixel 4 only, as the right edge maps to
            // 5; rounding the width by itself would give 2 pixels and overlap a neighbour that
            // starts at 5.
            return QRect(QPoint(px_x(c.x), px_y(c.y)), QPoint(px_x(c.x + c.w) - 1, px_y(c.y + c.h) - 1));
        };
        const QSize client((DIALOG_W * char_width + 2) / 4, (DIALOG_H * line_height + 4) / 8);
        QCOMPARE(main_window()->size(), client);
        for (const control_template& c : DIALOG_CONTROLS) QCOMPARE(main_window_control(c.id)->geometry(), expected(c));
        // The controls have fixed places, so a larger window must leave their geometry as it was.
        // Events are processed first, so that a handler that moved controls on a resize would have
        // run before the comparison.
        main_window()->resize(client * 2);
        QCoreApplication::processEvents();
        for (const control_template& c : DIALOG_CONTROLS) QCOMPARE(main_window_control(c.id)->geometry(), expected(c));
        main_window()->showMaximized();
        QCoreApplication::processEvents();
        QCOMPARE(main_window_control(ID_SEND)->geometry(), expected(*find_control_template(ID_SEND)));
    }

    // What pressing Tab again and again reaches on each page, from the first page button on.
    void tab_walks_each_page_as_it_reads() {
        struct tab_case {
            int page_button;  // 0: the start page
            std::vector<int> order;
        };
        const std::vector<int> top = {4003, 4001, 4002, 4048};
        auto after_top = [&](std::vector<int> page) {
            page.insert(page.begin(), top.begin(), top.end());
            return page;
        };
        const tab_case cases[] = {
            {0, top},
            {ID_PAGE_CHAT,
             after_top({4017, 4019, 4043, 4062, 4036, 4039, 4037, 4061, 4028, 4050, 4047, 4029, 4035})},
            {ID_PAGE_ADDRESS_BOOK, after_top({4006, 4008, 4064, 4040, 4013, 4033, 4015, 4063})},
            {ID_PAGE_SETTINGS, after_top({4020, 4032, 4022, 4024, 4025, 4051, 4012, 4052, 4053})},
        };
        for (const tab_case& c : cases) {
            open_window window;
            // QApplication::focusWidget() is null while no window of the application is active, so
            // the walk can't begin before activation.
            QVERIFY(QTest::qWaitForWindowActive(main_window()));
            if (c.page_button != 0) QTest::mouseClick(control(c.page_button), Qt::LeftButton);
            // Puts the focus on the first page button explicitly, so that each walk starts at the
            // same control, whichever button was clicked to get to the page.
            control(c.order.front())->setFocus(Qt::TabFocusReason);
            std::vector<int> reached;
            // Takes one step more than there are controls, to see the focus come round. The start
            // page has four, so five numbers are recorded: 4003, 4001, 4002, 4048 and 4003 again.
            for (std::size_t i = 0; i <= c.order.size(); ++i) {
                QWidget* focus = QApplication::focusWidget();
                QVERIFY(focus != nullptr);
                // Controls are named "control_" plus their number, so "control_4003" gives 4003. A
                // widget with another kind of name gives 0 from toInt, which matches no expected
                // number.
                reached.push_back(focus->objectName().mid(QStringLiteral("control_").size()).toInt());
                QTest::keyClick(focus, Qt::Key_Tab);
            }
            std::vector<int> expected = c.order;
            expected.push_back(c.order.front());  // and round again
            QCOMPARE(reached, expected);
        }
    }

    void opening_shows_the_start_page_and_focuses_the_first_page_button() {
        open_window window;
        QVERIFY(QTest::qWaitForWindowActive(main_window()));
        for (const control_template& c : DIALOG_CONTROLS) {
            // The first entry of page_cases() is the start page. The test is an equality, so a
            // control that is in neither set must be hidden, not merely left unchecked.
            const bool shown = page_cases()[0].shown.count(c.id) == 1 || ALWAYS_SHOWN.count(c.id) == 1;
            QVERIFY2(main_window_control(c.id)->isVisible() == shown, qPrintable(QString::number(c.id)));
        }
        QCOMPARE(text_of(ID_VERSION), std::string("Ver 17"));
        QCOMPARE(QApplication::focusWidget(), main_window_control(ID_PAGE_CHAT));
        QCOMPARE(g_app.g_get_server_list.load(), 1);
    }

    void page_buttons_show_their_pages() {
        // One window serves all pages in turn, so each click must also hide what the page before
        // it showed.
        open_window window;
        for (const page_case& page : page_cases()) {
            if (page.button == 0) continue;
            QTest::mouseClick(control(page.button), Qt::LeftButton);
            for (const control_template& c : DIALOG_CONTROLS) {
                const bool shown = page.shown.count(c.id) == 1 || ALWAYS_SHOWN.count(c.id) == 1;
                QVERIFY2(main_window_control(c.id)->isVisible() == shown,
                         qPrintable(QString::fromStdString(page.name) + " " + QString::number(c.id)));
            }
        }
    }

    void password_is_masked_and_read_back_whole() {
        open_window window;
        // Set before the click, because opening the Settings page is what fills the box from
        // g_app.
        std::strcpy(g_app.g_my_user_pw, "s3cret-pw");
        QTest::mouseClick(control(ID_PAGE_SETTINGS), Qt::LeftButton);
        auto* box = control<QLineEdit>(ID_MY_PW);
        // displayText() is what the box paints after its echo mode is applied, while dlg_get_text
        // must still return the real password.
        QVERIFY(!box->displayText().contains(QStringLiteral("s3cret")));
        QCOMPARE(text_of(ID_MY_PW), std::string("s3cret-pw"));
    }

    void list_box_keeps_rows_sorted_with_their_numbers() {
        open_window window;
        const char* rows[] = {"mike,K3", "Bob,K2", "alice,K1", "bob,K4", "zed,K5"};
        for (long i = 0; i < 5; ++i) {
            const int row = dlg_list_add(rows[i]);
            // The number is attached at once, with the row dlg_list_add returned, since a later
            // insertion may shift that row. Traced: mike goes to row 0, Bob to 0, alice to 0, bob
            // to 2 and zed to 4, which leaves the numbers 3, 2, 4, 1, 5 from top to bottom.
            dlg_list_set_data(row, i + 1);
        }
        auto* list = control<QListWidget>(ID_ADDR_LIST);
        // Sorting ignores case: "Bob,K2" and "bob,K4" stand together after alice, and their keys
        // decide between them.
        const QStringList expected = {"alice,K1", "Bob,K2", "bob,K4", "mike,K3", "zed,K5"};
        const long numbers[] = {3, 2, 4, 1, 5};
        QCOMPARE(list->count(), 5);
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(key_display_row_text(list->item(i)), expected[i]);
            QCOMPARE(list->item(i)->data(Qt::UserRole).toLongLong(), numbers[i]);
        }
        char buffer[64];
        // The result is the length of the row's text, 7 for "mike,K3". Row 5 is one past the last
        // of five rows and gives -1.
        QCOMPARE(dlg_list_row_text(3, buffer, sizeof buffer), 7);
        QCOMPARE(std::string(buffer), std::string("mike,K3"));
        QCOMPARE(dlg_list_row_text(5, buffer, sizeof buffer), -1);
        QCOMPARE(dlg_list_selection(), LIST_NO_SELECTION);
        list->setCurrentRow(2);
        QCOMPARE(dlg_list_selection(), 2);
        dlg_list_reset();
        QCOMPARE(list->count(), 0);
    }

    void multiline_edits_wrap_words_and_scroll_to_end() {
        open_window window;
        auto* conversation = control<QPlainTextEdit>(ID_CONVERSATION);
        QCOMPARE(conversation->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        std::string long_text;
        // Enough lines to overflow the box; with a short text the scroll bar's maximum would be 0
        // and the check on its value would prove nothing.
        for (int i = 0; i < 200; ++i) long_text += "line " + std::to_string(i) + "\r\n";
        dlg_set_text(ID_CONVERSATION, long_text.c_str());
        QCOMPARE(text_of(ID_CONVERSATION).substr(0, 14), std::string("line 0\r\nline 1"));
        dlg_scroll_to_end(ID_CONVERSATION);
        // characterCount() includes the document's closing paragraph separator, so the last place
        // a cursor can take is one less.
        QCOMPARE(conversation->textCursor().position(), conversation->document()->characterCount() - 1);
        QVERIFY(!conversation->textCursor().hasSelection());
        QCOMPARE(conversation->verticalScrollBar()->value(), conversation->verticalScrollBar()->maximum());
    }

    void enter_in_any_edit_box_clicks_send() {
        open_window window;
        go_online_with_partner();
        QTest::mouseClick(control(ID_PAGE_CHAT), Qt::LeftButton);
        auto* typing = control<QPlainTextEdit>(ID_TYPING);
        QTest::keyClicks(typing, QStringLiteral("hello"));
        QTest::keyClick(typing, Qt::Key_Return);
        QCOMPARE(g_app.g_task_send.load(), 4);
        QCOMPARE(chat_log(), std::string("\r\n=== ME ===  [waiting]\r\nhello"));
        QCOMPARE(typing->toPlainText(), QString());
        QCOMPARE(control<QPlainTextEdit>(ID_CONVERSATION)->toPlainText(), QStringLiteral("\n=== ME ===  [waiting]\nhello"));

        // The keypad's Enter in the name box of the Address Book page: Send runs there too.
        g_app.g_i_am_online.store(0);
        QTest::mouseClick(control(ID_PAGE_ADDRESS_BOOK), Qt::LeftButton);
        message_box_answers boxes;
        QTest::keyClick(control(ID_ADDR_NAME), Qt::Key_Enter);
        // Only two refusals come: the partner set at the start is still there, but the program is
        // now offline and the first Send has emptied the typing box.
        QCOMPARE(boxes.captions(), (std::vector<std::string>{"You Are Not On Line", "No Text Input"}));
    }

    void enter_on_a_push_button_clicks_that_button() {
        open_window window;
        QTest::keyClick(control(ID_PAGE_SETTINGS), Qt::Key_Return);
        QVERIFY(control(ID_MY_USER_NAME)->isVisible());
        // The key must act on the focused button alone; had it also reached Send, this flag would
        // no longer be 0.
        QCOMPARE(g_app.g_task_send.load(), 0);
    }

    void ctrl_enter_breaks_the_line_and_send_keeps_it_and_every_letter() {
        open_window window;
        go_online_with_partner();
        QTest::mouseClick(control(ID_PAGE_CHAT), Qt::LeftButton);
        auto* typing = control<QPlainTextEdit>(ID_TYPING);
        type_characters(typing, QString::fromUtf8("Grüße, 5 €"));
        QTest::keyClick(typing, Qt::Key_Return, Qt::ControlModifier);
        type_characters(typing, QString::fromUtf8("привет 😀"));
        QCOMPARE(text_of(ID_TYPING), std::string("Grüße, 5 €\r\nпривет 😀"));
        QCOMPARE(g_app.g_task_send.load(), 0);
        QTest::mouseClick(control(ID_SEND), Qt::LeftButton);
        QCOMPARE(chat_log(), std::string("\r\n=== ME ===  [waiting]\r\nGrüße, 5 €\r\nпривет 😀"));
        // Shown with its line breaks as line breaks, every character as typed.
        QCOMPARE(control<QPlainTextEdit>(ID_CONVERSATION)->toPlainText(),
                 QString::fromUtf8("\n=== ME ===  [waiting]\nGrüße, 5 €\nпривет 😀"));
    }

    void escape_does_nothing() {
        open_window window;
        QTest::mouseClick(control(ID_PAGE_CHAT), Qt::LeftButton);
        QTest::keyClicks(control(ID_TYPING), QStringLiteral("keep me"));
        QTest::keyClick(control(ID_TYPING), Qt::Key_Escape);
        // Sent to the window as well as to the edit box, since a dialog may handle Escape at
        // either place. Processing events afterwards lets a close that was merely queued take
        // effect before the checks.
        QTest::keyClick(main_window(), Qt::Key_Escape);
        QCoreApplication::processEvents();
        QVERIFY(main_window()->isVisible());
        // The result stays -1 as long as the window has not ended; closing it makes it 0.
        QCOMPARE(main_window_result(), -1);
        QCOMPARE(text_of(ID_TYPING), std::string("keep me"));
        QCOMPARE(g_app.g_task_unregister.load(), 0);
    }

    void close_box_asks_for_the_sign_off_ends_with_zero_and_stops_every_operation() {
        open_window window;
        dlg_set_text(ID_STATUS_LINE, "before the end");
        main_window()->close();
        QCOMPARE(main_window_result(), 0);
        QCOMPARE(g_app.g_task_unregister.load(), 22);
        QVERIFY(!main_window()->isVisible());
        QCOMPARE(main_window_run(), 0);  // returns at once
        dlg_set_text(ID_STATUS_LINE, "after the end");
        // Read from the label itself, because after the end dlg_get_text gives an empty text and
        // could not show that the late dlg_set_text changed nothing.
        QCOMPARE(control<QLabel>(ID_STATUS_LINE)->text(), QStringLiteral("before the end"));
        QCOMPARE(text_of(ID_STATUS_LINE), std::string());
        // Once the window has ended a question is answered with No. Nothing here stands ready to
        // answer a box, so one that opened would hold up the test.
        QCOMPARE(dlg_message("late", "late", message_kind::question), MESSAGE_ANSWER_NO);
    }

    void send_refusals_come_in_order_with_real_boxes() {
        struct refusal_case {
            bool online;
            const char* typed;
            bool partner;
            std::vector<std::string> captions;
        };
        // The first case fails all three conditions and gets three boxes, so one refusal does not
        // cut the later checks short. Each of the other cases fails a single condition, which ties
        // each caption to its cause.
        const refusal_case cases[] = {
            {false, "", false, {"You Are Not On Line", "No Text Input", "No chat User Has Been Set"}},
            {false, "hello", true, {"You Are Not On Line"}},
            {true, "", true, {"No Text Input"}},
            {true, "hello", false, {"No chat User Has Been Set"}},
        };
        for (const refusal_case& c : cases) {
            open_window window;
            g_app.g_i_am_online.store(c.online ? 1 : 0);
            if (c.partner) set_partner("bob", "K1");
            QTest::mouseClick(control(ID_PAGE_CHAT), Qt::LeftButton);
            QTest::keyClicks(control(ID_TYPING), QString::fromLatin1(c.typed));
            message_box_answers boxes;
            QTest::mouseClick(control(ID_SEND), Qt::LeftButton);
            QCOMPARE(boxes.captions(), c.captions);
            for (const seen_box& box : boxes.seen) QVERIFY(!box.question);
            QCOMPARE(g_app.g_task_send.load(), 0);
            // A refused Send leaves the typed text in the box, so the user can try again without
            // retyping it.
            QCOMPARE(text_of(ID_TYPING), std::string(c.typed));
        }
    }

    void message_boxes_answer_yes_and_no_and_are_modal_to_the_window() {
        open_window window;
        for (auto answer : {QMessageBox::Yes, QMessageBox::No}) {
            message_box_answers boxes({answer});
            const int result = dlg_message("Overwrite?", "Question", message_kind::question);
            QCOMPARE(result, answer == QMessageBox::Yes ? MESSAGE_ANSWER_YES : MESSAGE_ANSWER_NO);
            QCOMPARE(boxes.seen.size(), std::size_t{1});
            QVERIFY(boxes.seen[0].question);
            QCOMPARE(boxes.seen[0].text, std::string("Overwrite?"));
        }
        message_box_answers boxes;
        QCOMPARE(dlg_message("Line 1\r\nLine 2", "Info", message_kind::information), MESSAGE_ANSWER_OK);
        QCOMPARE(boxes.seen[0].text, std::string("Line 1\nLine 2"));
    }

    void enter_on_the_quit_question_keeps_the_waiting_messages() {
        open_window window;
        go_online_with_partner();
        QTest::mouseClick(control(ID_PAGE_CHAT), Qt::LeftButton);
        for (const char* text : {"one", "two"}) {
            QTest::keyClicks(control(ID_TYPING), QString::fromLatin1(text));
            QTest::mouseClick(control(ID_SEND), Qt::LeftButton);
        }
        QCOMPARE(outgoing_count(), 2);
        // The handler only stores what it sees, and the checks follow after the click: QVERIFY and
        // QCOMPARE inside the lambda would return from the lambda alone. Both variables are
        // declared before the timer, so they outlive the connection that refers to them.
        bool default_is_no = false;
        QString caption;
        // The click on Quit does not return until its question is answered, so the Return key has
        // to come from a timer that fires inside the box's own event loop.
        QTimer enter;
        QObject::connect(&enter, &QTimer::timeout, [&] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(widget);
                if (box == nullptr || !box->isVisible()) continue;
                caption = box->windowTitle();
                default_is_no = box->defaultButton() == box->button(QMessageBox::No);
                QTest::keyClick(box, Qt::Key_Return);
                return;
            }
        });
        // The timer repeats every 5 ms, so a tick that finds no visible box does no harm and a
        // later one answers it.
        enter.start(5);
        QTest::mouseClick(control(ID_QUIT), Qt::LeftButton);
        QCOMPARE(caption, QStringLiteral("Messages Not Sent Yet"));
        QVERIFY(default_is_no);
        // Return picks the default, No, which leaves both messages in the queue, yet the sign-off
        // is still asked for, with the same 22 as the close box.
        QCOMPARE(outgoing_count(), 2);
        QCOMPARE(g_app.g_task_unregister.load(), 22);
    }

    void server_boxes_through_clicks() {
        open_window window;
        // Stored before the page opens, since showing Settings sets the boxes from these flags.
        g_app.g_use_serv2.store(1);
        QTest::mouseClick(control(ID_PAGE_SETTINGS), Qt::LeftButton);
        QVERIFY(control<QCheckBox>(ID_USE_SERVER_2)->isChecked());
        auto click_box = [](int id) {
            // QTest clicks the middle of a widget by default, which in a wide check box can lie
            // beyond its label, where a click does not count. Six pixels from the left edge is on
            // the box itself.
            QTest::mouseClick(control(id), Qt::LeftButton, {}, QPoint(6, control(id)->height() / 2));
        };
        click_box(ID_USE_SERVER_1);
        auto states = [] {
            return std::vector<bool>{control<QCheckBox>(ID_USE_SERVER_1)->isChecked(),
                                     control<QCheckBox>(ID_USE_SERVER_2)->isChecked(),
                                     control<QCheckBox>(ID_USE_SERVER_3)->isChecked()};
        };
        QCOMPARE(states(), (std::vector<bool>{true, false, false}));
        QCOMPARE(g_app.g_use_serv1.load(), 1);
        QCOMPARE(g_app.g_use_serv2.load(), 0);
        QCOMPARE(g_app.g_use_serv3.load(), 0);
        // Leaving the page and coming back sets the boxes from the flags again, so this shows that
        // the flags and the boxes agree.
        QTest::mouseClick(control(ID_PAGE_CHAT), Qt::LeftButton);
        QTest::mouseClick(control(ID_PAGE_SETTINGS), Qt::LeftButton);
        QCOMPARE(states(), (std::vector<bool>{true, false, false}));
        // A second click on the chosen server clears it, so at most one is chosen, but none is
        // allowed too.
        click_box(ID_USE_SERVER_1);
        QCOMPARE(states(), (std::vector<bool>{false, false, false}));
        QCOMPARE(g_app.g_use_serv1.load() + g_app.g_use_serv2.load() + g_app.g_use_serv3.load(), 0);
    }
};

// QTEST_MAIN creates a QApplication, which widgets need. The .moc include below it is required
// because a class with Q_OBJECT is defined in a source file instead of a header.
QTEST_MAIN(main_window_test)
#include "main_window_test.moc"
