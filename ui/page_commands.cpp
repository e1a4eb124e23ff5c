// The Chat and Settings page commands: preconditions, the conversation, and the task slots.
//
// The shared texts (conversation, typed text, chat partner) are read and changed only under
// g_app.chat_mutex, and the lock is always released before a dialog operation: an operation may
// wait for the dialog thread, and a worker waiting for it may hold the same lock.
#include "ui/page_commands.h"

#include <cstring>
#include <strings.h>

#include "app/app_state.h"
#include "store/text_utils.h"
#include "store/utf8_text.h"
#include "ui/control_ids.h"
#include "ui/dialog_ops.h"

namespace {

constexpr const char* ME_HEADING = "\r\n=== ME ===\r\n";

// What the typing box held at the last "Send" (UTF-8), before it is cleaned under the lock.
char g_typed_box[TYPED_TEXT_BYTES + 1];

// The conversation as it is when the window shows it, not as it was when this was called.
void show_conversation() {
    dlg_set_text_locked(ID_CONVERSATION, g_app.g_chat_log, g_app.chat_mutex);
    dlg_scroll_to_end(ID_CONVERSATION);
}

// Keeps the conversation within its capacity: when the typed text would reach it, only the
// second half of what is there stays (called with chat_mutex held). The heading counts too:
// a block that does not fit would otherwise be dropped, or appended without its heading.
void make_room_in_conversation(std::size_t typed_length) {
    const std::size_t length = std::strlen(g_app.g_chat_log);
    const bool block_fits = length + std::strlen(ME_HEADING) + typed_length <= CHAT_LOG_CAPACITY;
    if (length + typed_length < CHAT_LOG_CAPACITY && block_fits) return;
    const std::size_t half = utf8_char_start(g_app.g_chat_log, length, length / 2);  // never half a character
    std::memmove(g_app.g_chat_log, g_app.g_chat_log + half, length - half);
    g_app.g_chat_log[length - half] = '\0';
}

void refuse(const char* sound, const char* text, const char* caption) {
    dlg_play_sound(sound);
    dlg_message(text, caption, message_kind::information);
}

void i_am_online_command() {
    const int online = dlg_get_check(ID_I_AM_ONLINE);
    g_app.g_i_am_online.store(online);
    if (online == 1) {
        g_app.g_task_account.store(1);
    } else {
        g_app.g_task_unregister.store(2);
    }
}

void check_online_command() {
    bool missing = false;
    {
        std::lock_guard lock(g_app.chat_mutex);
        missing = chat_partner_missing(g_app.g_chat_user_name);
    }
    if (!missing) {
        g_app.g_partner_armed.store(1);
        g_app.g_task_online.store(3);
        return;
    }
    g_app.g_partner_armed.store(0);
    dlg_message("Please Click The Address Book Button, To Set A User To Chat With ",
                "User To Chat With, Has Not Been Set", message_kind::information);
}

// The three server boxes act as a group that may also be empty: checking one unchecks the
// others; unchecking the checked one leaves none.
void server_box_command(int clicked) {
    g_app.g_use_serv1.store(dlg_get_check(ID_USE_SERVER_1));
    g_app.g_use_serv2.store(dlg_get_check(ID_USE_SERVER_2));
    g_app.g_use_serv3.store(dlg_get_check(ID_USE_SERVER_3));
    struct server_box {
        int id;
        std::atomic<int>* flag;
    };
    const server_box boxes[] = {{ID_USE_SERVER_1, &g_app.g_use_serv1},
                                {ID_USE_SERVER_2, &g_app.g_use_serv2},
                                {ID_USE_SERVER_3, &g_app.g_use_serv3}};
    const server_box* chosen = nullptr;
    for (const server_box& box : boxes) {
        if (box.id == clicked) chosen = &box;
    }
    if (chosen == nullptr || chosen->flag->load() != 1) return;
    for (const server_box& box : boxes) {
        if (&box == chosen) continue;
        dlg_set_check(box.id, 0);
        box.flag->store(0);
    }
}

void clear_conversation_command() {
    {
        std::lock_guard lock(g_app.chat_mutex);
        g_app.g_chat_log[0] = '\0';
    }
    dlg_set_text(ID_CONVERSATION, "");
}

void apply_updates_command() {
    if (g_app.g_update_enabled.load() == 1) {
        g_app.g_task_download.store(6);
        return;
    }
    dlg_message("Downloading of ZuviChat.exe update has not been Enabled.\r\n\r\n"
                "On the Settings page, click the button: Check For Updates\r\n\r\n"
                "Remember that Enabling of Update-Download will only occur if current version you are "
                "running is older than the newest version on the Server.",
                "Download of Update, Not Enabled", message_kind::information);
}

}  // namespace

