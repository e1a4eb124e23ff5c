// The window together with the files behind it: the Settings page saved and loaded again, an
// address-book entry saved (new, then overwritten with Yes and kept with No), a row
// double-clicked into the boxes, the "GetList" rows, and the self-test's report and files.
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "state/control_ids.h"
#include "state/dialog_ops.h"
#include "store/settings_files.h"
#include "ui/qt_key_display.h"
#include "window_fixture.h"

namespace {

// Reads in binary, so the CRLF line ends in the expected strings are compared byte for byte. A
// file that cannot be opened reads as an empty string, just like an empty file; exists() tells the
// two apart.
std::string file_text(const QString& path) {
    std::ifstream in(path.toStdString(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool exists(const QString& path) { return QFileInfo::exists(path); }

// A fresh working folder for one test, the current folder while it lives, with keys/ and
// settings/ as start-up makes them.
struct work_folder {
    // The current folder is noted in previous while the members are initialised, before the
    // constructor body switches to the new folder.
    QTemporaryDir folder;
    QString previous = QDir::currentPath();

    work_folder() {
        QDir(folder.path()).mkdir(QStringLiteral("keys"));
        QDir(folder.path()).mkdir(QStringLiteral("settings"));
        QDir::setCurrent(folder.path());
    }
    // A destructor body runs before the members are destroyed, so the process has left the folder
    // by the time QTemporaryDir removes it.
    ~work_folder() { QDir::setCurrent(previous); }

    QString path(const char* name) const { return folder.path() + QLatin1Char('/') + QLatin1String(name); }

    // Sets the folder paths start-up would have set (after the window's state was reset).
    void point_state_here() const {
        // Each of the three paths ends in a slash, for example /tmp/x/settings/ for a folder
        // /tmp/x.
        std::snprintf(g_app.g_work_dir, sizeof g_app.g_work_dir, "%s/", qPrintable(folder.path()));
        std::snprintf(g_app.g_keys_dir, sizeof g_app.g_keys_dir, "%s/keys/", qPrintable(folder.path()));
        std::snprintf(g_app.g_settings_dir, sizeof g_app.g_settings_dir, "%s/settings/", qPrintable(folder.path()));
    }
};

// Sends key events as a user would. The box is cleared first because keyClicks adds to the text
// already there; an empty text therefore just leaves the box empty.
void type_into(int id, const char* text) {
    auto* box = control<QLineEdit>(id);
    box->clear();
    QTest::keyClicks(box, QString::fromLatin1(text));
}

void double_click_row(int row) {
    auto* list = control<QListWidget>(ID_ADDR_LIST);
    // visualItemRect answers in the viewport's coordinates, so the mouse events go to the viewport
    // and not to the list itself. The single click comes first, as it does when a user
    // double-clicks.
    const QRect place = list->visualItemRect(list->item(row));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, place.center());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, place.center());
}

// The rows whole, as the list keeps them behind their masked keys.
QStringList rows() {
    QStringList texts;
    auto* list = control<QListWidget>(ID_ADDR_LIST);
    // item(i)->text() would give the masked form, such as "bob,K" and eight dots for "bob,K1". The
    // rows come back in list order, so comparing them checks the sorting too.
    for (int i = 0; i < list->count(); ++i) texts << key_display_row_text(list->item(i));
    return texts;
}

QString status_line() { return control<QLabel>(ID_STATUS_LINE)->text(); }

}  // namespace

// Each slot makes its own work_folder before its window. Locals are destroyed in reverse, so the
// window closes while the folder still exists and is still the current one.
class window_storage_test : public QObject {
    Q_OBJECT

private slots:
    void settings_are_saved_from_the_page_and_shown_after_loading() {
        work_folder here;
        {
            // The inner block closes this window before the second one opens, since both work on
            // the one main window and the one g_app. The folder is declared outside it, so the
            // saved files remain for the second window.
            open_window window;
            here.point_state_here();
            QTest::mouseClick(control(ID_PAGE_SETTINGS), Qt::LeftButton);
            type_into(ID_MY_USER_NAME, "alice");
            type_into(ID_MY_PW, "pw 123");
            type_into(ID_MY_ACCT_NUM, "");
            // A check box reacts only on its indicator and label, so the click goes near the left
            // edge; the widget's centre may lie beyond the label.
            QTest::mouseClick(control(ID_USE_SERVER_2), Qt::LeftButton, {}, QPoint(6, 6));
            QTest::mouseClick(control(ID_SAVE_SETTINGS), Qt::LeftButton);
            QCOMPARE(file_text(here.path("settings/my_username.txt")), std::string("alice"));
            QCOMPARE(file_text(here.path("settings/my_userpw.txt")), std::string("pw 123"));
            QCOMPARE(file_text(here.path("settings/my_acctnum.txt")), std::string());
            QCOMPARE(file_text(here.path("settings/use_serv1.txt")), std::string("0"));
            QCOMPARE(file_text(here.path("settings/use_serv2.txt")), std::string("1"));
            QCOMPARE(file_text(here.path("settings/use_serv3.txt")), std::string("0"));
            struct stat st {};
            QCOMPARE(::stat(qPrintable(here.path("settings/my_userpw.txt")), &st), 0);
            // The mask drops the file type bits: a regular file's 0100600 becomes 0600, which is
            // reading and writing for the owner alone.
            QCOMPARE(st.st_mode & 0777, 0600u);
        }
        // The next run: loaded at start-up, shown when the page opens.
        open_window window;
        // Opening the second window put g_app back to its start-up state, so the paths have to be
        // set again before anything is loaded.
        here.point_state_here();
        load_settings();
        QTest::mouseClick(control(ID_PAGE_SETTINGS), Qt::LeftButton);
        QCOMPARE(control<QLineEdit>(ID_MY_USER_NAME)->text(), QStringLiteral("alice"));
        QCOMPARE(control<QLineEdit>(ID_MY_PW)->text(), QStringLiteral("pw 123"));
        QCOMPARE(control<QLineEdit>(ID_MY_ACCT_NUM)->text(), QString());
        QVERIFY(!control<QCheckBox>(ID_USE_SERVER_1)->isChecked());
        QVERIFY(control<QCheckBox>(ID_USE_SERVER_2)->isChecked());
        QVERIFY(!control<QCheckBox>(ID_USE_SERVER_3)->isChecked());
    }

