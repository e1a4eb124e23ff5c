// Keeping, bringing back and deleting the partners' conversations (see the header).
#include "net/conversation_history.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <sodium.h>

#include "cipher/zuvi512_crypt.h"
#include "net/incoming_message.h"
#include "net/message_marks.h"
#include "net/net_state.h"
#include "net/outgoing_queue.h"
#include "platform/file_system.h"
#include "state/app_state.h"
#include "state/control_ids.h"
#include "state/dialog_ops.h"
#include "state/text_utils.h"
#include "store/debug_log.h"
#include "store/file_utils.h"
#include "store/history_file.h"
#include "store/utf8_text.h"

namespace {

// One file at a time: the engine records what arrives while the dialog records what is sent
// or brings a conversation back. Taken before any of the app's locks, never inside one.
std::mutex g_history_mutex;

// Bringing back, under g_history_mutex: one record's envelope, its clear text cleaned, its
// block, and the conversation being put together from its end.
char g_envelope[INCOMING_TEXT_CAPACITY + HISTORY_RECORD_OVERHEAD + 1];
char g_clean[INCOMING_CLEAN_CAPACITY + 1];
char g_block[CHAT_LOG_CAPACITY + 1];
char g_loaded[CHAT_LOG_CAPACITY + 1];

// Room kept for the notices in front of what is brought back.
constexpr std::size_t NOTICE_ROOM = 400;

// The partner's name as the files and headings use it, or empty.
std::string lower_name(const char* partner) {
    std::string name(partner, strnlen(partner, SETTINGS_TEXT_CAP));
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

void fingerprint_of(const char* key, char* fingerprint) {
    history_key_fingerprint(key, strnlen(key, CRYPT_KEY_CAPACITY), fingerprint);
}

struct loading {
    const char* partner;
    const char* key;
    std::size_t start;  // g_loaded holds the blocks from here to CHAT_LOG_CAPACITY
};

// The mark an own message is shown with, from its kept state (nullptr: kept before the states,
// shown without one). The queue is the truth for what still waits: a message kept as waiting
// that no longer does was discarded (sent and refused ones have their state kept first).
const char* own_mark(const char* envelope, const char* state, char* mark) {
    if (state == nullptr) return nullptr;
    if (outgoing_holds(envelope) == 1) return MARK_WAITING;
    if (std::strcmp(state, HISTORY_STATE_SENT) == 0) return MARK_SENT;
    if (std::strcmp(state, HISTORY_STATE_DELIVERED) == 0) return MARK_DELIVERED;
    if (std::strcmp(state, HISTORY_STATE_WAITING) == 0) {
        format_refused_mark(mark, "discarded");
        return mark;
    }
    // "refused." and the reason in b16.
    char reason[MARK_CAPACITY + 1] = "";
    const char* digits = state + std::strlen(HISTORY_STATE_REFUSED);
    std::size_t n = 0;
    for (; digits[0] != '\0' && digits[1] != '\0' && n < MARK_CAPACITY; digits += 2) {
        auto half = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        const char c = static_cast<char>(half(digits[0]) * 16 + half(digits[1]));
        // The reason goes into a heading: plain characters only.
        reason[n++] = c >= ' ' && c <= '~' ? c : '?';
    }
    reason[n] = '\0';
    format_refused_mark(mark, reason);
    return mark;
}

// Decrypts one kept envelope with the partner's key into g_block as the conversation shows it
// (or the notice that it could not be read); gives the block's length, 0 when it does not fit.
std::size_t compose_kept_block(char kind, const char* envelope, const char* state, const loading& load) {
    const char* writer = kind == HISTORY_OWN ? "me" : load.partner;
    bool readable = false;
    int auth = CRYPT_AUTH_FAILED;
    {
        std::lock_guard crypt_lock(g_app.crypt_mutex);
        crypt_work_area& area = g_app.crypt;
        copy_bounded(area.g_crypt_b16_in, envelope, CRYPT_B16_CAPACITY);
        std::snprintf(area.g_crypt_key, CRYPT_KEY_CAPACITY + 1, "%.*s", static_cast<int>(CRYPT_KEY_CAPACITY),
                      load.key);
        zuvi512_crypt_area(area, CRYPT_DECRYPT);
        sodium_memzero(area.g_crypt_key, sizeof area.g_crypt_key);
        sodium_memzero(area.g_crypt_key64, sizeof area.g_crypt_key64);
        auth = area.g_crypt_auth;
        readable = auth != CRYPT_AUTH_FAILED && envelope_decrypted_to_text(area, envelope);
        const std::size_t clear = area.g_crypt_out_len > 0 ? static_cast<std::size_t>(area.g_crypt_out_len) : 0;
        if (readable) {
            clean_utf8_text(reinterpret_cast<const char*>(area.g_crypt_out), clear, g_clean, INCOMING_CLEAN_CAPACITY);
        }
        sodium_memzero(area.g_crypt_out, clear);
    }
    if (auth == CRYPT_AUTH_FAILED) return compose_changed_notice(writer, g_block, CHAT_LOG_CAPACITY);
    if (!readable) return compose_unreadable_notice(writer, g_block, CHAT_LOG_CAPACITY);
    char mark[MARK_CAPACITY + 1];
    const char* shown_mark = kind == HISTORY_OWN ? own_mark(envelope, state, mark) : nullptr;
    const std::size_t length =
        compose_incoming_block(writer, g_clean, auth == CRYPT_AUTH_GOOD, g_block, CHAT_LOG_CAPACITY, shown_mark);
    sodium_memzero(g_clean, std::strlen(g_clean));
    return length != 0 ? length : compose_too_long_notice(writer, g_block, CHAT_LOG_CAPACITY);
}

// Puts one record's block in front of the blocks brought back so far; stops once the
// conversation is full.
bool take_record(char kind, const char* envelope, const char* state, void* context) {
    auto& load = *static_cast<loading*>(context);
    const std::size_t length = compose_kept_block(kind, envelope, state, load);
    const bool fits = length > 0 && length + NOTICE_ROOM <= load.start;
    if (fits) {
        load.start -= length;
        std::memcpy(g_loaded + load.start, g_block, length);
    }
    sodium_memzero(g_block, length);
    return fits;
}

// g_loaded's blocks, after the notice (may be empty), become the conversation.
void replace_conversation(const char* notice, std::size_t start) {
    {
        std::lock_guard lock(g_app.chat_mutex);
        copy_bounded(g_app.g_chat_log, notice, CHAT_LOG_CAPACITY);
        const std::size_t used = std::strlen(g_app.g_chat_log);
        const std::size_t blocks = CHAT_LOG_CAPACITY - start;
        if (used + blocks <= CHAT_LOG_CAPACITY) {
            std::memcpy(g_app.g_chat_log + used, g_loaded + start, blocks);
            g_app.g_chat_log[used + blocks] = '\0';
        }
    }
    sodium_memzero(g_loaded + start, CHAT_LOG_CAPACITY - start);
}

}  // namespace

bool history_enabled() {
    char content[SETTINGS_TEXT_CAP + 1];
    if (path_exists(HISTORY_SETTING_FILE, g_app.g_settings_dir) != 1 ||
        read_whole_file(content, HISTORY_SETTING_FILE, g_app.g_settings_dir, SETTINGS_TEXT_CAP) != 0) {
        return true;
    }
    char* end = nullptr;
    const long value = std::strtol(content, &end, 10);
    return end == content || value != 0;
}

void history_record(const char* partner, const char* key, char kind, const char* envelope) {
    if (!history_enabled()) return;
    const std::string name = lower_name(partner);
    char path[HISTORY_PATH_CAP + 1];
    if (!history_file_path(g_app.g_keys_dir, name.c_str(), path)) return;
    char fingerprint[HISTORY_FINGERPRINT_DIGITS + 1];
    fingerprint_of(key, fingerprint);

    std::lock_guard lock(g_history_mutex);
    char recorded[HISTORY_FINGERPRINT_DIGITS + 1];
    const int found = history_file_fingerprint(path, recorded);
    // Kept under another key, or not readable as a history file: kept aside, never mixed.
    if ((found == 1 && std::strcmp(recorded, fingerprint) != 0) || found < 0) {
        if (!history_move_aside(path, found == 1 ? recorded : "unreadable")) {
            debug_log("History: could not move %s aside: %s\r\n", path, fs_last_error());
            return;
        }
        debug_log("History: %s was kept under another key or could not be read: moved aside\r\n", path);
    }
    // The user's own message starts waiting: its state goes in with it.
    const char* state = kind == HISTORY_OWN ? HISTORY_STATE_WAITING : nullptr;
    if (history_append_record(path, fingerprint, kind, envelope, state) != 1) {
        debug_log("History: could not append to %s: %s\r\n", path, fs_last_error());
    }
}

void history_record_state(const char* partner, const char* id, const char* state, const char* reason) {
    if (!history_enabled()) return;
    char path[HISTORY_PATH_CAP + 1];
    if (!history_file_path(g_app.g_keys_dir, lower_name(partner).c_str(), path)) return;
    std::string word = state != nullptr ? state : "";
    if (reason != nullptr) {
        static constexpr const char* HEX = "0123456789abcdef";
        word = HISTORY_STATE_REFUSED;
        for (const char* at = reason; *at != '\0'; ++at) {
            const auto c = static_cast<unsigned char>(*at);
            word += HEX[c >> 4];
            word += HEX[c & 15];
        }
    }
    std::lock_guard lock(g_history_mutex);
    // No file (the conversation was deleted, or kept before under another key and moved aside
    // since): nothing to give a state to.
    if (history_append_state(path, id, word.c_str()) != 1 && fs_exists(path)) {
        debug_log("History: could not append a state to %s: %s\r\n", path, fs_last_error());
    }
}

int show_kept_conversation(const char* partner, const char* key) {
    if (!history_enabled()) return 0;
    const std::string name = lower_name(partner);
    char path[HISTORY_PATH_CAP + 1];
    if (!history_file_path(g_app.g_keys_dir, name.c_str(), path)) return 0;
    {
        std::lock_guard lock(g_history_mutex);
        char recorded[HISTORY_FINGERPRINT_DIGITS + 1];
        const int found = history_file_fingerprint(path, recorded);
        if (found == 0) return 0;
        char fingerprint[HISTORY_FINGERPRINT_DIGITS + 1];
        fingerprint_of(key, fingerprint);
        std::string notice;
        loading load{name.c_str(), key, CHAT_LOG_CAPACITY};
        if (found < 0) {
            notice = "\r\n=== the earlier conversation with " + name + " could not be read ===";
        } else if (std::strcmp(recorded, fingerprint) != 0) {
            notice = "\r\n=== the earlier conversation with " + name +
                     " was kept under another key and cannot be shown ===";
        } else {
            const int damaged = history_read_newest_first(path, g_envelope, INCOMING_TEXT_CAPACITY, take_record, &load);
            if (damaged < 0) {
                notice = "\r\n=== the earlier conversation with " + name + " could not be read ===";
            } else if (damaged > 0) {
                notice = "\r\n=== " + std::to_string(damaged) + " damaged line" + (damaged == 1 ? "" : "s") +
                         " of the earlier conversation with " + name + " could not be shown ===";
            }
            sodium_memzero(g_envelope, sizeof g_envelope);
        }
        replace_conversation(notice.c_str(), load.start);
    }
    dlg_set_text_locked(ID_CONVERSATION, g_app.g_chat_log, g_app.chat_mutex);
    dlg_scroll_to_end(ID_CONVERSATION);
    return 1;
}

bool history_kept(const char* partner) {
    char path[HISTORY_PATH_CAP + 1];
    return history_file_path(g_app.g_keys_dir, lower_name(partner).c_str(), path) && fs_exists(path);
}

void offer_to_delete_history() {
    std::string name;
    {
        std::lock_guard lock(g_app.chat_mutex);
        name = lower_name(g_app.g_chat_user_name);
    }
    char path[HISTORY_PATH_CAP + 1];
    if (!history_file_path(g_app.g_keys_dir, name.c_str(), path) || !fs_exists(path)) return;
    const std::string question = "Delete the conversation with " + name +
                                 " kept on this computer too?\r\n\r\nNo (the default) keeps it: it is shown again "
                                 "when you next choose to chat with " +
                                 name + ".";
    if (dlg_message(question.c_str(), "Delete Kept Conversation?", message_kind::question) != MESSAGE_ANSWER_YES) {
        return;
    }
    bool deleted = false;
    {
        std::lock_guard lock(g_history_mutex);
        deleted = fs_delete_file(path);
    }
    const std::string status = deleted ? "The conversation with " + name + " kept on this computer was deleted."
                                       : "The conversation with " + name + " could not be deleted: " +
                                             std::string(fs_last_error()) + ".";
    dlg_set_text(ID_STATUS_LINE, status.c_str());
}
