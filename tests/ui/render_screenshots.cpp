// Renders the start page and the three pages of the real window offscreen into PNG files, with
// a little sample data, for the documentation: render_screenshots OUTPUT_FOLDER
// (run with QT_QPA_PLATFORM=offscreen; the images are kept in docs/screenshots/).
#include <QApplication>
#include <QPixmap>
#include <QWidget>

#include <cstdio>
#include <cstring>

#include "app/app_state.h"
#include "store/address_book.h"
#include "store/text_utils.h"
#include "ui/control_ids.h"
#include "ui/dialog_ops.h"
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
    const char* folder = argc > 1 ? argv[1] : ".";
    sample_state();
    main_window_open(NO_WORKERS);
    bool saved = save(folder, "start_page");

    dlg_click(ID_PAGE_CHAT);
    dlg_set_text(ID_CONVERSATION, g_app.g_chat_log);
    dlg_set_text(ID_BALANCE, "Bal: 12.50");
    dlg_set_check(ID_I_AM_ONLINE, 1);
    dlg_set_text(ID_TYPING, "See you at noon.");
    dlg_set_text(ID_STATUS_LINE, "Step 8 Complete Sending Chat Text YES");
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
