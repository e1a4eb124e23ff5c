// The retrieve-chat task: retrieving, decrypting and showing incoming messages (what it may
// show is decided in net/incoming_message), by the waiting retrieve where the server has it
// (net/retrieve_wait.h, its batch read by net/wait_batch.h) or by today's poll. Sending is in
// net/send_chat_task.cpp.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "cipher/envelope_header.h"
#include "cipher/zuvi512_crypt.h"
#include "net/conversation_history.h"
#include "net/incoming_message.h"
#include "net/net_state.h"
#include "net/retrieve_wait.h"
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
#include "store/notification_text.h"
#include "store/partner_record.h"
#include "store/utf8_text.h"
#include "net/wait_batch.h"

#include <sodium.h>

namespace {

// When the waiting retrieve being served was built, and the seconds it asked for.
std::chrono::steady_clock::time_point g_wait_built;
int g_wait_asked = 0;

}  // namespace

void build_retrieve_chat() {
    g_net.g_current_task = TASK_RETRIEVE;
    g_net.g_show_steps = 0;
    take_task_time();
    debug_log("\r\n=== Retrieve Chat Msg.  Setting Variables. Time=%s \r\n", g_net.g_task_time);
    set_task_label("Retrieving Chat Text");
    set_request_parts();
    // Name and key together, once: the reply is read as coming from this partner, decrypted
    // with this key, even when the user chooses someone else while it is on its way.
    {
        std::lock_guard lock(g_app.chat_mutex);
        lower_case_in_place(g_app.g_chat_user_name);
        std::memcpy(g_net.retrieve_partner_name, g_app.g_chat_user_name, sizeof g_net.retrieve_partner_name);
        std::memcpy(g_net.retrieve_partner_key, g_app.g_chat_user_key, sizeof g_net.retrieve_partner_key);
    }
    build_regdata_with_partner("chatwith", g_net.retrieve_partner_name);
    debug_log("Retrieve Chat Msg. Data=%s \r\n", g_net.g_regdata_log);
    const bool wait = retrieve_by_wait(g_app.g_req_host);
    mark_retrieve_waiting(wait);
    if (!wait) {
        compose_task_request("a=retrievingchattext&regdata=", "");
        return;
    }
    g_wait_asked = wait_seconds_to_ask();
    g_wait_built = std::chrono::steady_clock::now();
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "&wait=%d", g_wait_asked);
    compose_task_request("a=waitchattext&regdata=", suffix);
}

