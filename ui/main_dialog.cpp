// The main dialog's procedure: opening, page switches and command routing.
#include "ui/main_dialog.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "net/sign_off.h"
#include "net/task_engine.h"
#include "state/app_state.h"
#include "state/control_ids.h"
#include "state/dialog_ops.h"
#include "store/address_book.h"
#include "store/settings_files.h"
#include "ui/page_controls.h"
#include "ui/pages/address_book_page.h"
#include "store/online_at_start.h"
#include "ui/pages/key_worker.h"
#include "ui/pages/page_commands.h"
#include "ui/pages/self_test.h"
#include "ui/pages/settings_page.h"
#include "ui/window_title.h"

const dialog_workers PROGRAM_WORKERS = {key_worker, task_engine, heartbeat, 1000};

namespace {

constexpr const char* WELCOME_TEXT =
    "Welcome to ZuviChat. Two things to fill in before the first chat, in this order:\r\n"
    "1. Settings: your user name, password and account number (from your chat server's administrator), "
    "then \"Save All Settings On This Page\".\r\n"
    "2. Address Book: your correspondent's user name and the key you both agreed on (or \"Generate 512 bit "
    "Random Key\" and hand it over by a safe way), then \"Save Above User To My Address Book\" and "
    "\"I Want To Chat With Above User\".\r\n"
    "Then, on Chat: tick \"I AM Online\", type, and press Enter.";

// Nothing saved yet: no settings and an empty address book, as in a folder used for the
// first time.
bool first_start() {
    bool no_user = false;
    {
        std::lock_guard lock(g_app.settings_mutex);
        no_user = g_app.g_my_user_name[0] == '\0' || std::strcmp(g_app.g_my_user_name, NO_DATA_ON_DISK) == 0;
    }
    return no_user && g_app.g_addr_book_entries == 0;
}

void show_welcome_on_first_start() {
    const bool due = first_start();
    dlg_set_text(ID_WELCOME, due ? WELCOME_TEXT : "");
    if (!due) dlg_show(ID_WELCOME, 0);
}

// After "I Want To Chat With Above User": the chosen partner in the status line and the caption.
void announce_partner() {
    static char partner[SETTINGS_TEXT_CAP + 1];
    {
        std::lock_guard lock(g_app.chat_mutex);
        std::memcpy(partner, g_app.g_chat_user_name, sizeof partner);
    }
    refresh_window_title();
    if (chat_partner_missing(partner)) return;
    static char status[SETTINGS_TEXT_CAP + 40];
    std::snprintf(status, sizeof status, "Now chatting with %s", partner);
    dlg_set_text(ID_STATUS_LINE, status);
}

void start_detached(void (*body)()) {
    if (body != nullptr) std::thread(body).detach();
}

void open_address_book_page() {
    apply_page_visibility(dialog_page::address_book);
    dlg_set_text(ID_ADDR_NAME, "");
    dlg_set_text(ID_ADDR_KEY, "");
    fill_address_list();
}

void open_settings_page() {
    apply_page_visibility(dialog_page::settings);
    // Copies taken under the lock the task engine reads (and lower-cases) them under.
    static char name[SETTINGS_TEXT_CAP + 1];
    static char password[SETTINGS_TEXT_CAP + 1];
    static char account[SETTINGS_TEXT_CAP + 1];
    {
        std::lock_guard lock(g_app.settings_mutex);
        std::memcpy(name, g_app.g_my_user_name, sizeof name);
        std::memcpy(password, g_app.g_my_user_pw, sizeof password);
        std::memcpy(account, g_app.g_my_acct_num, sizeof account);
    }
    dlg_set_text(ID_MY_USER_NAME, name);
    dlg_set_text(ID_MY_PW, password);
    dlg_set_text(ID_MY_ACCT_NUM, account);
    // The password leaves this copy as soon as the box holds it.
    std::memset(password, 0, sizeof password);
    // Only the value 1 checks a box; every box is set either way.
    dlg_set_check(ID_USE_SERVER_1, g_app.g_use_serv1.load() == 1 ? 1 : 0);
    dlg_set_check(ID_USE_SERVER_2, g_app.g_use_serv2.load() == 1 ? 1 : 0);
    dlg_set_check(ID_USE_SERVER_3, g_app.g_use_serv3.load() == 1 ? 1 : 0);
}

void open_chat_page() {
    apply_page_visibility(dialog_page::chat);
    // Copies taken under the lock; the operations run without it.
    static char name[SETTINGS_TEXT_CAP + 1];
    static char key[SETTINGS_TEXT_CAP + 1];
    static char status[SETTINGS_TEXT_CAP + 1];
    {
        std::lock_guard lock(g_app.chat_mutex);
        std::snprintf(name, sizeof name, "%s", g_app.g_chat_user_name);
        std::snprintf(key, sizeof key, "%s", g_app.g_chat_user_key);
        std::snprintf(status, sizeof status, "%s", g_app.g_chat_user_status);
    }
    dlg_set_text(ID_CHAT_NAME, name);
    dlg_set_text(ID_CHAT_KEY, key);
    dlg_set_text(ID_CHAT_STATUS, status);
}

// Messages kept from the last run are in the conversation before the window opens.
void show_conversation_at_start() {
    static char view[CHAT_LOG_CAPACITY + 1];
    {
        std::lock_guard lock(g_app.chat_mutex);
        std::memcpy(view, g_app.g_chat_log, std::strlen(g_app.g_chat_log) + 1);
    }
    if (view[0] == '\0') return;
    dlg_set_text(ID_CONVERSATION, view);
    dlg_scroll_to_end(ID_CONVERSATION);
}

}  // namespace

