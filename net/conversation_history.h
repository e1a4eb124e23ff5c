// The partners' kept conversations (files in keys/history/, see store/history_file.h): what is
// recorded, bringing one back into the conversation, deleting one, and the setting that turns
// the keeping off.
//
// Recorded are the envelopes themselves, under the partner's key: the user's own message as it
// was sealed when it joined the outgoing queue, with the states it reaches (waiting, sent,
// delivered, or refused with the reason), and the
// partner's message as it arrived, once the conversation has shown it. Notices are not kept.
// Brought back, each is decrypted and checked again (its MAC too, so a record rewritten by
// someone without the key is named, not shown) and shown as the conversation shows it: the
// user's own under "=== ME ===", the partner's under the partner's name.
//
// A file written under another key than the partner's present one is never decrypted: it is
// named in a notice, and the first record under the new key moves it aside (kept, not
// deleted) and starts a new file.
//
// The setting: settings/keep_history.txt holding 0 turns the keeping off (nothing recorded,
// nothing brought back); without the file, or with anything else in it, it is on.
#pragma once

#include <cstddef>

inline constexpr const char* HISTORY_SETTING_FILE = "keep_history.txt";

// Whether conversations are kept (the setting, read anew at every call).
bool history_enabled();

// Appends one message to partner's file when keeping is on and the name can name a file:
// kind HISTORY_OWN or HISTORY_PARTNER, envelope its b16 text under key (the partner's key, cut
// to the key field as the cipher takes it). Failures are written to the debug log and lose
// nothing else. Callable from any thread; the caller holds none of the app's locks.
void history_record(const char* partner, const char* key, char kind, const char* envelope);

// Records the state an own message to partner has reached, the message named by its record id
// (history_record_id of its envelope as it joined the queue): state HISTORY_STATE_SENT or
// _DELIVERED, or reason (with state ignored) for a refusal. Only into an existing file; failures
// go to the debug log. The caller holds none of the app's locks.
void history_record_state(const char* partner, const char* id, const char* state, const char* reason = nullptr);

// When keeping is on and partner has a kept conversation, replaces the conversation with its
// newest part that fits g_chat_log (or with the notice that it cannot be shown) and shows it in
// the window. Gives 1 when the conversation was replaced, 0 when it was left as it was. Call it
// holding none of the app's locks.
int show_kept_conversation(const char* partner, const char* key);

// Whether partner has a kept conversation file (whatever the setting).
bool history_kept(const char* partner);

// After the conversation was cleared: when the chat partner has a kept conversation, asks in a
// question box whether to delete it too, and deletes it on Yes (No, the default, keeps it).
// Dialog thread only.
void offer_to_delete_history();
