// The send-chat task over the outgoing queue, and the sealing of a typed text at "Send".
#include "net/send_chat_task.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include <sodium.h>

#include "cipher/zuvi512_crypt.h"
#include "net/awaiting_delivery.h"
#include "net/conversation_history.h"
#include "net/http_exchange.h"
#include "net/message_marks.h"
#include "net/net_pacing.h"
#include "net/outgoing_queue.h"
#include "net/sign_off.h"
#include "net/status_markup.h"
#include "net/task_request.h"
#include "net/tasks.h"
#include "state/app_state.h"
#include "state/control_ids.h"
#include "state/dialog_ops.h"
#include "state/text_utils.h"
#include "store/debug_log.h"
#include "store/history_file.h"

namespace {

// The message being sent: taken from the queue by the builder, for the reaction.
std::uint64_t g_sending_serial = 0;
char g_sending_partner[SETTINGS_TEXT_CAP + 1];
char g_sending_id[HISTORY_RECORD_ID_DIGITS + 1];  // its record in the kept conversation
// The conversation as the engine shows it (only the engine's thread uses it).
char g_view[CHAT_LOG_CAPACITY + 1];

struct refusal {
    const char* word;  // found anywhere in the status text
    const char* reason;
    bool transient;
};

// Looked for in this order: the more particular words first.
constexpr refusal REFUSALS[] = {
    {"FailServerBusy", "server busy", true},
    {"FailServerError", "server error", true},
    {"TooManyFailures", "too many failed log-ins, try again later", false},
    {"FailSendLogin", "the server did not accept your user name or password", false},
    {"FailSendNoBalance", "no credit left", false},
    {"FailSendNoSuchUser", "no such user", false},
    {"FailSendBadMessage", "the server refused a message this long", false},
    {"FailTooLarge", "the server refused a message this long", false},
    {"FailBadRequest", "the server could not read the request", false},
    {"FailNotFound", "the server does not take chat messages at this address", false},
    {"FailMethodNotAllowed", "the server does not take chat messages at this address", false},
};

// The conversation as it is now, into the window.
void show_conversation() {
    {
        std::lock_guard lock(g_app.chat_mutex);
        std::memcpy(g_view, g_app.g_chat_log, std::strlen(g_app.g_chat_log) + 1);
    }
    dlg_set_text(ID_CONVERSATION, g_view);
    dlg_scroll_to_end(ID_CONVERSATION);
}

void mark_and_show(const char* mark) {
    int changed = 0;
    {
        std::lock_guard lock(g_app.chat_mutex);
        changed = mark_oldest_message(mark);
    }
    if (changed == 1) show_conversation();
}

// The message is done with, one way or the other: its final mark and its place in the queue
// change together, so the marks stay in step with the queue. sent_id: the id the server gave a
// message it took (0 when it named none), so that the message waits for its delivery; -1 for
// a message that was not sent.
void finish_message(const char* mark, std::int64_t sent_id = -1) {
    // The kept state first: a crash before the queue is written leaves it waiting there, and
    // sent again, which the queue shows.
    if (sent_id >= 0) history_record_state(g_sending_partner, g_sending_id, HISTORY_STATE_SENT);
    int changed = 0;
    {
        std::lock_guard lock(g_app.chat_mutex);
        changed = mark_oldest_message(mark);
        if (changed == 1 && sent_id >= 0) awaiting_delivery_add(g_sending_partner, sent_id, g_sending_id);
        outgoing_remove_oldest(g_sending_serial);
    }
    if (changed == 1) show_conversation();
}

// The id a send reply names right after its markup ("]]id=N"), or 0 when it names none.
std::int64_t id_after_markup(const char* body) {
    const char* at = std::strstr(body, "]]");
    if (at == nullptr || std::strncmp(at + 2, "id=", 3) != 0) return 0;
    std::int64_t id = 0;
    int digits = 0;
    for (const char* d = at + 5; *d >= '0' && *d <= '9'; ++d) {
        if (++digits > 18) return 0;
        id = id * 10 + (*d - '0');
    }
    return id;
}

void end_task() {
    g_app.g_task_send = 0;
    g_net.g_current_task = 0;
    g_net.failed_attempts = 0;
    g_net.g_show_steps = 1;
}

void try_later(const char* reason) {
    const int failures = outgoing_oldest_failures();
    long long pause = g_network_pacing.retry_first_ms.load();
    for (int i = 0; i < failures && pause < g_network_pacing.retry_longest_ms.load(); ++i) pause *= 2;
    if (pause > g_network_pacing.retry_longest_ms.load()) pause = g_network_pacing.retry_longest_ms.load();
    outgoing_try_later(g_sending_serial, static_cast<int>(pause));
    char mark[MARK_CAPACITY + 1];
    format_retry_mark(mark, reason);
    mark_and_show(mark);
    char status[MARK_CAPACITY + 100];
    std::snprintf(status, sizeof status, "Message not sent yet (%s): trying again in %lld s.", reason,
                  (pause + 999) / 1000);
    dlg_set_text(ID_STATUS_LINE, status);
    end_task();
}

void refused(const char* reason) {
    history_record_state(g_sending_partner, g_sending_id, nullptr, reason);
    char mark[MARK_CAPACITY + 1];
    format_refused_mark(mark, reason);
    finish_message(mark);
    char status[SETTINGS_TEXT_CAP + MARK_CAPACITY + 100];
    std::snprintf(status, sizeof status, "A message to %s was not sent: %s.", g_sending_partner, reason);
    dlg_set_text(ID_STATUS_LINE, status);
    end_task();
}

}  // namespace

