// The window for every user: each control named for screen readers, a change made through
// assistive technology taking effect like a click, boxes the program only writes refusing
// typing, no control covering another, keys masked until revealed and copied in one click, and
// the window drawn at the screen's pixel ratio.
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QtTest>

#include <cstring>
#include <map>
#include <set>

#include "page_sets.h"
#include "state/control_ids.h"
#include "state/dialog_ops.h"
#include "ui/dialog_template.h"
#include "window_fixture.h"

namespace {

constexpr const char* KEY = "Q7fK2mZp9LrT4sWx8bNc1VyD";
const QString DOTS = QString(8, QChar(0x2022));

std::string text_of(int id) {
    char buffer[4096];
    dlg_get_text(id, buffer, sizeof buffer);
    return buffer;
}

QString accessible_name(QWidget* widget) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
    return face != nullptr ? face->text(QAccessible::Name) : QString();
}

void do_accessible_action(QWidget* widget, const QString& action) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
    QVERIFY(face != nullptr);
    QVERIFY(face->actionInterface() != nullptr);
    QVERIFY(face->actionInterface()->actionNames().contains(action));
    face->actionInterface()->doAction(action);
}

void open_page(int button) { QTest::mouseClick(control(button), Qt::LeftButton); }

}  // namespace

class window_access_test : public QObject {
    Q_OBJECT

private slots:
    void every_control_has_a_name_of_its_own() {
        open_window window;
        std::map<QString, int> named;
        for (const control_template& c : DIALOG_CONTROLS) {
            QWidget* widget = main_window_control(c.id);
            const QString name = accessible_name(widget);
            // A static text is read as what it shows, whatever that is at the moment.
            if (c.kind == control_kind::static_text) {
                QCOMPARE(name, static_cast<QLabel*>(widget)->text());
                continue;
            }
            QVERIFY2(!name.trimmed().isEmpty(), qPrintable(QString::number(c.id)));
            QVERIFY2(name != QStringLiteral("Edit"), qPrintable(QString::number(c.id)));
            // Controls a user reaches by keyboard are told apart by their names.
            if (NEVER_SHOWN.count(c.id) == 0) {
                QVERIFY2(named.emplace(name, c.id).second,
                         qPrintable(name + QStringLiteral(" names both %1 and %2").arg(named[name]).arg(c.id)));
            }
        }
        QVERIFY(accessible_name(main_window_control(ID_WELCOME)).contains(QStringLiteral("Settings")));
        // A name that follows the shown text: the status line is read as it changes.
        dlg_set_text(ID_STATUS_LINE, "Step 8 Complete");
        QCOMPARE(accessible_name(control(ID_STATUS_LINE)), QStringLiteral("Step 8 Complete"));
    }

    void toggle_through_assistive_technology_registers_like_a_click() {
        open_window window;
        open_page(ID_PAGE_CHAT);
        auto* online = control<QCheckBox>(ID_I_AM_ONLINE);
        do_accessible_action(online, QAccessibleActionInterface::toggleAction());
        QVERIFY(online->isChecked());
        QCOMPARE(g_app.g_i_am_online.load(), 1);
        QCOMPARE(g_app.g_task_account.load(), 1);
        do_accessible_action(online, QAccessibleActionInterface::toggleAction());
        QCOMPARE(g_app.g_i_am_online.load(), 0);
        QCOMPARE(g_app.g_task_unregister.load(), 2);
        // The server boxes act as a group through the same action.
        g_app.g_use_serv2.store(1);
        open_page(ID_PAGE_SETTINGS);
        do_accessible_action(control(ID_USE_SERVER_1), QAccessibleActionInterface::toggleAction());
        QVERIFY(!control<QCheckBox>(ID_USE_SERVER_2)->isChecked());
        QCOMPARE(g_app.g_use_serv1.load(), 1);
        QCOMPARE(g_app.g_use_serv2.load(), 0);

        // A push button's Press action clicks it (after the button's short animation).
        do_accessible_action(control(ID_CHECK_UPDATES), QAccessibleActionInterface::pressAction());
        QTRY_COMPARE(g_app.g_task_list.load(), 7);
    }

