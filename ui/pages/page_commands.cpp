// The Chat and Settings page commands: preconditions, the conversation, the outgoing queue and
// the task slots.
//
// The shared texts (conversation, chat partner) and the outgoing queue are read and changed
// only under g_app.chat_mutex, and the lock is always released before a dialog operation: an
// operation may wait for the dialog thread, and a worker waiting for it may hold the same lock.
#include "ui/pages/page_commands.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include <sodium.h>
#include <strings.h>

#include "net/conversation_history.h"
#include "net/message_marks.h"
#include "net/outgoing_queue.h"
#include "net/send_chat_task.h"
#include "net/sign_off.h"
#include "state/app_state.h"
#include "state/control_ids.h"
#include "state/dialog_ops.h"
#include "state/text_utils.h"
#include "store/debug_log.h"
#include "store/online_at_start.h"
#include "store/history_file.h"
#include "store/utf8_text.h"

namespace {

// What the typing box held at the last "Send" (UTF-8), with room beyond the longest message so
// that a text too long is told from one that just fits, and the same text cleaned.
char g_typed_box[TYPED_TEXT_BYTES + 16 + 1];
char g_typed_clean[TYPED_TEXT_BYTES + 16 + 1];
// The chat partner as "Send" took it, name and key together, and the sealed message.
char g_send_partner[SETTINGS_TEXT_CAP + 1];
char g_send_key[SETTINGS_TEXT_CAP + 1];
char g_sealed[SEALED_CAPACITY + 1];

// Characters as the typing box counts them: a line break (CR LF on our side) is one.
std::size_t typed_characters(const char* text, std::size_t length) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) == 0x80) continue;  // inside a character
        if (c == '\r' && i + 1 < length && text[i + 1] == '\n') continue;
        ++count;
    }
    return count;
}

// The conversation as it is when the window shows it, not as it was when this was called.
void show_conversation() {
    dlg_set_text_locked(ID_CONVERSATION, g_app.g_chat_log, g_app.chat_mutex);
    dlg_scroll_to_end(ID_CONVERSATION);
}

void refuse(const char* sound, const char* text, const char* caption) {
    dlg_play_sound(sound);
    dlg_message(text, caption, message_kind::information);
}

void i_am_online_command() {
    const int online = dlg_get_check(ID_I_AM_ONLINE);
    g_app.g_i_am_online.store(online);
    // The choice outlives the run: a program that ends or crashes online is online again at start.
    remember_online(g_app.g_settings_dir, online);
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
    offer_to_delete_history();
}

void quit_command() {
    ask_about_waiting_messages();
    begin_sign_off(1);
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

    // The capacity passed counts the terminator.
    dlg_get_text(ID_TYPING, g_typed_box, static_cast<int>(sizeof g_typed_box));
    const std::size_t typed_length =
        clean_utf8_text(g_typed_box, std::strlen(g_typed_box), g_typed_clean, sizeof g_typed_clean - 1);
    sodium_memzero(g_typed_box, sizeof g_typed_box);
    if (typed_length == 0) {
        refuse(SOUND_MISSING_INPUT,
               "Type Your Message In The Box Labeled: \r\n TYPE YOUR CHAT TEXT BELOW, THEN CLICK SEND BUTTON",
               "No Text Input");
        allowed = false;
    }

    bool no_partner = false;
    {
        // Name and key together: the message goes to the partner it was typed to.
        std::lock_guard lock(g_app.chat_mutex);
        no_partner = chat_partner_missing(g_app.g_chat_user_name);
        std::memcpy(g_send_partner, g_app.g_chat_user_name, sizeof g_send_partner);
        std::memcpy(g_send_key, g_app.g_chat_user_key, sizeof g_send_key);
    }
    if (no_partner) {
        refuse(SOUND_MISSING_INPUT, "Please Go To Address Book Tab and Set a User To Chat With.",
               "No chat User Has Been Set");
        allowed = false;
    }
    if (allowed && typed_characters(g_typed_clean, typed_length) > TYPED_TEXT_CAPACITY) {
        char status[200];
        std::snprintf(status, sizeof status,
                      "Not sent: the text is longer than %zu characters, the most one message takes. Shorten it or "
                      "send it in parts.",
                      TYPED_TEXT_CAPACITY);
        dlg_set_text(ID_STATUS_LINE, status);
        allowed = false;
    }
    if (!allowed) {
        sodium_memzero(g_send_key, sizeof g_send_key);
        sodium_memzero(g_typed_clean, typed_length);
        return;
    }

    debug_log("Send Chat Msg. MsgLen=%u Text=%s \r\n", static_cast<unsigned>(typed_length), "");
    const int sealed = seal_chat_text(g_typed_clean, typed_length, g_send_key, g_sealed);
    int added = 0;
    if (sealed == 1) {
        // The message and its heading go in together, so the marks stay in step with the queue.
        std::lock_guard lock(g_app.chat_mutex);
        added = outgoing_add(g_send_partner, g_sealed);
        if (added == 1) append_own_message(g_typed_clean);
    }
    if (added == 1) history_record(g_send_partner, g_send_key, HISTORY_OWN, g_sealed);
    sodium_memzero(g_send_key, sizeof g_send_key);
    g_sealed[0] = '\0';
    sodium_memzero(g_typed_clean, typed_length);
    if (added == 0) {
        char status[200];
        std::snprintf(status, sizeof status,
                      "Not sent: %d messages (or %zu bytes) already wait to go out. Your text stays in the box: send "
                      "it again once some have gone.",
                      OUTGOING_QUEUE_MESSAGES, OUTGOING_QUEUE_BYTES);
        dlg_set_text(ID_STATUS_LINE, sealed == 1 ? status : "Not sent: the text could not be encrypted.");
        return;
    }
    ask_for_due_send();
    show_conversation();
    dlg_set_text(ID_TYPING, "");
    if (outgoing_file_written() == 0) {
        dlg_set_text(ID_STATUS_LINE,
                     "The messages waiting to go out could not be kept in settings/: they are lost if ZuviChat ends "
                     "before they are sent.");
    }
}

void ask_about_waiting_messages() {
    const int waiting = outgoing_count();
    // Asked once: a second Quit (or the close box after Quit) finds the answer given.
    if (waiting == 0 || sign_off_asked()) return;
    char text[400];
    std::snprintf(text, sizeof text,
                  "%d message%s not sent yet.\r\n\r\nDiscard %s?\r\n\r\nNo (the default) keeps %s: %s sent "
                  "once you are online at the next start.",
                  waiting, waiting == 1 ? " is" : "s are", waiting == 1 ? "it" : "them", waiting == 1 ? "it" : "them",
                  waiting == 1 ? "it is" : "they are");
    if (dlg_message(text, "Messages Not Sent Yet", message_kind::question) != MESSAGE_ANSWER_YES) return;
    {
        std::lock_guard lock(g_app.chat_mutex);
        outgoing_discard_all();
        mark_every_waiting_message("not sent: discarded");
    }
    show_conversation();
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
        case ID_QUIT: quit_command(); return 1;
        case ID_REGISTER_HIDDEN: g_app.g_task_account.store(1); return 1;
        case ID_CHECK_UPDATES: g_app.g_task_list.store(7); return 1;
        case ID_APPLY_UPDATES: apply_updates_command(); return 1;
        case ID_DOWNLOAD_NOW: g_app.g_task_download.store(6); return 1;
        default: return 0;
    }
}
