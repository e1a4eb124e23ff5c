// The outgoing queue: every message the user has sent that has not left yet, oldest first.
//
// "Send" seals the typed text into an envelope for the partner it was typed to and adds it
// here; the send task takes the oldest, posts it, and removes it once the server has answered
// for good (taken, or refused). A message is never changed once added: it leaves whole or not
// at all. The queue is bounded (OUTGOING_QUEUE_MESSAGES messages, OUTGOING_QUEUE_BYTES of
// envelope text) and kept in settings/ (store/outgoing_file.h) after every change, so what
// waits survives a Quit and a crash.
//
// Every function may be called from any thread; the queue has its own lock. Callers that keep
// the marks of the conversation in step with the queue hold g_app.chat_mutex around both
// (lock order: chat_mutex, then the queue's), and never hold either across a dialog operation.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int OUTGOING_QUEUE_MESSAGES = 200;
inline constexpr std::size_t OUTGOING_QUEUE_BYTES = 4'000'000;

// Adds a message at the end and writes the file. Gives 1, or 0 (queue unchanged) when the
// queue holds OUTGOING_QUEUE_MESSAGES messages or the envelope does not fit the bytes left.
int outgoing_add(const char* partner, const char* envelope);

int outgoing_count();

// The oldest message: copies of its partner and envelope (each cut to its capacity, which
// the callers size so nothing is cut) and its serial number, unique within the run. Gives 0
// when the queue is empty.
int outgoing_oldest(char* partner, std::size_t partner_capacity, char* envelope, std::size_t envelope_capacity,
                    std::uint64_t* serial);

// 1 when a message with exactly this envelope waits in the queue.
int outgoing_holds(const char* envelope);

// Removes the oldest message when it is still the one with this serial, and writes the file.
// Gives 1 when it was removed.
int outgoing_remove_oldest(std::uint64_t serial);

// The partner of the message at index (0: the oldest). Gives 0 when there is none.
int outgoing_partner_at(int index, char* partner, std::size_t capacity);

// Failed tries of the oldest message so far, and when it may be tried again.
int outgoing_oldest_failures();
// Counts a failed try of the oldest message and holds it back for pause_ms.
void outgoing_try_later(std::uint64_t serial, int pause_ms);
// 1 when a message waits and its pause (if any) is over.
int outgoing_oldest_due();

// Empties the queue and removes the file.
void outgoing_discard_all();

// Fills the queue from the file in settings/ (start-up, before any worker runs). Gives the
// number of messages loaded; -1 when the file is damaged, in which case it is kept aside as
// "outgoing_messages.txt.damaged" and the queue stays empty; 0 without a file.
int outgoing_load();

// 1 when the last write of the file succeeded (or nothing needed writing).
int outgoing_file_written();

// Empties the queue without touching the file (tests and start-up). No worker may be alive.
void reset_outgoing_queue();