    void setting_a_box_from_code_sends_no_command() {
        open_window window;
        dlg_set_check(ID_I_AM_ONLINE, 1);
        dlg_set_check(ID_I_AM_ONLINE, 0);
        QCOMPARE(g_app.g_task_account.load(), 0);
        QCOMPARE(g_app.g_task_unregister.load(), 0);
        QCOMPARE(g_app.g_i_am_online.load(), 0);
    }

    void boxes_the_program_only_writes_refuse_typing() {
        open_window window;
        set_partner("bob", KEY);
        open_page(ID_PAGE_CHAT);
        dlg_set_text(ID_CONVERSATION, "\r\n=== ME ===\r\nhello");
        for (int id : {ID_CONVERSATION, ID_CHAT_NAME, ID_CHAT_KEY, ID_CHAT_STATUS}) {
            const std::string before = text_of(id);
            control(id)->setFocus();
            QTest::keyClicks(control(id), QStringLiteral("typed"));
            QTest::keyClick(control(id), Qt::Key_Backspace);
            QVERIFY2(text_of(id) == before, qPrintable(QString::number(id)));
        }
        // Still reached by keyboard, to be read.
        QVERIFY(control(ID_CONVERSATION)->focusPolicy() & Qt::TabFocus);
        QVERIFY(control(ID_CHAT_KEY)->focusPolicy() & Qt::TabFocus);
        // The boxes the user types into still take typing.
        QTest::keyClicks(control(ID_TYPING), QStringLiteral("typed"));
        QCOMPARE(text_of(ID_TYPING), std::string("typed"));
    }

    void no_control_covers_another_on_any_page() {
        open_window window;
        for (const page_case& page : page_cases()) {
            if (page.button != 0) open_page(page.button);
            std::vector<int> shown(page.shown.begin(), page.shown.end());
            shown.insert(shown.end(), ALWAYS_SHOWN.begin(), ALWAYS_SHOWN.end());
            for (std::size_t i = 0; i < shown.size(); ++i) {
                for (std::size_t j = i + 1; j < shown.size(); ++j) {
                    const QRect a = main_window_control(shown[i])->geometry();
                    const QRect b = main_window_control(shown[j])->geometry();
                    QVERIFY2(!a.intersects(b), qPrintable(QString::fromStdString(page.name) +
                                                          QStringLiteral(": %1 and %2").arg(shown[i]).arg(shown[j])));
                }
            }
        }
        // The conversation's scroll bar in particular stays clear of "<- Clear Text".
        auto* conversation = control<QPlainTextEdit>(ID_CONVERSATION);
        QScrollBar* bar = conversation->verticalScrollBar();
        const QRect bar_in_window(bar->mapTo(main_window(), QPoint(0, 0)), bar->size());
        QVERIFY(bar->isVisible());
        QVERIFY(!bar_in_window.intersects(control(ID_CLEAR_CONVERSATION)->geometry()));
    }

    void the_partners_key_is_masked_until_shown_and_copied_in_one_click() {
        open_window window;
        set_partner("bob", KEY);
        open_page(ID_PAGE_CHAT);
        auto* key_box = control<QLineEdit>(ID_CHAT_KEY);
        QCOMPARE(key_box->text(), QStringLiteral("Q7fK") + DOTS);
        QCOMPARE(text_of(ID_CHAT_KEY), std::string(KEY));  // the program reads the whole key
        auto* show = control<QCheckBox>(ID_REVEAL_CHAT_KEY);
        QTest::mouseClick(show, Qt::LeftButton, {}, QPoint(6, show->height() / 2));
        QCOMPARE(key_box->text(), QString::fromLatin1(KEY));
        // Leaving the page masks it again.
        open_page(ID_PAGE_ADDRESS_BOOK);
        open_page(ID_PAGE_CHAT);
        QVERIFY(!show->isChecked());
        QCOMPARE(key_box->text(), QStringLiteral("Q7fK") + DOTS);

        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        QTest::mouseClick(control(ID_COPY_CHAT_KEY), Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), QString::fromLatin1(KEY));
        QCOMPARE(control<QLabel>(ID_STATUS_LINE)->text(), QStringLiteral("The key is on the clipboard."));
        QVERIFY(!control<QLabel>(ID_STATUS_LINE)->text().contains(QString::fromLatin1(KEY)));