void main_dialog_open(const dialog_workers& workers) {
    apply_page_visibility(dialog_page::start);
    dlg_set_text(ID_STATUS_LINE, g_app.g_addr_book_totals);
    char version[32];
    std::snprintf(version, sizeof version, "Ver %d", g_app.g_program_version);
    dlg_set_text(ID_VERSION, version);
    show_welcome_on_first_start();
    refresh_window_title();
    show_conversation_at_start();
    // Online when the program last ended or crashed: online again, and what waits goes on.
    if (online_at_start(g_app.g_settings_dir)) {
        dlg_set_check(ID_I_AM_ONLINE, 1);
        g_app.g_i_am_online.store(1);
        g_app.g_task_account.store(1);
    }
    start_detached(workers.key_worker);
    start_detached(workers.task_engine);
    start_detached(workers.heartbeat);
    if (workers.opening_pause_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(workers.opening_pause_ms));
    }
    g_app.g_get_server_list.store(1);
}

int main_dialog_command(int id) {
    switch (id) {
        case ID_OK_CLOSE: dlg_click(ID_SEND); return 1;
        case ID_PAGE_ADDRESS_BOOK: open_address_book_page(); return 1;
        case ID_PAGE_SETTINGS: open_settings_page(); return 1;
        case ID_PAGE_CHAT: open_chat_page(); return 1;
        case ID_SAVE_SETTINGS:
            save_settings();
            refresh_window_title();
            return 1;
        case ID_CHAT_WITH_USER:
            address_book_command(id);
            announce_partner();
            return 1;
        case ID_CLEAR_CHAT_USER:
            address_book_command(id);
            refresh_window_title();
            return 1;
        case ID_SAVE_ADDR_ENTRY:
        case ID_ADDR_LIST:
        case ID_GET_LIST: address_book_command(id); return 1;
        case ID_SELF_TEST: encryption_self_test(); return 1;
        default: return page_command(id);
    }
}

void main_dialog_close() {
    // The window goes at once; the program signs off behind it (see finish_sign_off).
    ask_about_waiting_messages();
    begin_sign_off(0);
    dlg_end(0);
}