int seal_chat_text(const char* text, std::size_t length, const char* key, char* b16) {
    b16[0] = '\0';
    if (length > CRYPT_IN_CAPACITY) return 0;
    std::lock_guard crypt_lock(g_app.crypt_mutex);
    crypt_work_area& area = g_app.crypt;
    std::memcpy(area.g_crypt_in, text, length);
    area.g_crypt_in[length] = '\0';
    area.g_crypt_in_len = static_cast<unsigned>(length);
    // The header's name fields stay empty in what this client sends, whatever the last
    // decryption left in them.
    area.g_crypt_nickname[0] = '\0';
    area.g_crypt_file_name[0] = '\0';
    // A key longer than the key field is cut to it; only the first 64 characters count.
    std::snprintf(area.g_crypt_key, CRYPT_KEY_CAPACITY + 1, "%.*s", static_cast<int>(CRYPT_KEY_CAPACITY), key);
    area.g_crypt_direction = CRYPT_ENCRYPT;
    zuvi512_crypt_area(area, CRYPT_ENCRYPT);
    const std::size_t out = std::strlen(area.g_crypt_b16_out);
    const int fits = out > 0 && out <= SEALED_CAPACITY ? 1 : 0;
    if (fits == 1) std::memcpy(b16, area.g_crypt_b16_out, out + 1);
    sodium_memzero(area.g_crypt_in, length);
    sodium_memzero(area.g_crypt_key, sizeof area.g_crypt_key);
    sodium_memzero(area.g_crypt_key64, sizeof area.g_crypt_key64);
    return fits;
}

void ask_for_due_send() {
    if (g_app.g_i_am_online.load() != 1 || sign_off_asked() || g_app.g_task_send.load() != 0) return;
    if (outgoing_oldest_due() == 1) g_app.g_task_send = TASK_SEND;
}

void build_send_chat() {
    g_net.g_chatmsg[0] = '\0';
    if (outgoing_oldest(g_sending_partner, SETTINGS_TEXT_CAP, g_net.g_chatmsg, CHATMSG_CAPACITY, &g_sending_serial) == 0) {
        // Nothing waits (the queue was discarded): nothing to build.
        g_app.g_task_send = 0;
        return;
    }
    history_record_id(HISTORY_OWN, g_net.g_chatmsg, g_sending_id);
    g_net.g_current_task = TASK_SEND;
    g_net.g_show_steps = 0;
    take_task_time();
    debug_log("\r\n=== Send Chat Text.  Setting Variables. Time=%s \r\n", g_net.g_task_time);
    set_task_label("Sending Chat Text");
    set_request_parts();
    debug_log("Send Chat Msg. Encryption Comlete. B16 encoded Data=%s \r\n", g_net.g_chatmsg);
    mark_and_show(MARK_SENDING);

    build_regdata_with_partner("chatwith", g_sending_partner);
    debug_log("Send Chat Msg to User. Data=%s \r\n", g_net.g_regdata_log);
    // compose_task_request uses body_scratch for the copy: hand it the suffix in its own buffer.
    static char suffix[CHATMSG_CAPACITY + 16];
    std::snprintf(suffix, sizeof suffix, "&chatmsg=%s", g_net.g_chatmsg);
    g_net.g_chatmsg[0] = '\0';
    if (compose_task_request("a=sendingchattext&regdata=", suffix) == 0) {
        // Only a partner name or settings far beyond their fields can get here.
        refused("too long to send");
        g_net.g_current_task = 0;
    }
}

void react_send_chat() {
    // The queue and the mark first: whoever sees the new balance sees the message done with.
    const bool sent = std::strncmp(g_net.gbuf7, "Sent", 4) == 0;
    char reason[MARK_CAPACITY + 1] = "";
    bool transient = false;
    if (sent) {
        finish_message(MARK_SENT, id_after_markup(g_net.tsk02.body));
        end_task();
    } else {
        send_refusal_reason(g_net.gbuf7, reason, &transient);
        if (transient) {
            try_later(reason);
        } else {
            refused(reason);
        }
    }
    // A refusal for want of credit carries the balance too.
    read_balance();
    debug_log("\r\n\r\nSendChatText. Posx=%d Posy=%d gbuf7=%s  gbuf9=%s\r\n", g_net.balance_start, g_net.balance_end,
              g_net.gbuf7, g_net.gbuf9);
}

void send_chat_failed() { try_later(exchange_failure_words(last_exchange_failure())); }

void send_chat_cut() {
    mark_and_show(MARK_WAITING);
    end_task();
}

void send_chat_unreadable() { refused("the server's answer could not be read"); }

void send_refusal_reason(const char* status, char* reason, bool* transient) {
    for (const refusal& r : REFUSALS) {
        if (text_contains(status, r.word) == 1) {
            std::snprintf(reason, MARK_CAPACITY + 1, "%s", r.reason);
            *transient = r.transient;
            return;
        }
    }
    *transient = false;
    if (status[0] == '\0') {
        std::snprintf(reason, MARK_CAPACITY + 1, "the server's answer could not be understood");
        return;
    }
    // Whatever the server says goes into a heading: plain characters only, and short.
    char word[41];
    std::size_t n = 0;
    for (const char* at = status; *at != '\0' && n + 1 < sizeof word; ++at) {
        const char c = *at;
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                           c == '.' || c == '=' || c == '_' || c == '-';
        word[n++] = plain ? c : '?';
    }
    word[n] = '\0';
    std::snprintf(reason, MARK_CAPACITY + 1, "the server answered \"%s\"", word);
}
