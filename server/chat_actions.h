// The chat server's actions: from a request body to the reply body, independent of HTTP.
//
// Every action but "serverlistplain" authenticates the user name, password and account number
// of regdata first. Outcomes are reported in the status markup "[[http_status=TEXT]]"; no
// status text holds a "." before "Balance=", because the client reads the balance up to the
// first "." of the text. docs/protocol.md lists every action and status text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/chat_store.h"
#include "server/failure_throttle.h"
#include "server/password_check.h"
#include "server/presence.h"
#include "server/program_file_stream.h"
#include "server/server_metrics.h"
#include "server/store_fault.h"
#include "server/wait_registry.h"
#include "server/write_batcher.h"

// Longest b16 text of one chat message: the envelope of the longest message the client's typing
// box holds, 20,000 characters, each of which may take up to 4 bytes as UTF-8. A clear text of
// 80,000 bytes or less makes an envelope of at most 80,281 bytes: 2,500 blocks of 32 bytes and a
// header of at most 281 characters (the header of a 2-digit length and pad is 278 characters
// with its MAC; the length's 5 digits add 3, and the pad keeps 2 digits for the lengths 79,969
// to 79,990). Its b16 text has twice as many digits. Envelopes of older writers, without the
// MAC, are 61 bytes shorter.
inline constexpr std::size_t CHAT_TEXT_MAX_BYTES = 80'000;
inline constexpr std::size_t CHAT_ENVELOPE_MAX = 80'281;
inline constexpr std::size_t CHAT_MSG_MAX = 2 * CHAT_ENVELOPE_MAX;  // 160,562 digits

// How long a delivered message stays leased to its retrieve while the reply is out: longer than
// any reply can take to be written and confirmed.
inline constexpr std::chrono::milliseconds DELIVERY_LEASE{60'000};

// The deliveries recorded for "deliveredchattext": each is kept for DELIVERED_KEEP after its
// confirmation, and at most DELIVERED_KEEP_PER_PAIR of them (the newest) per sender and
// recipient. A sender asks about at most DELIVERED_IDS_MAX of its messages at once.
inline constexpr std::chrono::milliseconds DELIVERED_KEEP{7LL * 24 * 3600 * 1000};
inline constexpr int DELIVERED_KEEP_PER_PAIR = 1'000;
inline constexpr std::size_t DELIVERED_IDS_MAX = 100;

// Everything the actions share for the life of the server.
struct server_state {
    chat_store store;
    password_cache passwords;
    failure_throttle throttle;
    presence_table presence;
    write_batcher writes;          // every write of a request goes through it (group commit)
    wait_registry waits;           // the waiting retrieves held open, woken by the sends
    // The "serverlistplain" reply: one host per line, CR LF ended. serve may learn its own
    // address (a port of the system's choosing) only once it listens, so the list can change
    // while requests are answered: set it with set_server_list, and it is read under the mutex.
    std::mutex server_list_mutex;
    std::string server_list_body;
    server_metrics metrics;
    // Where a store error is told, with its cause, once per distinct line a second (see
    // store_fault.h); empty: nowhere. Called from several threads.
    std::function<void(const std::string&)> log;
    store_fault_log fault_log;
    // Set by a listener that writes action_outcome::file_stream: a download of a program file
    // then answers with that record instead of the file's text. Unset, the text is the body.
    bool program_files_in_pieces = false;
};

// Counts a store error by its cause and logs the cause (at most once a second for each).
void report_store_error(server_state* state, const std::string& error);

// Replaces the "serverlistplain" reply, from any thread.
void set_server_list(server_state* state, std::string body);

// What one request came to.
struct action_outcome {
    int http_status = 200;
    std::string body;
    // For the request log only: never a password or message text.
    std::string action;       // a known action, or "-"
    std::string user;         // a well-formed user name, or "-"
    std::string status_word;  // the outcome in one word
    // A delivered message, leased to this request for DELIVERY_LEASE: confirm_delivery once the
    // client has provably read the whole reply, release_delivery otherwise; 0 when none.
    std::int64_t delivered_message_id = 0;
    // The messages of a waiting retrieve's reply, oldest first, each leased and settled as
    // delivered_message_id is.
    std::vector<std::int64_t> delivered_batch;
    // A waiting retrieve that found nothing: the listener holds the request open and resumes it
    // (resume_chat_wait) once the wait is woken, timed out or stopped. The reply is not made yet.
    std::optional<held_wait> hold;
    // A program file to answer with (when state->program_files_in_pieces is set and the file is
    // not empty): the body is empty, and the reply is program_file_reply_head(*file_stream)
    // followed by the pieces read_program_file_piece gives from offset 0 to content_size.
    std::optional<program_file_stream> file_stream;
};

// Answers one request body from the given client address at the given time. A retrieve that
// finds a message leases it (until now + DELIVERY_LEASE, on the wall clock that now stands for),
// so that no other retrieve is given it meanwhile; a message whose lease has passed is handed
// out again. Every write waits for its transaction to be on disk.
action_outcome handle_chat_request(server_state* state, std::string_view body, const std::string& address,
                                   std::chrono::steady_clock::time_point now);

// Answers a held wait again on its resumption: the batch queued since, or, when none, the wait
// held again for the time it has left (a wake of a message another retrieve took), or "NO"
// once its time is up or the server stops.
action_outcome resume_chat_wait(server_state* state, const held_wait& wait, wait_end why,
                                std::chrono::steady_clock::time_point now);

// Deletes a delivered message once the client has provably read its whole reply, and records
// its delivery (now, on the wall clock) for its sender's "deliveredchattext". Gives false, and
// the message stays to be delivered again once its lease has passed, when the store fails.
bool confirm_delivery(server_state* state, std::int64_t message_id);

// confirm_delivery and release_delivery of every message of a reply; confirm gives false when
// any confirmation failed.
bool confirm_deliveries(server_state* state, const std::vector<std::int64_t>& message_ids);
void release_deliveries(server_state* state, const std::vector<std::int64_t>& message_ids);

// Milliseconds since the Unix epoch at the steady time now (which a test may set ahead).
std::int64_t wall_clock_ms(std::chrono::steady_clock::time_point now);

// The reply of a delivered message did not provably reach the client (a reset, a timeout, a
// client that had gone before the reply was written): the message stays queued and is handed
// out again by the next retrieve. Cannot fail; a store failure leaves the message to its lease's end.
void release_delivery(server_state* state, std::int64_t message_id);

// Which pool a request body belongs on. Fast: it needs no Argon2id check (its credentials are
// already verified in this process, or it is refused without one: malformed, throttled, or from
// an address that may not spend a check now). password_hash: it may spend one. The listener
// keeps the two apart so that a verified poll never waits behind a hash. Reads no database and
// takes about a microsecond, so it may run on an I/O thread. (A stored hash changed since the
// check, or a block that ends between this call and the request's, can still cost one check on
// the fast side: rare, and still within the password_hash_slots() checks that run at once.)
enum class request_cost { fast, password_hash };
request_cost classify_chat_request(server_state* state, std::string_view body, const std::string& address);

// The text the retrieve reply puts between the markup and the message: it names the sender
// and never holds the message's first four characters, where the client looks for the start
// of the envelope.
std::string message_preamble(const std::string& sender, const std::string& message);

// The body of the "serverlistplain" reply for these host lines.
std::string server_list_body(const std::vector<std::string>& hosts);
