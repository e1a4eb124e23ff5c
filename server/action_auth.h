// The identity check every chat action begins with, and the small pieces the actions share
// around it: replies of markup alone, transactions that report their store errors, failures
// counted here and in a shared database, presence noted. Only the action files include it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "server/chat_actions.h"
#include "server/request_parse.h"

namespace action_support {

using steady_time = std::chrono::steady_clock::time_point;

// Appended to an action's refusal word when the refusal comes from a throttle.
inline constexpr const char* THROTTLED_SUFFIX = " TooManyFailures";

enum auth_result { AUTH_OK, AUTH_BAD, AUTH_THROTTLED, AUTH_STORE_ERROR };

// "[[http_status=STATUS]]".
std::string markup(const std::string& status);
// Sets a markup-only reply, its status word the status's first word.
void reply_status(action_outcome* out, const std::string& status);
// A 500 "FailServerError".
void reply_storage_error(action_outcome* out);
std::int64_t wall_ms(steady_time now);

// A write transaction grouped with the others writing at the same time (key: the user whose rows
// it writes), and a read transaction of its own. Both report a store error before they give it.
int run_write(server_state* state, const std::function<int(store_session*)>& work, const std::string& key);
int run_read(server_state* state, const std::function<int(store_session*)>& work);

// True when the store is shared by several servers: presence and failure counts go through it.
bool is_shared(const server_state* state);
// Counts one failure of the pair, the address and the account name, here and, when shared, there.
void record_failure(server_state* state, const std::string& name, const std::string& address, steady_time now);
// Notes the user as heard from now (and, now and then, in the shared database).
void note_heard(server_state* state, const std::string& name, steady_time now);

// Checks the identity of regdata, then runs work in one transaction that also reads the account;
// the whole contract is above its definition.
auth_result run_authenticated(server_state* state, const regdata_fields& id, const std::string& address,
                              steady_time now, bool write,
                              const std::function<int(store_session*, const account_row&)>& work);
// Reports a failed authentication with the action's refusal word.
void reply_auth_failure(action_outcome* out, auth_result auth, const std::string& refusal);

}  // namespace action_support
