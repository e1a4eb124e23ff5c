// The chat tasks: sending the typed text as an encrypted envelope, and retrieving, decrypting
// and showing an incoming one.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "app/app_state.h"
#include "cipher/envelope_header.h"
#include "cipher/zuvi512_crypt.h"
#include "net/net_state.h"
#include "net/status_markup.h"
#include "net/task_request.h"
#include "net/tasks.h"
#include "store/debug_log.h"
#include "store/text_utils.h"
#include "ui/control_ids.h"
#include "ui/dialog_ops.h"
#include "ui/notification_text.h"

#include <sodium.h>

namespace {

// The newest incoming message as the window's notice needs it: the sender and the first
// characters of the clear text (wiped once handed over). Task engine only.
struct incoming_notice {
    char sender[SETTINGS_TEXT_CAP + 1];
    char text[NOTICE_TEXT_LIMIT + 2];  // one more than a notice shows: it then knows to cut
};
incoming_notice g_incoming;

// Keeps only the second half of the conversation when adding `adding` characters would reach
// its capacity. Caller holds chat_mutex.
void make_room_in_chat_log(std::size_t adding) {
    const std::size_t length = std::strlen(g_app.g_chat_log);
    if (length + adding < CHAT_LOG_CAPACITY) return;
    const std::size_t half = length / 2;
    std::memmove(g_app.g_chat_log, g_app.g_chat_log + half, length - half + 1);
}

}  // namespace

void build_send_chat() {
    g_net.g_current_task = TASK_SEND;
    g_net.g_show_steps = 0;
    take_task_time();
    debug_log("\r\n=== Send Chat Text.  Setting Variables. Time=%s \r\n", g_net.g_task_time);
    set_task_label("Sending Chat Text");
    set_request_parts();

    // The text and the key as they are now: a later "Send" cannot change what is encrypted.
    unsigned length = 0;
    {
        std::lock_guard crypt_lock(g_app.crypt_mutex);
        crypt_work_area& area = g_app.crypt;
        {
            std::lock_guard chat_lock(g_app.chat_mutex);
            length = static_cast<unsigned>(std::strlen(g_app.g_typed_text));
            std::memcpy(area.g_crypt_in, g_app.g_typed_text, length + 1);
            g_app.g_typed_text[0] = '\0';
            copy_bounded(g_net.partner_key, g_app.g_chat_user_key, SETTINGS_TEXT_CAP);
        }
        area.g_crypt_in_len = length;
        debug_log("Send Chat Msg. MsgLen=%u Text=%s \r\n", length, "");
        // A key longer than the key field is cut to it; only the first 64 characters count.
        std::snprintf(area.g_crypt_key, CRYPT_KEY_CAPACITY + 1, "%.*s", static_cast<int>(CRYPT_KEY_CAPACITY), g_net.partner_key);
        sodium_memzero(g_net.partner_key, sizeof g_net.partner_key);
        area.g_crypt_direction = CRYPT_ENCRYPT;
        zuvi512_crypt_area(area, CRYPT_ENCRYPT);
        g_net.g_chatmsg[0] = '\0';
        copy_bounded(g_net.g_chatmsg, area.g_crypt_b16_out, CHATMSG_CAPACITY);
        sodium_memzero(area.g_crypt_in, length);
        sodium_memzero(area.g_crypt_key, sizeof area.g_crypt_key);
        sodium_memzero(area.g_crypt_key64, sizeof area.g_crypt_key64);
    }
    debug_log("Send Chat Msg. Encryption Comlete. B16 encoded Data=%s \r\n", g_net.g_chatmsg);

    build_regdata(lower_case_name::partner, "chatwith");
    debug_log("Send Chat Msg to User. Data=%s \r\n", g_net.g_regdata_log);
    std::snprintf(g_net.body_scratch, REQ_BODY_CAPACITY + 1, "&chatmsg=%s", g_net.g_chatmsg);
    // compose_task_request uses body_scratch for the copy: hand it the suffix in its own buffer.
    static char suffix[CHATMSG_CAPACITY + 16];
    std::memcpy(suffix, g_net.body_scratch, std::strlen(g_net.body_scratch) + 1);
    compose_task_request("a=sendingchattext&regdata=", suffix);
    g_net.g_chatmsg[0] = '\0';
}

