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
#include <string>
#include <string_view>

#include "server/chat_store.h"
#include "server/failure_throttle.h"
#include "server/password_check.h"
#include "server/presence.h"

// Longest b16 text of one chat message. The client takes the text after the markup into a
// buffer of 8,000 characters, preamble included, so a longer message could not be read there.
inline constexpr std::size_t CHAT_MSG_MAX = 7'800;

// Everything the actions share for the life of the server.
struct server_state {
    chat_store store;
    password_cache passwords;
    failure_throttle throttle;
    presence_table presence;
    std::string server_list_body;  // the "serverlistplain" reply: one host per line, CR LF ended
};

// What one request came to.
struct action_outcome {
    int http_status = 200;
    std::string body;
    // For the request log only: never a password or message text.
    std::string action;       // a known action, or "-"
    std::string user;         // a well-formed user name, or "-"
    std::string status_word;  // the outcome in one word
    // A delivered message, to be deleted once its reply has gone out whole; 0 when none.
    std::int64_t delivered_message_id = 0;
};

// Answers one request body from the given client address at the given time.
action_outcome handle_chat_request(server_state* state, std::string_view body, const std::string& address,
                                   std::chrono::steady_clock::time_point now);

// Deletes a delivered message once the client has provably read its whole reply. Gives false,
// and the message stays to be delivered again, when the store fails.
bool confirm_delivery(server_state* state, std::int64_t message_id);

// The reply of a delivered message did not provably reach the client (a reset, a timeout, a
// client that had gone before the reply was written): the message stays queued and is handed
// out again by the next retrieve. Cannot fail; a store failure leaves the message to its lease's end.
void release_delivery(server_state* state, std::int64_t message_id);

// Which pool a request body belongs on. Fast: it needs no Argon2id check (its credentials are
// already verified in this process, or it is refused without one). password_hash: it may spend
// one. The listener keeps the two apart so that a verified poll never waits behind a hash.
enum class request_cost { fast, password_hash };
request_cost classify_chat_request(server_state* state, std::string_view body, const std::string& address);

// The text the retrieve reply puts between the markup and the message: it names the sender
// and never holds the message's first four characters, where the client looks for the start
// of the envelope.
std::string message_preamble(const std::string& sender, const std::string& message);

// The body of the "serverlistplain" reply for these host lines.
std::string server_list_body(const std::vector<std::string>& hosts);