    void an_entry_is_saved_then_overwritten_only_on_yes() {
        work_folder here;
        open_window window;
        here.point_state_here();
        QTest::mouseClick(control(ID_PAGE_ADDRESS_BOOK), Qt::LeftButton);
        type_into(ID_ADDR_NAME, "bob");
        type_into(ID_ADDR_KEY, "K1");
        QTest::mouseClick(control(ID_SAVE_ADDR_ENTRY), Qt::LeftButton);
        QCOMPARE(file_text(here.path("keys/b.txt")), std::string("bob,K1;\r\n"));
        QCOMPARE(status_line(), QStringLiteral("Success writing New User To New AddrBk: bob"));
        QCOMPARE(rows(), QStringList{QStringLiteral("bob,K1")});

        type_into(ID_ADDR_NAME, "bill");
        type_into(ID_ADDR_KEY, "K2");
        QTest::mouseClick(control(ID_SAVE_ADDR_ENTRY), Qt::LeftButton);
        // bob and bill share keys/b.txt, and the new entry is added after the existing one, not
        // sorted in.
        QCOMPARE(file_text(here.path("keys/b.txt")), std::string("bob,K1;\r\nbill,K2;\r\n"));

        // No has to come first: the file then still holds K1, so a wrongly written K9 would show.
        // After a Yes the file would hold K9 already, and a refused write would look the same as a
        // done one.
        for (auto answer : {QMessageBox::No, QMessageBox::Yes}) {
            type_into(ID_ADDR_NAME, "bob");
            type_into(ID_ADDR_KEY, "K9");
            // Must exist before the click, because the click returns only once the question is
            // answered; the timer in boxes does that meanwhile. A new object each round makes seen
            // start empty.
            message_box_answers boxes({answer});
            QTest::mouseClick(control(ID_SAVE_ADDR_ENTRY), Qt::LeftButton);
            QCOMPARE(boxes.seen.size(), std::size_t{1});
            QVERIFY(boxes.seen[0].question);
            QCOMPARE(boxes.seen[0].caption, std::string("UserName Is Already In Addr. Bk."));
            QCOMPARE(boxes.seen[0].text, std::string("Do you want to over-write the existing entry with your new entry ?"));
            if (answer == QMessageBox::No) {
                QCOMPARE(file_text(here.path("keys/b.txt")), std::string("bob,K1;\r\nbill,K2;\r\n"));
            } else {
                QCOMPARE(file_text(here.path("keys/b.txt")), std::string("bob,K9;\r\nbill,K2;\r\n"));
                QCOMPARE(status_line(), QStringLiteral("Success Modifying User Data To AB File."));
                // The file keeps bob first, while the list shows bill first: the list is sorted
                // and the file is not.
                QCOMPARE(rows(), (QStringList{QStringLiteral("bill,K2"), QStringLiteral("bob,K9")}));
            }
        }
    }

