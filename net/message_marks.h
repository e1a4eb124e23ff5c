// The user's own messages in the conversation, each under a heading that carries its state:
//
//   === ME ===  [waiting]        in the outgoing queue
//   === ME ===  [sending]        on its way to the server now
//   === ME ===  [not sent yet: server busy, retrying]
//   === ME ===  [sent]           the server answered "Sent Balance=N."
//   === ME ===  [delivered]      the server reported that the partner's program has it
//   === ME ===  [not sent: no credit left]
//
// The first three are the waiting marks. Messages leave the outgoing queue oldest first and
// their headings are appended in that order, so the waiting marks in g_chat_log belong to the
// newest messages of the queue, oldest first: when there are as many of them as messages in
// the queue, the first one is the oldest message's; when there are fewer (the conversation
// was cleared or halved since), the oldest message's heading is gone and nothing is marked.
// Only the client writes lines that begin with "=== "; received text is shown so that none of
// its lines can pass for a heading.
//
// The sent marks are counted from the newest: a message's heading turns "sent" when it leaves
// the queue, so the newest sent mark is the message that left last. A sent mark is told from
// another by the fingerprint of its message's text as shown (the lines up to the next heading),
// so that a heading that is gone (the conversation cleared, halved or replaced) is not taken for
// another message's.
//
// Every function here works on g_app.g_chat_log: the caller holds g_app.chat_mutex.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr const char* MARK_WAITING = "waiting";
inline constexpr const char* MARK_SENDING = "sending";
inline constexpr const char* MARK_SENT = "sent";
inline constexpr const char* MARK_DELIVERED = "delivered";
inline constexpr std::size_t MARK_CAPACITY = 200;

// "not sent yet: REASON, retrying" into mark (capacity MARK_CAPACITY + 1).
void format_retry_mark(char* mark, const char* reason);
// "not sent: REASON" into mark.
void format_refused_mark(char* mark, const char* reason);

// Appends a line break, the heading "=== ME ===  [waiting]", a line break and text, first
// halving the conversation when the block would reach its capacity. A line of text that would
// look like a heading is shown with one blank in front.
void append_own_message(const char* text);

// Number of waiting marks in the conversation.
int count_waiting_marks();

// Gives every waiting mark this mark (the queue was discarded).
void mark_every_waiting_message(const char* mark);

// Gives the oldest queued message's heading the mark (see above); gives 1 when it was found
// and changed, 0 when it is no longer in the conversation.
int mark_oldest_message(const char* mark);

// The fingerprints of the newest sent marks' messages, newest first, at most max of them into
// out; gives how many there are.
int newest_sent_fingerprints(std::uint64_t* out, int max);

// Gives the sent mark that is from_end-th from the newest (0: the newest) this mark, when that
// message's fingerprint is still fingerprint; gives 1 when it was changed. The marks newer than
// it keep their places from the newest; older ones move one place up when mark is not "sent".
int mark_sent_message(int from_end, std::uint64_t fingerprint, const char* mark);