bool chat_partner_missing(const char* name) {
    return name[0] == '\0' || strcasecmp(name, CHAT_USER_NAME_NOT_SET) == 0;
}

void send_command() {
    bool allowed = true;
    if (g_app.g_i_am_online.load() == 0) {
        refuse(SOUND_NOT_ONLINE, "Click the Checkbox to put yourself On Line", "You Are Not On Line");
        allowed = false;
    }

    dlg_get_text(ID_TYPING, g_typed_box, static_cast<int>(TYPED_TEXT_BYTES + 1));
    bool nothing_typed = false;
    std::size_t typed_length = 0;
    {
        std::lock_guard lock(g_app.chat_mutex);
        typed_length = clean_utf8_text(g_typed_box, std::strlen(g_typed_box), g_app.g_typed_text, TYPED_TEXT_BYTES);
        nothing_typed = typed_length == 0;
    }
    if (nothing_typed) {
        refuse(SOUND_MISSING_INPUT,
               "Type Your Message In The Box Labeled: \r\n TYPE YOUR CHAT TEXT BELOW, THEN CLICK SEND BUTTON",
               "No Text Input");
        allowed = false;
    }

    bool no_partner = false;
    {
        std::lock_guard lock(g_app.chat_mutex);
        no_partner = chat_partner_missing(g_app.g_chat_user_name);
    }
    if (no_partner) {
        refuse(SOUND_MISSING_INPUT, "Please Go To Address Book Tab and Set a User To Chat With.",
               "No chat User Has Been Set");
        allowed = false;
    }
    if (!allowed) return;

    {
        std::lock_guard lock(g_app.chat_mutex);
        // The slot is set with the text in place; the send task copies it under this lock.
        g_app.g_task_send.store(4);
        make_room_in_conversation(typed_length);
        append_bounded(g_app.g_chat_log, ME_HEADING, CHAT_LOG_CAPACITY);
        append_bounded(g_app.g_chat_log, g_app.g_typed_text, CHAT_LOG_CAPACITY);
    }
    show_conversation();
    dlg_set_text(ID_TYPING, "");
}

int page_command(int id) {
    switch (id) {
        case ID_I_AM_ONLINE: i_am_online_command(); return 1;
        case ID_CHECK_ONLINE: check_online_command(); return 1;
        case ID_USE_SERVER_1:
        case ID_USE_SERVER_2:
        case ID_USE_SERVER_3: server_box_command(id); return 1;
        case ID_SEND: send_command(); return 1;
        case ID_GENERATE_KEY: g_app.g_key_request.store(1); return 1;
        case ID_CLEAR_CONVERSATION: clear_conversation_command(); return 1;
        case ID_QUIT: g_app.g_task_unregister.store(22); return 1;
        case ID_REGISTER_HIDDEN: g_app.g_task_account.store(1); return 1;
        case ID_CHECK_UPDATES: g_app.g_task_list.store(7); return 1;
        case ID_APPLY_UPDATES: apply_updates_command(); return 1;
        case ID_DOWNLOAD_NOW: g_app.g_task_download.store(6); return 1;
        default: return 0;
    }
}