namespace {

// The newest incoming message as the window's notice needs it: the sender and the first
// characters of the clear text (wiped once handed over). Task engine only.
struct incoming_notice {
    char sender[SETTINGS_TEXT_CAP + 1];
    char text[NOTICE_TEXT_LIMIT + 2];  // one more than a notice shows: it then knows to cut
};
incoming_notice g_incoming;

// Keeps only the later part of the conversation, halving it as often as needed, so that adding
// `adding` characters stays below its capacity; a cut never splits a character. Caller holds
// chat_mutex.
void make_room_in_chat_log(std::size_t adding) {
    std::size_t length = std::strlen(g_app.g_chat_log);
    while (length > 0 && length + adding >= CHAT_LOG_CAPACITY) {
        const std::size_t half = utf8_char_start(g_app.g_chat_log, length, length / 2);
        const std::size_t cut = half > 0 ? half : length;
        std::memmove(g_app.g_chat_log, g_app.g_chat_log + cut, length - cut + 1);
        length -= cut;
    }
}

// What a retrieved message did to the window.
constexpr int NOTHING_SHOWN = 0;
constexpr int CONVERSATION_CHANGED = 1;
constexpr int KEPT_FOR_ANOTHER = 2;  // the user has chosen another partner since it was asked for

// Appends a block to the conversation while it is still that of the partner the retrieve asked
// about (the same name and key); the screen shows one partner's conversation only. Gives
// CONVERSATION_CHANGED or KEPT_FOR_ANOTHER.
int append_to_chat_log(const char* block) {
    std::lock_guard chat_lock(g_app.chat_mutex);
    if (strcasecmp(g_app.g_chat_user_name, g_net.retrieve_partner_name) != 0 ||
        std::strcmp(g_app.g_chat_user_key, g_net.retrieve_partner_key) != 0) {
        return KEPT_FOR_ANOTHER;
    }
    make_room_in_chat_log(std::strlen(block));
    append_bounded(g_app.g_chat_log, block, CHAT_LOG_CAPACITY);
    return CONVERSATION_CHANGED;
}

// The conversation gets the notice instead of a message that cannot be shown.
int show_notice(std::size_t (*compose)(const char*, char*, std::size_t), const char* why) {
    debug_log("Retrieve Chat Msg, not shown: %s%s", why, "\r\n");
    compose(g_net.retrieve_partner_name, g_net.incoming_block, CHAT_LOG_CAPACITY / 2);
    return append_to_chat_log(g_net.incoming_block);
}

// Decrypts gbuf8 (the envelope from its marker on) with the key of the partner the retrieve
// asked about; the clear text, cleaned, goes under the client's own heading for that partner,
// marked when the envelope carried no MAC to check. An envelope whose MAC does not match gets
// a notice saying so. Gives 1 when the conversation changed: every message taken from the
// server is either shown or named by a notice.
// message: the preamble and the envelope, length bytes, as the server wrote them.
int show_incoming_message(const char* message, std::size_t length) {
    g_net.gbuf8[0] = '\0';
    g_net.g_preamble[0] = '\0';
    // Nothing after the markup: no message, nothing to show.
    if (length == 0) return NOTHING_SHOWN;
    if (length > INCOMING_TEXT_CAPACITY) {
        char status[200];
        std::snprintf(status, sizeof status, "Refused an incoming message of %zu characters: more than %zu fit.",
                      length, INCOMING_TEXT_CAPACITY);
        dlg_set_text(ID_STATUS_LINE, status);
        return show_notice(compose_too_long_notice, "longer than the incoming text buffer");
    }
    std::memcpy(g_net.gbuf8, message, length);
    g_net.gbuf8[length] = '\0';

    int marker_first = 0;
    int marker_last = 0;
    const bool has_marker = find_text(g_net.gbuf8, ENVELOPE_MARKER, &marker_first, &marker_last) == 1;
    const std::size_t m = has_marker ? static_cast<std::size_t>(marker_first) : std::strlen(g_net.gbuf8);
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
    if (!has_marker) return show_notice(compose_unreadable_notice, "no envelope in the reply");
    if (!preamble_names_partner(g_net.g_preamble, m, g_net.retrieve_partner_name, g_net.gbuf8)) {
        return show_notice(compose_unreadable_notice, "the preamble does not name the partner asked for");
    }

    bool readable = false;
    int auth = CRYPT_AUTH_FAILED;
    {
        std::lock_guard crypt_lock(g_app.crypt_mutex);
        crypt_work_area& area = g_app.crypt;
        copy_bounded(area.g_crypt_b16_in, g_net.gbuf8, CRYPT_B16_CAPACITY);
        area.g_crypt_direction = CRYPT_DECRYPT;
        // A key longer than the key field is cut to it; only the first 64 characters count.
        std::snprintf(area.g_crypt_key, CRYPT_KEY_CAPACITY + 1, "%.*s", static_cast<int>(CRYPT_KEY_CAPACITY),
                      g_net.retrieve_partner_key);
        debug_log("Retriev Chat Msg, Ready to call Decrypt function%s", "\r\n");
        zuvi512_crypt_area(area, CRYPT_DECRYPT);
        sodium_memzero(area.g_crypt_key, sizeof area.g_crypt_key);
        sodium_memzero(area.g_crypt_key64, sizeof area.g_crypt_key64);

        auth = area.g_crypt_auth;
        readable = auth != CRYPT_AUTH_FAILED && envelope_decrypted_to_text(area, g_net.gbuf8);
        const std::size_t clear_length = area.g_crypt_out_len > 0 ? static_cast<std::size_t>(area.g_crypt_out_len) : 0;
        if (readable) {
            clean_utf8_text(reinterpret_cast<const char*>(area.g_crypt_out), clear_length, g_net.incoming_clean,
                            INCOMING_CLEAN_CAPACITY);
        }
        debug_log("Receive Chat Text: Final Decrypted and Decoded Text, Preamble:%s%s", g_net.g_preamble, "\r\n");
        debug_log("Receive Chat Text: Final Decrypted and Decoded Text Leng:%d%s", static_cast<int>(clear_length), "\r\n");
        debug_log("Receive Chat Text: Final Decrypted and Decoded Text:%s%s", "", "\r\n");
        sodium_memzero(area.g_crypt_out, clear_length);
    }
    if (auth == CRYPT_AUTH_FAILED) return show_notice(compose_changed_notice, "the envelope failed its check");
    if (!readable) return show_notice(compose_unreadable_notice, "the envelope does not decrypt to text");
    // What the client has learnt of this partner: a partner who has sent a MAC always does, so
    // an envelope without one is someone else's doing; an envelope that came before is a replay.
    char fingerprint[ENVELOPE_FINGERPRINT_DIGITS + 1];
    envelope_fingerprint(g_net.gbuf8, fingerprint);
    const partner_facts facts = partner_facts_of(g_app.g_keys_dir, g_net.retrieve_partner_name, fingerprint);
    if (facts.seen) {
        sodium_memzero(g_net.incoming_clean, std::strlen(g_net.incoming_clean));
        return show_notice(compose_replayed_notice, "the same envelope arrived before");
    }
    if (auth == CRYPT_AUTH_ABSENT && facts.writes_mac &&
        !partner_accepts_unchecked(g_app.g_settings_dir, g_net.retrieve_partner_name)) {
        sodium_memzero(g_net.incoming_clean, std::strlen(g_net.incoming_clean));
        return show_notice(compose_unchecked_notice, "no MAC from a partner who writes MACs");
    }
    partner_note_seen(g_app.g_keys_dir, g_net.retrieve_partner_name, fingerprint);
    if (auth == CRYPT_AUTH_GOOD && !facts.writes_mac) partner_note_writes_mac(g_app.g_keys_dir, g_net.retrieve_partner_name);

    const std::size_t preview = std::min(std::strlen(g_net.incoming_clean), sizeof g_incoming.text - 1);
    std::memcpy(g_incoming.text, g_net.incoming_clean, preview);
    g_incoming.text[preview] = '\0';
    const std::size_t block_length =
        compose_incoming_block(g_net.retrieve_partner_name, g_net.incoming_clean, auth == CRYPT_AUTH_GOOD,
                               g_net.incoming_block, CHAT_LOG_CAPACITY - 1);
    sodium_memzero(g_net.incoming_clean, std::strlen(g_net.incoming_clean));
    if (block_length == 0) return show_notice(compose_too_long_notice, "longer than the conversation holds");
    const int shown = append_to_chat_log(g_net.incoming_block);
    sodium_memzero(g_net.incoming_block, block_length);
    // Kept as it came, under the key it was read with (wiped by the reaction): a message for a
    // partner no longer chosen is there when that partner is chosen again.
    history_record(g_net.retrieve_partner_name, g_net.retrieve_partner_key, HISTORY_PARTNER, g_net.gbuf8);
    return shown;
}

// The messages of a waiting retrieve's reply, oldest first; gives 1 when the conversation changed.
int show_wait_batch(const char* after_markup, std::size_t length) {
    std::vector<wait_batch_message> batch;
    if (!read_wait_batch(after_markup, length, wait_batch_count(g_net.gbuf7), &batch)) {
        return show_notice(compose_unreadable_notice, "a waiting retrieve's reply not of its form");
    }
    // The conversation's change outweighs a message kept for another partner.
    int shown = NOTHING_SHOWN;
    for (const wait_batch_message& m : batch) {
        if (!first_showing(g_app.g_req_host, m.id)) continue;
        // The preamble with its envelope, as a retrieve's reply carries them.
        const int one = show_incoming_message(after_markup + m.preamble_at, m.preamble_length + m.envelope_length);
        if (one == CONVERSATION_CHANGED || shown == NOTHING_SHOWN) shown = one;
    }
    return shown;
}

// Reads how the server answered a waiting retrieve; gives true when the next one is asked at once.
// A stopping server is asked again on the heartbeat's next tick, not at once, so that a restart
// is not met with a burst of failing connects.
bool learn_from_wait_answer(const char* after_markup) {
    wait_answer answer = wait_answer::other;
    if (wait_batch_count(g_net.gbuf7) > 0) {
        answer = wait_answer::messages;
    } else if (std::strcmp(g_net.gbuf7, "NO") == 0) {
        answer = wait_answer::no;
    } else if (std::strcmp(g_net.gbuf7, "FailBadRequest") == 0) {
        answer = wait_answer::unknown;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               g_wait_built);
    const bool stopping = answer == wait_answer::no && std::strcmp(after_markup, "stopping") == 0;
    return note_wait_answer(g_app.g_req_host, answer, elapsed, g_wait_asked, stopping) && !stopping;
}

}  // namespace