void react_send_chat() {
    read_balance();
    debug_log("\r\n\r\nSendChatText. Posx=%d Posy=%d gbuf7=%s  gbuf9=%s\r\n", g_net.balance_start, g_net.balance_end,
              g_net.gbuf7, g_net.gbuf9);
    // A "Send" made while this one was on its way has put a new text in place: leave the slot
    // set so that text goes out on the next pass instead of being dropped.
    bool newer_text_waiting = false;
    {
        std::lock_guard lock(g_app.chat_mutex);
        newer_text_waiting = g_app.g_typed_text[0] != '\0';
    }
    if (!newer_text_waiting) g_app.g_task_send = 0;
    g_net.g_current_task = 0;
}

void build_retrieve_chat() {
    g_net.g_current_task = TASK_RETRIEVE;
    g_net.g_show_steps = 0;
    take_task_time();
    debug_log("\r\n=== Retrieve Chat Msg.  Setting Variables. Time=%s \r\n", g_net.g_task_time);
    set_task_label("Retrieving Chat Text");
    set_request_parts();
    build_regdata(lower_case_name::partner, "chatwith");
    debug_log("Retrieve Chat Msg. Data=%s \r\n", g_net.g_regdata_log);
    compose_task_request("a=retrievingchattext&regdata=", "");
}