        // Without a partner there is no key to copy, and the clipboard keeps what it had.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        QTest::mouseClick(control(ID_CLEAR_CHAT_USER), Qt::LeftButton);
        QCOMPARE(key_box->text(), QString::fromLatin1(CHAT_USER_KEY_NOT_SET));  // not a key: shown as it is
        QTest::mouseClick(control(ID_COPY_CHAT_KEY), Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
        QVERIFY(control<QLabel>(ID_STATUS_LINE)->text().startsWith(QStringLiteral("No key to copy")));
    }

    void address_list_keys_are_masked_until_shown_and_copied_in_one_click() {
        open_window window;
        std::strcpy(g_app.g_addr_book, "bob,K1;\r\ncarol,Z9pL4kQw2XrT7bNm;\r\n");
        g_app.g_addr_book_entries = 2;
        open_page(ID_PAGE_ADDRESS_BOOK);
        auto* list = control<QListWidget>(ID_ADDR_LIST);
        QCOMPARE(list->count(), 2);
        // A key too short for four characters shows at most half of itself.
        QCOMPARE(list->item(0)->text(), QStringLiteral("bob,K") + DOTS);
        QCOMPARE(list->item(1)->text(), QStringLiteral("carol,Z9pL") + DOTS);
        auto* show = control<QCheckBox>(ID_REVEAL_LIST_KEYS);
        QTest::mouseClick(show, Qt::LeftButton, {}, QPoint(6, show->height() / 2));
        QCOMPARE(list->item(1)->text(), QStringLiteral("carol,Z9pL4kQw2XrT7bNm"));
        QTest::mouseClick(show, Qt::LeftButton, {}, QPoint(6, show->height() / 2));
        QCOMPARE(list->item(1)->text(), QStringLiteral("carol,Z9pL") + DOTS);

        // A double click loads the whole key into the boxes, from which it is copied.
        const QPoint at = list->visualItemRect(list->item(1)).center();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
        QCOMPARE(text_of(ID_ADDR_KEY), std::string("Z9pL4kQw2XrT7bNm"));
        dlg_set_text(ID_ADDR_KEY, "Generated0Key1For2Erin");
        QTest::mouseClick(control(ID_COPY_ENTRY_KEY), Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("Generated0Key1For2Erin"));
        // With the key box empty, the selected row's key.
        dlg_set_text(ID_ADDR_KEY, "");
        QTest::mouseClick(control(ID_COPY_ENTRY_KEY), Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("Z9pL4kQw2XrT7bNm"));
    }

    // Drawn at the screen's device pixel ratio (QT_SCALE_FACTOR=2 in the second run of these
    // tests): the same places in the window's own units, twice the pixels in the picture.
    void the_window_is_drawn_at_the_screens_pixel_ratio() {
        open_window window;
        QVERIFY(QTest::qWaitForWindowExposed(main_window()));
        const qreal ratio = main_window()->devicePixelRatioF();
        const qreal asked = qEnvironmentVariableIsSet("QT_SCALE_FACTOR") ? qEnvironmentVariable("QT_SCALE_FACTOR").toDouble() : 1.0;
        QCOMPARE(ratio, asked);
        const QPixmap picture = main_window()->grab();
        QCOMPARE(picture.size(), main_window()->size() * ratio);
        QCOMPARE(picture.devicePixelRatio(), ratio);
    }
};

QTEST_MAIN(window_access_test)
#include "window_access_test.moc"