void react_retrieve_chat() {
    debug_log("\r\n\r\nReceivedMsg=%s\r\ngbuf7=%s\r\n", g_net.tsk02.body, g_net.gbuf7);
    g_incoming.text[0] = '\0';
    std::snprintf(g_incoming.sender, sizeof g_incoming.sender, "%s", g_net.retrieve_partner_name);
    const char* body = g_net.tsk02.body;
    const std::size_t body_length = std::strlen(body);
    const std::size_t after_markup = std::min(body_length, static_cast<std::size_t>(g_net.status_end) + 3);
    const bool waited = retrieve_is_waiting();
    mark_retrieve_waiting(false);
    int shown = NOTHING_SHOWN;
    if (waited && wait_batch_count(g_net.gbuf7) > 0) {
        shown = show_wait_batch(body + after_markup, body_length - after_markup);
    } else if (!waited && std::strncmp(g_net.gbuf7, "YES", 3) == 0) {
        shown = show_incoming_message(body + after_markup, body_length - after_markup);
    }
    // One notification for a whole batch: the newest message's.
    if (shown == CONVERSATION_CHANGED) {
        dlg_set_text_locked(ID_CONVERSATION, g_app.g_chat_log, g_app.chat_mutex);
        dlg_scroll_to_end(ID_CONVERSATION);
    }
    if (shown == KEPT_FOR_ANOTHER) {
        char status[2 * SETTINGS_TEXT_CAP + 200];
        if (history_enabled()) {
            std::snprintf(status, sizeof status,
                          "A message from %s arrived while you chat with someone else: it is shown when you choose "
                          "%s again.",
                          g_incoming.sender, g_incoming.sender);
        } else {
            std::snprintf(status, sizeof status,
                          "A message from %s arrived while you chat with someone else; conversations are not kept, "
                          "so it is not shown.",
                          g_incoming.sender);
        }
        dlg_set_text(ID_STATUS_LINE, status);
    }
    if (shown != NOTHING_SHOWN) {
        dlg_message_arrived(g_incoming.sender, g_incoming.text);
        sodium_memzero(g_incoming.text, sizeof g_incoming.text);
    }
    const bool again = waited && learn_from_wait_answer(body + after_markup);
    sodium_memzero(g_net.retrieve_partner_key, sizeof g_net.retrieve_partner_key);
    g_app.g_task_retrieve = 0;
    g_net.g_current_task = 0;
    // The next wait at once: a message that comes between two waits is answered by the next.
    if (again && g_app.g_i_am_online.load() == 1 && g_app.g_partner_armed.load() == 1 && !sign_off_asked()) {
        g_app.g_task_retrieve = TASK_RETRIEVE;
    }
}
