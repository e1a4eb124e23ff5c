// The waiting retrieve ("waitchattext"): every message waiting from the partner in one reply,
// each with its id, or a wait held open until one is queued (see docs/protocol.md). Owns the
// batch's limits and its reply text; the wait itself is kept by wait_registry.h and held open
// by the listener.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "server/chat_actions.h"

// The longest wait a client may ask for, kept well inside the online window, so that a user
// holding one wait after another stays online for the partner.
inline constexpr std::chrono::seconds WAIT_MAX{30};

// One reply carries at most this many messages, and more than one only while their texts stay
// within BATCH_TEXT_MAX bytes in all; the rest wait for the next exchange.
inline constexpr std::size_t BATCH_MESSAGES_MAX = 50;
inline constexpr std::size_t BATCH_TEXT_MAX = 256 * 1024;

// The reply of a batch: "[[http_status=Messages count=N]]", then for each message, oldest
// first, "id=ID" CR LF, the retrieve's preamble, the text and CR LF.
std::string batch_reply_body(const std::vector<message_row>& messages);

// After the wait's user is authenticated: leases the batch waiting from sender and answers it;
// when none waits and hold is set, leaves the wait enlisted for the listener to hold
// (out->hold); otherwise answers "NO". The wait of hold is enlisted by the caller before this
// look, so that a message queued meanwhile still wakes it.
void answer_waiting_retrieve(server_state* state, const held_wait& wait, bool may_hold,
                             std::chrono::steady_clock::time_point now, action_outcome* out);
