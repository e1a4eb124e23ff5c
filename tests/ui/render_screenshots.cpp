// Renders the real window into PNG files, with a little sample data, for the documentation
// (the images are kept in docs/screenshots/):
//
//   render_screenshots OUTPUT_FOLDER            the start page of a first start and the three
//                                               pages (run with QT_QPA_PLATFORM=offscreen)
//   render_screenshots --desktop OUTPUT_FOLDER  the window on a desktop, with its caption, and
//                                               the notification of a message that arrives while
//                                               another program is in front (scripts/screenshots
//                                               gives it a desktop under Xvfb)
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <cstdio>
#include <cstring>

#include "state/app_state.h"
#include "state/control_ids.h"
#include "state/dialog_ops.h"
#include "state/text_utils.h"
#include "store/address_book.h"
#include "ui/qt_main_window.h"

namespace {

const dialog_workers NO_WORKERS = {nullptr, nullptr, nullptr, 0};

void sample_state() {
    reset_app_state();
    std::strcpy(g_app.g_addr_book, "alice,Q7fK2mZp9LrT4sWx8bNc1VyD;\r\nbob,H3jR8tLq2WnZ5xCv7mKp0sFa;\r\n"
                                   "carol,Z9pL4kQw2XrT7bNm1VcJ8sHd;\r\n");
    g_app.g_addr_book_entries = count_char(g_app.g_addr_book, ',');
    g_app.g_addr_book_length = static_cast<int>(std::strlen(g_app.g_addr_book));
    std::snprintf(g_app.g_addr_book_totals, sizeof g_app.g_addr_book_totals,
                  "AddrBk Scan. Found: 3 files.  AddrBk Tot Entries: %d   Tot Leng: %d", g_app.g_addr_book_entries,
                  g_app.g_addr_book_length);
    std::strcpy(g_app.g_my_user_name, "dave");
    std::strcpy(g_app.g_my_user_pw, "correct horse");
    std::strcpy(g_app.g_my_acct_num, "100245");
    g_app.g_use_serv1.store(1);
    std::lock_guard lock(g_app.chat_mutex);
    std::strcpy(g_app.g_chat_user_name, "bob");
    std::strcpy(g_app.g_chat_user_key, "H3jR8tLq2WnZ5xCv7mKp0sFa");
    std::strcpy(g_app.g_chat_user_status, "Online");
    std::strcpy(g_app.g_chat_log, "\r\n=== ME ===  [sent]\r\nHi Bob, are you there?\r\n=== BOB ===\r\n"
                                  "Yes. Did the new key arrive?\r\n=== ME ===  [sending]\r\nIt did, thanks.");
}

void wait_ms(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool save_picture(const QPixmap& picture, const char* folder, const char* name) {
    const QString path = QStringLiteral("%1/%2.png").arg(QString::fromLocal8Bit(folder), QLatin1String(name));
    if (picture.save(path)) return true;
    std::fprintf(stderr, "cannot write %s\n", path.toLocal8Bit().constData());
    return false;
}

void show_chat_page() {
    dlg_click(ID_PAGE_CHAT);
    dlg_set_text(ID_CONVERSATION, g_app.g_chat_log);
    dlg_set_text(ID_BALANCE, "Bal: 12.50");
    dlg_set_check(ID_I_AM_ONLINE, 1);
    dlg_set_text(ID_TYPING, "See you at noon.");
    dlg_set_text(ID_STATUS_LINE, "Step 8 Complete Sending Chat Text YES");
}

// The window as the desktop shows it (frame, caption), then in the background when a message
// arrives: the caption counts it and the desktop's notification service shows who sent it.
int desktop_shots(const char* folder) {
    sample_state();
    main_window_open(NO_WORKERS);
    show_chat_page();
    main_window()->move(24, 24);
    wait_ms(1500);  // mapped, framed by the window manager, drawn
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect frame = main_window()->frameGeometry().adjusted(-8, -8, 8, 8);
    bool saved = save_picture(screen->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()), folder,
                              "titled_window");

    QLabel other(QStringLiteral("Another program the user has turned to."));
    other.setWindowTitle(QStringLiteral("Another program"));
    other.setAlignment(Qt::AlignCenter);
    other.setGeometry(560, 330, 640, 360);
    other.show();
    other.activateWindow();
    wait_ms(1000);
    dlg_message_arrived("bob", "Yes. See you at noon.");
    wait_ms(2000);  // the notification service draws its bubble
    saved = save_picture(screen->grabWindow(0), folder, "notification") && saved;
    main_window_destroy();
    return saved ? 0 : 1;
}

bool save(const char* folder, const char* name) {
    QCoreApplication::processEvents();
    const QString path = QStringLiteral("%1/%2.png").arg(QString::fromLocal8Bit(folder), QLatin1String(name));
    if (main_window()->grab().save(path)) return true;
    std::fprintf(stderr, "cannot write %s\n", path.toLocal8Bit().constData());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    if (argc > 2 && std::strcmp(argv[1], "--desktop") == 0) return desktop_shots(argv[2]);
    const char* folder = argc > 1 ? argv[1] : ".";

    // A first start: nothing saved yet, so the start page says what to fill in.
    reset_app_state();
    std::strcpy(g_app.g_my_user_name, "No data on disk");
    std::strcpy(g_app.g_addr_book_totals, "AddrBk Scan. Found: 0 files.  AddrBk Tot Entries: 0   Tot Leng: 0");
    main_window_open(NO_WORKERS);
    bool saved = save(folder, "start_page");
    main_window_destroy();

    sample_state();
    main_window_open(NO_WORKERS);
    show_chat_page();
    saved = save(folder, "chat_page") && saved;

    dlg_click(ID_PAGE_ADDRESS_BOOK);
    dlg_set_text(ID_ADDR_NAME, "erin");
    dlg_set_text(ID_ADDR_KEY, "aB3dE5gH7jK9mN1pQ3sT5vW7yZ9bC1eF3hJ5kL7nP9rS1uV3xY5zA7cD9fG1iK");
    dlg_set_text(ID_STATUS_LINE, "Key Create: 100% ============");
    saved = save(folder, "address_book_page") && saved;

    dlg_click(ID_PAGE_SETTINGS);
    dlg_set_text(ID_STATUS_LINE, "Step 8 Complete Get-Server-Lists YES");
    saved = save(folder, "settings_page") && saved;

    main_window_destroy();
    return saved ? 0 : 1;
}