namespace {

// Decrypts gbuf8 (from its envelope marker on) with the partner's key and appends the preamble
// and the clear text to the conversation. Gives 1 when the conversation changed.
int show_incoming_message() {
    const char* body = g_net.tsk02.body;
    const std::size_t body_length = std::strlen(body);
    const std::size_t after_markup = static_cast<std::size_t>(g_net.status_end) + 3;
    g_net.gbuf8[0] = '\0';
    g_net.g_preamble[0] = '\0';
    // Nothing after the markup: no message, nothing to show.
    if (after_markup >= body_length) return 0;
    if (body_length - after_markup > INCOMING_TEXT_CAPACITY) {
        char status[200];
        std::snprintf(status, sizeof status, "Refused an incoming message of %zu characters: more than %zu fit.",
                      body_length - after_markup, INCOMING_TEXT_CAPACITY);
        dlg_set_text(ID_STATUS_LINE, status);
        return 0;
    }
    std::memcpy(g_net.gbuf8, body + after_markup, body_length - after_markup + 1);

    int marker_first = 0;
    int marker_last = 0;
    find_text(g_net.gbuf8, ENVELOPE_MARKER, &marker_first, &marker_last);
    const std::size_t m = static_cast<std::size_t>(marker_first);
    std::memcpy(g_net.g_preamble, g_net.gbuf8, m);
    g_net.g_preamble[m] = '\0';
    debug_log("Retrieve Chat Msg, Preparing for decryption: Length of gbuf8 incoming chat text is:%d%s",
              static_cast<int>(std::strlen(g_net.gbuf8)), "\r\n");
    debug_log("Retrieve Chat Msg, Preparing for decryption: gbuf8 incoming chat text is:%s%s", g_net.gbuf8, "\r\n");
    debug_log("Retrieve Chat Msg, Extracted preamble length is:%d  Preamble text is:%s%s",
              static_cast<int>(std::strlen(g_net.g_preamble)), g_net.g_preamble, "\r\n");
    std::memmove(g_net.gbuf8, g_net.gbuf8 + m, std::strlen(g_net.gbuf8 + m) + 1);
    debug_log("Retrieve Chat Msg, Final b16 str to decrypt length:%d%s", static_cast<int>(std::strlen(g_net.gbuf8)),
              "\r\n");
    debug_log("Retrieve Chat Msg, Final b16 str to decrypt:%s%s", g_net.gbuf8, "\r\n");

    std::lock_guard crypt_lock(g_app.crypt_mutex);
    crypt_work_area& area = g_app.crypt;
    copy_bounded(area.g_crypt_b16_in, g_net.gbuf8, CRYPT_B16_CAPACITY);
    area.g_crypt_direction = CRYPT_DECRYPT;
    {
        std::lock_guard chat_lock(g_app.chat_mutex);
        std::snprintf(area.g_crypt_key, CRYPT_KEY_CAPACITY + 1, "%.*s", static_cast<int>(CRYPT_KEY_CAPACITY),
                      g_app.g_chat_user_key);
        std::snprintf(g_incoming.sender, sizeof g_incoming.sender, "%s", g_app.g_chat_user_name);
    }
    debug_log("Retriev Chat Msg, Ready to call Decrypt function%s", "\r\n");
    zuvi512_crypt_area(area, CRYPT_DECRYPT);
    sodium_memzero(area.g_crypt_key, sizeof area.g_crypt_key);
    sodium_memzero(area.g_crypt_key64, sizeof area.g_crypt_key64);

    const std::size_t clear_length =
        area.g_crypt_out_len > 0 ? std::min<std::size_t>(static_cast<std::size_t>(area.g_crypt_out_len), CRYPT_OUT_CAPACITY) : 0;
    std::memcpy(area.g_crypt_clear, area.g_crypt_out, clear_length);
    area.g_crypt_clear[clear_length] = '\0';
    const int decrypted_length = static_cast<int>(std::strlen(area.g_crypt_clear));
    const std::size_t preview = std::min(static_cast<std::size_t>(decrypted_length), sizeof g_incoming.text - 1);
    std::memcpy(g_incoming.text, area.g_crypt_clear, preview);
    g_incoming.text[preview] = '\0';
    // Preamble in front of the clear text; a part that does not fit is left off.
    const std::size_t preamble_length = std::strlen(g_net.g_preamble);
    if (preamble_length + static_cast<std::size_t>(decrypted_length) <= CRYPT_OUT_CAPACITY) {
        std::memmove(area.g_crypt_clear + preamble_length, area.g_crypt_clear, static_cast<std::size_t>(decrypted_length) + 1);
        std::memcpy(area.g_crypt_clear, g_net.g_preamble, preamble_length);
    }
    debug_log("Receive Chat Text: Final Decrypted and Decoded Text, Preamble:%s%s", g_net.g_preamble, "\r\n");
    debug_log("Receive Chat Text: Final Decrypted and Decoded Text Leng:%d%s", decrypted_length, "\r\n");
    debug_log("Receive Chat Text: Final Decrypted and Decoded Text:%s%s", "", "\r\n");

    {
        std::lock_guard chat_lock(g_app.chat_mutex);
        make_room_in_chat_log(std::strlen(g_net.gbuf8) + preamble_length);
        append_bounded(g_app.g_chat_log, "\r\n", CHAT_LOG_CAPACITY);
        append_bounded(g_app.g_chat_log, area.g_crypt_clear, CHAT_LOG_CAPACITY);
        std::memcpy(g_net.chat_log_view, g_app.g_chat_log, std::strlen(g_app.g_chat_log) + 1);
    }
    sodium_memzero(area.g_crypt_clear, std::strlen(area.g_crypt_clear));
    sodium_memzero(area.g_crypt_out, clear_length);
    return 1;
}

}  // namespace

void react_retrieve_chat() {
    debug_log("\r\n\r\nReceivedMsg=%s\r\ngbuf7=%s\r\n", g_net.tsk02.body, g_net.gbuf7);
    if (std::strncmp(g_net.gbuf7, "YES", 3) == 0 && show_incoming_message() == 1) {
        dlg_set_text(ID_CONVERSATION, g_net.chat_log_view);
        dlg_scroll_to_end(ID_CONVERSATION);
        sodium_memzero(g_net.chat_log_view, std::strlen(g_net.chat_log_view));
        dlg_message_arrived(g_incoming.sender, g_incoming.text);
        sodium_memzero(g_incoming.text, sizeof g_incoming.text);
    }
    g_app.g_task_retrieve = 0;
    g_net.g_current_task = 0;
}