    void a_double_clicked_row_fills_the_boxes_and_getlist_adds_demo_rows() {
        work_folder here;
        open_window window;
        here.point_state_here();
        QTest::mouseClick(control(ID_PAGE_ADDRESS_BOOK), Qt::LeftButton);
        type_into(ID_ADDR_NAME, "carol");
        type_into(ID_ADDR_KEY, "Kc");
        QTest::mouseClick(control(ID_SAVE_ADDR_ENTRY), Qt::LeftButton);
        // Emptied so that the names and keys checked below can come only from the double-clicked
        // rows, not from what was typed here.
        type_into(ID_ADDR_NAME, "");
        type_into(ID_ADDR_KEY, "");

        // The hidden button's command, as the dialog would receive it.
        g_app.g_get_server_list.store(0);
        dlg_click(ID_GET_LIST);
        QCOMPARE(g_app.g_get_server_list.load(), 1);
        // carol stands before User1 although 'U' (85) is below 'c' (99) in ASCII, so the expected
        // order is not plain byte order.
        QCOMPARE(rows(), (QStringList{QStringLiteral("carol,Kc"), QStringLiteral("User1,demo47")}));
        // The demo row and the book row both carry 1 under Qt::UserRole. A role never set would
        // convert to 0, so this shows that a value was stored.
        QCOMPARE(control<QListWidget>(ID_ADDR_LIST)->item(1)->data(Qt::UserRole).toLongLong(), 1);
        QCOMPARE(control<QListWidget>(ID_ADDR_LIST)->item(0)->data(Qt::UserRole).toLongLong(), 1);

        double_click_row(1);
        QCOMPARE(control<QLineEdit>(ID_ADDR_NAME)->text(), QStringLiteral("User1"));
        QCOMPARE(control<QLineEdit>(ID_ADDR_KEY)->text(), QStringLiteral("demo47"));
        double_click_row(0);
        QCOMPARE(control<QLineEdit>(ID_ADDR_NAME)->text(), QStringLiteral("carol"));
        QCOMPARE(control<QLineEdit>(ID_ADDR_KEY)->text(), QStringLiteral("Kc"));

        // A single click selects without loading anything.
        type_into(ID_ADDR_NAME, "");
        auto* list = control<QListWidget>(ID_ADDR_LIST);
        // The name box was just emptied, so a row loaded by this click would show up as "User1".
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(1)).center());
        QCOMPARE(control<QLineEdit>(ID_ADDR_NAME)->text(), QString());

        // The demo rows live in the list only: the page refills it from the book.
        QTest::mouseClick(control(ID_PAGE_ADDRESS_BOOK), Qt::LeftButton);
        QCOMPARE(rows(), QStringList{QStringLiteral("carol,Kc")});
    }

    void the_hidden_self_test_reports_in_a_box_and_writes_its_files() {
        work_folder here;
        open_window window;
        here.point_state_here();
        // No answers are listed, so an information box gets Ok. It has to be in place before
        // dlg_click, which returns only after the report box is closed.
        message_box_answers boxes;
        dlg_click(ID_SELF_TEST);
        QCOMPARE(boxes.seen.size(), std::size_t{1});
        QCOMPARE(boxes.seen[0].caption, std::string("Test3, Test Encryption Status"));
        const std::string& report = boxes.seen[0].text;
        QVERIFY(report.find("Clear text is: Here is 44 chars texts ending with a period.") != std::string::npos);
        // The sample sentence is 44 characters long, spaces and period included; the same final
        // length shows that nothing was added or lost on the way back.
        QVERIFY(report.find("Original length:44") != std::string::npos);
        QVERIFY(report.find("Final length:44") != std::string::npos);
        for (const char* name : {"01_test3_clear.txt", "02_test3_cipher.txt.zuv", "03_test3_cipher.txt.zuv.b16.txt",
                                 "04_test3_cipher-as-decrypted.txt.zuv", "05_test3_clear-as-decrypted.txt",
                                 "09_test3_encryption-report.txt"}) {
            // Checked before the contents are compared, because two missing files would both read
            // as empty and so pass as equal.
            QVERIFY2(exists(here.path(name)), name);
        }
        QCOMPARE(file_text(here.path("05_test3_clear-as-decrypted.txt")), file_text(here.path("01_test3_clear.txt")));
    }
};

QTEST_MAIN(window_storage_test)
#include "window_storage_test.moc"
