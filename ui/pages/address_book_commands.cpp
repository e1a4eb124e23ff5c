// The Address Book page's commands on the chat partner and the list: a double-click on a row,
// "I Want To Chat With Above User", "Clear This Chat User" and the hidden "GetList", and the
// routing of the page's command ids (the list and saving an entry are in address_book_page.cpp).
#include "ui/pages/address_book_page.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include <strings.h>

#include "net/conversation_history.h"
#include "state/app_state.h"
#include "state/control_ids.h"
#include "state/dialog_ops.h"
#include "state/text_utils.h"
#include "store/address_book.h"

namespace {

constexpr int ENTRY_BOX_CAPACITY = 100;

// Rows added by "GetList" since the program started; only the dialog thread counts.
int g_demo_rows = 0;

void take_selected_row() {
    const int row = dlg_list_selection();
    if (row == LIST_NO_SELECTION) return;
    char text[ADDR_ENTRY_CAP + 1];
    if (dlg_list_row_text(row, text, static_cast<int>(sizeof text)) < 0) return;
    char name[ADDR_ENTRY_CAP + 1];
    char key[ADDR_ENTRY_CAP + 1];
    split_entry(text, name, ADDR_ENTRY_CAP, key, ADDR_ENTRY_CAP);
    dlg_set_text(ID_ADDR_NAME, name);
    dlg_set_text(ID_ADDR_KEY, key);
}

void choose_chat_user() {
    char name[ENTRY_BOX_CAPACITY];
    char key[ENTRY_BOX_CAPACITY];
    dlg_get_text(ID_ADDR_NAME, name, ENTRY_BOX_CAPACITY);
    dlg_get_text(ID_ADDR_KEY, key, ENTRY_BOX_CAPACITY);
    bool continuing = false;
    {
        std::lock_guard lock(g_app.chat_mutex);
        // The same partner again, mid-conversation: the conversation (and its marks) stays.
        continuing = strcasecmp(g_app.g_chat_user_name, name) == 0 && strcmp(g_app.g_chat_user_key, key) == 0 &&
                     g_app.g_chat_log[0] != '\0';
        copy_bounded(g_app.g_chat_user_name, name, SETTINGS_TEXT_CAP);
        copy_bounded(g_app.g_chat_user_key, key, SETTINGS_TEXT_CAP);
    }
    // Another partner: only theirs is shown, and nothing when none is kept.
    if (!continuing && show_kept_conversation(name, key) == 0) {
        {
            std::lock_guard lock(g_app.chat_mutex);
            g_app.g_chat_log[0] = '\0';
        }
        dlg_set_text(ID_CONVERSATION, "");
    }
    // The partner is in place before the engine is asked about it.
    g_app.g_task_online.store(3);
}

void clear_chat_user() {
    {
        std::lock_guard lock(g_app.chat_mutex);
        copy_bounded(g_app.g_chat_user_name, CHAT_USER_NAME_NOT_SET, SETTINGS_TEXT_CAP);
        copy_bounded(g_app.g_chat_user_key, CHAT_USER_KEY_NOT_SET, SETTINGS_TEXT_CAP);
        copy_bounded(g_app.g_chat_user_status, CHAT_USER_STATUS_NOT_ONLINE, SETTINGS_TEXT_CAP);
    }
    dlg_set_text(ID_CHAT_NAME, CHAT_USER_NAME_NOT_SET);
    dlg_set_text(ID_CHAT_KEY, CHAT_USER_KEY_NOT_SET);
    dlg_set_text(ID_CHAT_STATUS, CHAT_USER_STATUS_NOT_ONLINE);
    g_app.g_partner_armed.store(0);
}

void add_demo_row() {
    g_app.g_get_server_list.store(1);
    ++g_demo_rows;
    char row[40];
    std::snprintf(row, sizeof row, "User%d,demo47", g_demo_rows);
    const int index = dlg_list_add(row);
    dlg_list_set_data(index, g_demo_rows);
    dlg_focus(ID_ADDR_LIST);
}

}  // namespace

int address_book_command(int id) {
    switch (id) {
        case ID_SAVE_ADDR_ENTRY: save_address_entry(); return 1;
        case ID_ADDR_LIST: take_selected_row(); return 1;
        case ID_CHAT_WITH_USER: choose_chat_user(); return 1;
        case ID_CLEAR_CHAT_USER: clear_chat_user(); return 1;
        case ID_GET_LIST: add_demo_row(); return 1;
        default: return 0;
    }
}
