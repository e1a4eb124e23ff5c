// Moving to another chat server when the chosen one stops answering: the count of failed
// exchanges in a row with the chat server, the fetch of the list from the master server that
// it asks for, the choice of the next server on that list, and the status line that says so.
//
// A move lasts for this run: the "Use Server" check boxes are not changed, and a later fetch of
// the list keeps the server moved to while the list still names it. The next start goes back to
// the user's choice. Only the engine's thread uses any of this.
#pragma once

#include <cstddef>

#include "net/http_exchange.h"

// Failed exchanges in a row with the chat server that make the client move.
inline constexpr int FAILOVER_FAILURES = 3;

// The engine's report after each exchange on channel tsk02, with the host it went to: answered
// false for a failed exchange (failure says how) and for a reply saying the server's storage
// failed (failure none), which the engine counts too, as such a server serves nothing. An
// exchange cut by the sign-off and an https server refused for its certificate are not counted
// (the one says nothing about the server, the other is no failure to answer); any reply
// (refused as too large too) ends the run of failures. The FAILOVER_FAILURES-th failure in a
// row with the server that is still the chosen one asks for the server list.
void failover_note_exchange(const char* host, bool answered, exchange_failure failure);

// True when the next server-list fetch is a move away from a server that did not answer.
bool failover_due();

// Remembers the master server's entry ("HOST[:PORT]" or "https://HOST[:PORT]"), the one the
// first list is fetched from; the engine calls it when it starts, while g_req_host still holds
// what start-up put there. Kept until reset_failover.
void failover_remember_master(const char* entry);

// The master server's entry into entry (capacity + 1). false (entry empty) when none was
// remembered.
bool failover_master_host(char* entry, std::size_t capacity);

// Ends a move once the list was fetched (or could not be: then the list held is used): sets
// g_chat_server to the server after the failed one on g_server_list, or leaves it where it was
// when the list names no other; asks for a register on the new server when the user is online;
// starts the task in hand again so it is built for the new server; and keeps the status line's
// text for the end of the pass.
void failover_move();

// For a fetch that is not a move: true when this run has moved and the list still names the
// server moved to, which is then kept instead of the user's choice.
bool failover_keeps_chat_server();

// Called at the end of each pass: shows what the move did, once, after the step lines of the
// pass's tasks.
void failover_show_notice();

// The next chat server after a failure of failed, from the fields of list (separated by ";",
// trimmed as the list task trims them): the field after failed, wrapping, skipping empty
// fields and failed itself; when failed is not on the list, the field numbered choice, or the
// first usable one when that is empty. Gives false (next empty) when no field but failed is
// usable. next has capacity + 1.
bool next_chat_server(const char* list, const char* failed, int choice, char* next, std::size_t capacity);

// Back to the state at program start. Must not run while the engine is alive.
void reset_failover();
