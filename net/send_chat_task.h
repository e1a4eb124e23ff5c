// Sending the user's messages: sealing a typed text into an envelope at "Send", and the send
// task that posts the oldest message of the outgoing queue and records how it went, in the
// queue and in the message's mark in the conversation.
//
// A transient failure (the exchange failed, the server is busy or had an error) keeps the
// message first in the queue and tries again after a pause that doubles from retry_first_ms up
// to retry_longest_ms, for as long as the program runs. A refusal of the server is final: the
// message leaves the queue marked "not sent" with the reason, and the next one goes on.
#pragma once

#include <cstddef>

#include "net/net_state.h"

// The envelope's b16 text of the longest typed text.
inline constexpr std::size_t SEALED_CAPACITY = CHATMSG_CAPACITY;

// Encrypts length bytes of text with the key (cut to the key field) into the b16 text of an
// envelope, in b16 (capacity SEALED_CAPACITY + 1). Gives 1, or 0 (b16 empty) when the result
// does not fit. Uses the crypt work area under its lock and wipes the clear text and the key
// from it.
int seal_chat_text(const char* text, std::size_t length, const char* key, char* b16);

// Called by the engine every pass: asks for the send task when the user is online, no sign-off
// is under way, and the oldest message waits with its pause over.
void ask_for_due_send();

// The engine's hooks for a send whose exchange did not end in a reply to react to: failed
// (tried again later), cut by the sign-off (it stays first, waiting), or answered with a reply
// too large to read (final). Each clears g_task_send and g_current_task.
void send_chat_failed();
void send_chat_cut();
void send_chat_unreadable();

// Why the server refused a message, in a user's words, from the status text of a send reply
// that does not begin with "Sent"; *transient is set when the message should be tried again.
// Unknown words give "the server answered " and the status, cut and kept to plain characters,
// in reason (capacity MARK_CAPACITY + 1).
void send_refusal_reason(const char* status, char* reason, bool* transient);
