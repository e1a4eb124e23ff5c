// The retrieve-chat task: retrieving, decrypting and showing an incoming message. Sending is in
// net/send_chat_task.cpp.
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

#include <sodium.h>

namespace {

// Keeps only the second half of the conversation when adding `adding` characters would reach
// its capacity. Caller holds chat_mutex.
void make_room_in_chat_log(std::size_t adding) {
    const std::size_t length = std::strlen(g_app.g_chat_log);
    if (length + adding < CHAT_LOG_CAPACITY) return;
    const std::size_t half = length / 2;
    std::memmove(g_app.g_chat_log, g_app.g_chat_log + half, length - half + 1);
}

}  // namespace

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
    }
    g_app.g_task_retrieve = 0;
    g_net.g_current_task = 0;
}
