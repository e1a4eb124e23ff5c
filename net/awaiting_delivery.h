// The user's messages that the server has taken and has not yet reported delivered: for each,
// its partner (in lower case), the id the server gave it (0 when the server named none: an
// older server) and the fingerprint of its text in the conversation (net/message_marks.h),
// oldest first.
//
// A message is added when its heading turns "sent" and leaves when its heading turns
// "delivered", or when its heading is no longer in the conversation (cleared, halved away or
// replaced): each entry stands for one sent mark, the newest entry for the newest mark, so that
// the delivered check can find the heading of an id the server names. Bounded: beyond
// AWAITING_DELIVERY_MAX the oldest goes (its heading keeps "sent").
//
// Every function works with g_app.g_chat_log: the caller holds g_app.chat_mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr int AWAITING_DELIVERY_MAX = 200;
// The ids one delivered check asks about at most (the server takes up to 100).
inline constexpr int DELIVERED_CHECK_IDS = 100;

// The oldest message of the queue has just been marked sent (mark_oldest_message gave 1): it
// waits for its delivery under the id the server gave it.
// history_id: the message's record id in the kept conversation (empty when none).
void awaiting_delivery_add(const char* partner, std::int64_t id, const char* history_id = "");

// One delivered check to make: the partner and the ids (oldest first) of its messages.
struct delivered_question {
    std::string partner;
    std::vector<std::int64_t> ids;
};

// Forgets the messages whose headings are gone, then gives the next check to make: the partners
// of waiting messages take turns. Gives false when no message with an id waits.
bool next_delivered_question(delivered_question* out);

// The server reported these ids of messages to partner delivered: their headings are marked
// "delivered" and they stop waiting. Ids that do not wait (or are another partner's) are
// passed over. Gives how many headings changed.
// The record ids of the messages marked are added to history_ids when given.
int note_delivered(const std::string& partner, const std::vector<std::int64_t>& ids,
                   std::vector<std::string>* history_ids = nullptr);

// 1 when a message with an id waits for its delivery (so a check is worth asking for).
int awaiting_delivery_any();

// Forgets every waiting message (tests and start-up).
void reset_awaiting_delivery();
