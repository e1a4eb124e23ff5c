// The chat server's actions (see chat_actions.h and docs/protocol.md).
#include "server/chat_actions.h"

#include <vector>

#include "server/hex_text.h"
#include "server/program_file_name.h"
#include "server/request_parse.h"
#include "server/store_transaction.h"
#include "server/waiting_retrieve.h"

namespace {

using steady_time = std::chrono::steady_clock::time_point;

constexpr const char* THROTTLED_SUFFIX = " TooManyFailures";

enum auth_result { AUTH_OK, AUTH_BAD, AUTH_THROTTLED, AUTH_STORE_ERROR };

std::string markup(const std::string& status) { return "[[http_status=" + status + "]]"; }

// Sets a markup-only reply.
void reply_status(action_outcome* out, const std::string& status) {
    out->body = markup(status);
    out->status_word = status.substr(0, status.find(' '));
}

void reply_storage_error(action_outcome* out) {
    out->http_status = 500;
    reply_status(out, "FailServerError");
}

std::int64_t wall_ms(steady_time now) { return wall_clock_ms(now); }

// Runs work in a write transaction shared with the other requests writing at the same time.
// key: the user whose rows the work writes (see run_grouped_write).
int run_write(server_state* state, const std::function<int(store_session*)>& work, const std::string& key) {
    std::string error;
    const int rc = run_grouped_write(&state->writes, state->store, work, &error, key);
    if (rc == STORE_ERROR) report_store_error(state, error);
    return rc;
}

// Runs work in a read transaction of its own.
int run_read(server_state* state, const std::function<int(store_session*)>& work) {
    std::string error;
    const int rc = run_in_transaction(state->store, false, work, &error);
    if (rc == STORE_ERROR) report_store_error(state, error);
    return rc;
}

// True when the store is shared by several servers: presence and failure counts go through it.
bool is_shared(const server_state* state) { return state->store.ops->failures_of != nullptr; }

// Reads whether the shared failure count of key blocks it at now_ms; any failures sets had.
int read_shared_block(store_session* s, const chat_store_ops* ops, const std::string& key, int free_failures,
                      std::int64_t now_ms, bool* blocked, bool* had) {
    int failures = 0;
    std::int64_t last = 0;
    int r = ops->failures_of(s, key, &failures, &last);
    if (r == STORE_ERROR) return r;
    *had = r == STORE_OK;
    const std::int64_t forget = std::chrono::duration_cast<std::chrono::milliseconds>(THROTTLE_FORGET_AFTER).count();
    *blocked = *had && now_ms - last <= forget &&
               now_ms < last + std::chrono::milliseconds(throttle_block(failures, free_failures)).count();
    return STORE_OK;
}

// Counts one failure of the pair and of the address, here and, when shared, in the database.
void record_failure(server_state* state, const std::string& name, const std::string& address, steady_time now) {
    throttle_record_failure(&state->throttle, name, address, now);
    if (!is_shared(state)) return;
    const std::int64_t at = wall_ms(now);
    const std::int64_t forget = std::chrono::duration_cast<std::chrono::milliseconds>(THROTTLE_FORGET_AFTER).count();
    run_write(state, [&](store_session* s) {
        int ignored = 0;
        int r = state->store.ops->count_failure(s, throttle_pair_key(name, address), at, forget, &ignored);
        if (r == STORE_OK) r = state->store.ops->count_failure(s, throttle_address_key(address), at, forget, &ignored);
        return r == STORE_OK ? state->store.ops->count_failure(s, throttle_account_key(name), at, forget, &ignored) : r;
    }, name);
}

// Brings a stored hash of older parameters to the current ones, now that the password is known
// to match it: the new hash replaces the old only if the account still has the old (a password
// changed meanwhile stays), and the password is remembered as verified against the new one. A
// failure changes nothing: the old hash is still good, and the next good login tries again.
void rehash_password(server_state* state, const std::string& name, const std::string& old_hash,
                     const std::string& password) {
    const std::string new_hash = hash_password(password, state->passwords.hash_params);
    if (new_hash.empty()) return;
    const int rc = run_write(state, [&](store_session* s) {
        return state->store.ops->replace_password_hash(s, name, old_hash, new_hash);
    }, name);
    if (rc == STORE_OK) remember_verified(&state->passwords, name, new_hash, password);
}

// Notes the user as heard from now, here and, at most every PRESENCE_SHARE_EVERY, in the shared
// database. A failed write is tried again on the user's next request.
void note_heard(server_state* state, const std::string& name, steady_time now) {
    presence_heard(&state->presence, name, now);
    if (!is_shared(state) || !presence_share_due(&state->presence, name, now)) return;
    const std::int64_t at = wall_ms(now);
    if (run_write(state, [&](store_session* s) { return state->store.ops->note_heard(s, name, at); }, name) !=
        STORE_OK) {
        presence_share_failed(&state->presence, name);
    }
}

// Checks the identity, then runs work inside one transaction that also reads the account (a
// write transaction shared with other requests when write is set). The Argon2id check, when the
// password is not yet known good, runs outside any transaction, so that no database lock is
// held for its duration; the transaction is then run again (a hash of older parameters is
// replaced meanwhile, see rehash_password). A request that would need a check
// from an address, or for an account name, that may not spend one now is refused as throttled,
// without the check. When the database is shared, a password not yet seen good is also refused
// while the failures counted there (through any server) block its pair, its address or its
// account name: guesses spread over several servers are capped as on one.
// work reports its outcome through what it captures; a store failure gives AUTH_STORE_ERROR.
auth_result run_authenticated(server_state* state, const regdata_fields& id, const std::string& address,
                              steady_time now, bool write,
                              const std::function<int(store_session*, const account_row&)>& work) {
    const std::string name = lower_case_ascii(id.name);
    if (!throttle_allows(&state->throttle, name, address, now)) return AUTH_THROTTLED;
    if (!is_valid_user_name(name) || id.password.size() > PASSWORD_MAX) {
        record_failure(state, name.substr(0, 64), address, now);
        return AUTH_BAD;
    }
    const chat_store_ops* ops = state->store.ops;
    // A write whose password is not yet known is checked in a read transaction first, so that
    // a wrong password never holds up the writers.
    const bool seen_good = password_seen_good(&state->passwords, name, id.password);
    const bool write_at_once = write && seen_good;
    const bool check_shared = is_shared(state) && !seen_good;
    const std::int64_t now_ms = wall_ms(now);
    bool checked = false;  // one Argon2id check per request at most
    bool pair_had_failures = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const bool in_write = write && (write_at_once || attempt > 0);
        account_row account;
        bool found = false, acct_ok = false, known = false, authed = false;
        bool pair_blocked = false, address_blocked = false, address_had = false;
        bool account_blocked = false, account_had = false;
        auto check_then_work = [&](store_session* s) {
            found = acct_ok = known = authed = false;  // a grouped write may run this again
            if (check_shared) {
                int b = read_shared_block(s, ops, throttle_pair_key(name, address), THROTTLE_FREE_FAILURES, now_ms,
                                          &pair_blocked, &pair_had_failures);
                if (b == STORE_OK) {
                    b = read_shared_block(s, ops, throttle_address_key(address), state->throttle.address_free_failures,
                                          now_ms, &address_blocked, &address_had);
                }
                if (b == STORE_OK) {
                    b = read_shared_block(s, ops, throttle_account_key(name), state->throttle.account_free_failures,
                                          now_ms, &account_blocked, &account_had);
                }
                if (b != STORE_OK) return b;
            }
            int r = ops->find_account(s, name, &account);
            if (r != STORE_OK) return r;
            found = true;
            acct_ok = account.acct == id.acct;
            known = acct_ok && password_known_good(&state->passwords, name, account.pw_hash, id.password);
            if (!known || write != in_write) return STORE_OK;
            authed = true;
            return work(s, account);
        };
        int rc = in_write ? run_write(state, check_then_work, name) : run_read(state, check_then_work);
        if (rc == STORE_ERROR) return AUTH_STORE_ERROR;
        if (authed) {
            throttle_record_success(&state->throttle, name, address);
            if (pair_had_failures) {
                run_write(state, [&](store_session* s) {
                    return ops->clear_failures(s, throttle_pair_key(name, address));
                }, name);
            }
            note_heard(state, name, now);
            return AUTH_OK;
        }
        if (known) continue;  // known good in the read transaction: now the write
        if (pair_blocked) return AUTH_THROTTLED;
        const bool may_hash =
            !address_blocked && !account_blocked && throttle_allows_hash(&state->throttle, address, now);
        if (!found || !acct_ok) {
            if (!may_hash || !throttle_begin_account_check(&state->throttle, name, now)) return AUTH_THROTTLED;
            spend_dummy_check(id.password);  // the same time as a real check: names stay unknown
            throttle_end_account_check(&state->throttle, name, true, now);
            break;
        }
        if (checked) break;
        if (!may_hash || !throttle_begin_account_check(&state->throttle, name, now)) return AUTH_THROTTLED;
        checked = true;
        const bool good = verify_password(&state->passwords, name, account.pw_hash, id.password);
        throttle_end_account_check(&state->throttle, name, !good, now);
        if (!good) break;
        if (password_needs_rehash(&state->passwords, account.pw_hash)) {
            rehash_password(state, name, account.pw_hash, id.password);
        }
    }
    record_failure(state, name, address, now);
    return AUTH_BAD;
}

// Reports a failed authentication with the action's refusal word.
void reply_auth_failure(action_outcome* out, auth_result auth, const std::string& refusal) {
    if (auth == AUTH_STORE_ERROR) {
        reply_storage_error(out);
    } else {
        reply_status(out, auth == AUTH_THROTTLED ? refusal + THROTTLED_SUFFIX : refusal);
    }
}

std::string balance_text(std::int64_t balance) { return "Balance=" + std::to_string(balance) + "."; }

void do_register(server_state* state, const regdata_fields& id, const std::string& address, steady_time now,
                 action_outcome* out) {
    std::string status;
    auth_result auth = run_authenticated(state, id, address, now, true, [&](store_session* s, const account_row& a) {
        if (!a.has_balance) {
            status = "FailRegister2";
            return STORE_OK;
        }
        if (a.balance <= 0) {
            status = "FailRegister3 " + balance_text(a.balance);
            return STORE_OK;
        }
        int r = state->store.ops->set_registered(s, a.name, true);
        status = "Registered " + balance_text(a.balance);
        return r;
    });
    if (auth != AUTH_OK) return reply_auth_failure(out, auth, "FailRegister1");
    reply_status(out, status);
    // After the markup, where a client that does not wait never looks: this server holds waits.
    if (status.rfind("Registered", 0) == 0) out->body += "waitchattext=" + std::to_string(WAIT_MAX.count());
}

void do_unregister(server_state* state, const regdata_fields& id, const std::string& address, steady_time now,
                   action_outcome* out) {
    auth_result auth = run_authenticated(state, id, address, now, true, [&](store_session* s, const account_row& a) {
        return state->store.ops->set_registered(s, a.name, false);
    });
    if (auth != AUTH_OK) return reply_auth_failure(out, auth, "FailUnRegister");
    reply_status(out, "UnRegistered");
}

void do_is_user_online(server_state* state, const regdata_fields& id, const std::string& address, steady_time now,
                       action_outcome* out) {
    bool online = false;
    const std::string partner = lower_case_ascii(id.partner);
    auth_result auth = run_authenticated(state, id, address, now, false, [&](store_session* s, const account_row&) {
        if (!is_valid_user_name(partner)) return STORE_OK;
        account_row p;
        int r = state->store.ops->find_account(s, partner, &p);
        if (r == STORE_ERROR) return r;
        online = r == STORE_OK && p.registered && presence_recent(&state->presence, partner, now);
        if (r == STORE_OK && p.registered && !online && is_shared(state)) {
            std::int64_t heard = 0;
            r = state->store.ops->last_heard(s, partner, &heard);
            if (r == STORE_ERROR) return r;
            online = r == STORE_OK && wall_ms(now) - heard <= std::chrono::milliseconds(ONLINE_WINDOW).count();
        }
        return STORE_OK;
    });
    if (auth != AUTH_OK) return reply_auth_failure(out, auth, "FailCheckIfUserOnLine");
    reply_status(out, online ? "Online" : "Not Online");
}

void do_send(server_state* state, const regdata_fields& id, const std::string& chatmsg, const std::string& address,
             steady_time now, action_outcome* out) {
    std::string status;
    std::int64_t message_id = 0;
    const std::string partner = lower_case_ascii(id.partner);
    auth_result auth = run_authenticated(state, id, address, now, true, [&](store_session* s, const account_row& a) {
        message_id = 0;  // a grouped write may run this again
        const chat_store_ops* ops = state->store.ops;
        account_row p;
        int r = is_valid_user_name(partner) ? ops->find_account(s, partner, &p) : STORE_NOT_FOUND;
        if (r == STORE_ERROR) return r;
        if (r == STORE_NOT_FOUND) {
            status = "FailSendNoSuchUser";
            return STORE_OK;
        }
        if (chatmsg.size() > CHAT_MSG_MAX || !is_b16_text(chatmsg)) {
            status = "FailSendBadMessage";
            return STORE_OK;
        }
        std::int64_t balance = 0;
        r = ops->take_credit(s, a.name, &balance);
        if (r == STORE_REFUSED) {
            // Read again: a send through another server may have spent the credits since the
            // account was read, and the refusal says the balance as it is now.
            account_row now_row;
            r = ops->find_account(s, a.name, &now_row);
            if (r == STORE_ERROR) return r;
            const account_row& shown = r == STORE_OK ? now_row : a;
            status = shown.has_balance ? "FailSendNoBalance " + balance_text(shown.balance) : "FailSendNoBalance";
            return STORE_OK;
        }
        if (r != STORE_OK) return r;
        r = ops->queue_message(s, partner, a.name, chatmsg, &message_id);
        // Servers sharing the database hear of it once it is committed.
        if (r == STORE_OK && ops->announce_queued != nullptr) r = ops->announce_queued(s, partner, a.name);
        status = "Sent " + balance_text(balance);
        return r;
    });
    if (auth != AUTH_OK) return reply_auth_failure(out, auth, "FailSendLogin");
    if (message_id != 0) state->waits.wake(partner, lower_case_ascii(id.name));
    if (message_id != 0) state->metrics.messages_queued.fetch_add(1, std::memory_order_relaxed);
    reply_status(out, status);
    // After the markup, where a client that does not ask for deliveries never looks.
    if (message_id != 0) out->body += "id=" + std::to_string(message_id);
}

// The ids of a "deliveredchattext": 1 to DELIVERED_IDS_MAX decimal numbers of 1 to 18 digits,
// comma-separated. Gives false for anything else.
bool parse_id_list(const std::string& text, std::vector<std::int64_t>* ids) {
    ids->clear();
    std::size_t at = 0;
    while (true) {
        std::size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        const std::size_t digits = end - at;
        if (digits == 0 || digits > 18 || ids->size() == DELIVERED_IDS_MAX) return false;
        std::int64_t id = 0;
        for (std::size_t i = at; i < end; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            id = id * 10 + (text[i] - '0');
        }
        ids->push_back(id);
        if (end == text.size()) return true;
        at = end + 1;
    }
}

void do_delivered(server_state* state, const regdata_fields& id, const std::string& id_text,
                  const std::string& address, steady_time now, action_outcome* out) {
    const std::string partner = lower_case_ascii(id.partner);
    std::vector<std::int64_t> asked;
    std::vector<std::int64_t> delivered;
    bool well_formed = false;
    auth_result auth = run_authenticated(state, id, address, now, false, [&](store_session* s, const account_row& a) {
        well_formed = parse_id_list(id_text, &asked);
        if (!well_formed || !is_valid_user_name(partner)) return STORE_OK;
        return state->store.ops->delivered_messages(s, a.name, partner, asked, &delivered);
    });
    if (auth != AUTH_OK) return reply_auth_failure(out, auth, "FailDeliveredLogin");
    if (!well_formed) return reply_status(out, "FailDeliveredBadIds");
    reply_status(out, "Delivered");
    for (std::size_t i = 0; i < delivered.size(); ++i) {
        if (i > 0) out->body += ",";
        out->body += std::to_string(delivered[i]);
    }
}

void do_retrieve(server_state* state, const regdata_fields& id, const std::string& address, steady_time now,
                 action_outcome* out) {
    message_row message;
    bool waiting = false;
    const std::string partner = lower_case_ascii(id.partner);
    std::string recipient;
    // A look in the read transaction first: most polls find nothing and need no write.
    auth_result auth = run_authenticated(state, id, address, now, false, [&](store_session* s, const account_row& a) {
        if (!is_valid_user_name(partner)) return STORE_OK;
        recipient = a.name;
        int r = state->store.ops->oldest_message(s, a.name, partner, &message);
        waiting = r == STORE_OK;
        return r == STORE_ERROR ? r : STORE_OK;
    });
    if (auth != AUTH_OK) return reply_auth_failure(out, auth, "FailRetrieveLogin");
    bool leased = false;
    if (waiting) {
        const std::int64_t at = wall_ms(now);
        int rc = run_write(state, [&](store_session* s) {
            int r = state->store.ops->lease_oldest_message(s, recipient, partner, at, at + DELIVERY_LEASE.count(),
                                                           &message);
            leased = r == STORE_OK;
            return r == STORE_ERROR ? r : STORE_OK;
        }, recipient);
        if (rc == STORE_ERROR) return reply_storage_error(out);
    }
    if (!leased) return reply_status(out, "NO");  // none, or each one out to another retrieve
    reply_status(out, "YES");
    out->body += message_preamble(message.sender, message.text);
    out->body += message.text;
    out->delivered_message_id = message.id;
}

// The seconds of a wait: 1 to 3 digits, at most WAIT_MAX counted. Gives false for anything else.
bool parse_wait_seconds(const std::string& text, std::chrono::seconds* wait) {
    if (text.empty() || text.size() > 3) return false;
    long seconds = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        seconds = seconds * 10 + (c - '0');
    }
    *wait = std::min(std::chrono::seconds(seconds), WAIT_MAX);
    return true;
}

void do_wait(server_state* state, const regdata_fields& id, const std::string& wait_text, const std::string& address,
             steady_time now, action_outcome* out) {
    const std::string partner = lower_case_ascii(id.partner);
    std::string recipient;
    std::chrono::seconds wait{0};
    bool well_formed = false;
    auth_result auth = run_authenticated(state, id, address, now, false, [&](store_session*, const account_row& a) {
        recipient = a.name;
        well_formed = parse_wait_seconds(wait_text, &wait);
        return STORE_OK;
    });
    if (auth != AUTH_OK) return reply_auth_failure(out, auth, "FailWaitLogin");
    if (!well_formed) return reply_status(out, "FailWaitBadWait");
    if (!is_valid_user_name(partner)) return reply_status(out, "NO");
    held_wait held;
    held.recipient = recipient;
    held.sender = partner;
    held.until = now + wait;
    held.ticket = state->waits.enlist(held.recipient, held.sender, held.until);
    answer_waiting_retrieve(state, held, wait.count() > 0, now, out);
}

void do_list(server_state* state, const regdata_fields& id, const std::string& address, steady_time now,
             action_outcome* out) {
    std::vector<std::string> names;
    auth_result auth = run_authenticated(state, id, address, now, false, [&](store_session* s, const account_row&) {
        return state->store.ops->list_program_files(s, &names);
    });
    // The comma after the markup makes the markup an entry of its own: the client reads the
    // newest name from the last entry, and every entry after the first is trimmed.
    if (auth != AUTH_OK) {
        reply_auth_failure(out, auth, "FailListLogin");
        if (auth != AUTH_STORE_ERROR) out->body += ",";
        return;
    }
    reply_status(out, "OK");
    out->body += ",";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out->body += ",";
        out->body += names[i];
    }
}

void do_download(server_state* state, const regdata_fields& id, const std::string& fn, const std::string& address,
                 steady_time now, action_outcome* out) {
    constexpr std::string_view SIG = ".sig";
    bool want_signature = fn.size() > SIG.size() && fn.compare(fn.size() - SIG.size(), SIG.size(), SIG) == 0;
    std::string base = want_signature ? fn.substr(0, fn.size() - SIG.size()) : fn;
    std::int64_t version = 0;
    program_file_row file;
    bool found = false;
    auth_result auth = run_authenticated(state, id, address, now, false, [&](store_session* s, const account_row&) {
        if (!parse_program_file_name(base, &version)) return STORE_OK;
        int r = state->store.ops->read_program_file(s, base, &file);
        found = r == STORE_OK;
        return r == STORE_ERROR ? r : STORE_OK;
    });
    if (auth != AUTH_OK) return reply_auth_failure(out, auth, "FailDownloadLogin");
    if (!found) return reply_status(out, "FailDownloadNoSuchFile");
    out->body = b16_text(want_signature ? file.signature : file.content);
    out->status_word = want_signature ? "Signature" : "File";
}

bool is_known_action(const std::string& action) {
    static const char* const KNOWN[] = {"serverlistplain",    "register",           "unregister",
                                        "isuseronline",       "sendingchattext",    "retrievingchattext",
                                        "getzuvichatbinlist2", "dlfile",             "deliveredchattext",
                                        "waitchattext"};
    for (const char* k : KNOWN) {
        if (action == k) return true;
    }
    return false;
}

// The key that ends regdata for each action, or "" when none.
std::string partner_key_of(const std::string& action) {
    if (action == "isuseronline") return "namechat";
    if (action == "sendingchattext" || action == "retrievingchattext" || action == "getzuvichatbinlist2" ||
        action == "dlfile" || action == "deliveredchattext" || action == "waitchattext") {
        return "chatwith";
    }
    return "";
}

// A body of a known action, split into its fields.
bool read_request(std::string_view body, chat_request* request) {
    return parse_chat_body(body, request) && is_known_action(request->action);
}

// The identity in the regdata of an action that authenticates.
bool read_identity(const chat_request& request, regdata_fields* id) {
    if (parse_regdata(request.regdata, partner_key_of(request.action), id)) return true;
    // The update actions do not need the partner; a client may leave it off.
    return (request.action == "getzuvichatbinlist2" || request.action == "dlfile") &&
           parse_regdata(request.regdata, "", id);
}

std::string refusal_word_of(const std::string& action) {
    if (action == "register") return "FailRegister1";
    if (action == "unregister") return "FailUnRegister";
    if (action == "isuseronline") return "FailCheckIfUserOnLine";
    if (action == "sendingchattext") return "FailSendLogin";
    if (action == "retrievingchattext") return "FailRetrieveLogin";
    if (action == "getzuvichatbinlist2") return "FailListLogin";
    if (action == "deliveredchattext") return "FailDeliveredLogin";
    if (action == "waitchattext") return "FailWaitLogin";
    return "FailDownloadLogin";
}

}  // namespace

std::string message_preamble(const std::string& sender, const std::string& message) {
    // Upper case keeps the letters of the name apart from the lowercase b16 digits; only a
    // name's digits could still form the envelope's first four characters.
    std::string name = sender;
    for (char& c : name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    std::string preamble = "=== " + name + " ===\r\n";
    if (message.size() >= 4 && preamble.find(message.substr(0, 4)) != std::string::npos) {
        preamble = "=== PARTNER ===\r\n";
    }
    return preamble;
}

void set_server_list(server_state* state, std::string body) {
    std::lock_guard<std::mutex> lock(state->server_list_mutex);
    state->server_list_body = std::move(body);
}

std::string server_list_body(const std::vector<std::string>& hosts) {
    std::string body;
    for (const std::string& h : hosts) body += h + "\r\n";
    return body;
}

namespace {

// The whole answer of handle_chat_request, before it is counted.
action_outcome answer_chat_request(server_state* state, std::string_view body, const std::string& address,
                                   steady_time now) {
    action_outcome out;
    out.action = "-";
    out.user = "-";
    chat_request request;
    if (!read_request(body, &request)) {
        out.http_status = 400;
        if (is_known_action(request.action)) out.action = request.action;
        reply_status(&out, "FailBadRequest");
        return out;
    }
    out.action = request.action;
    if (request.action == "serverlistplain") {
        {
            std::lock_guard<std::mutex> lock(state->server_list_mutex);
            out.body = state->server_list_body;
        }
        out.status_word = "List";
        return out;
    }
    regdata_fields id;
    if (!read_identity(request, &id)) {
        reply_status(&out, refusal_word_of(request.action));
        if (request.action == "getzuvichatbinlist2") out.body += ",";
        return out;
    }
    std::string user = lower_case_ascii(id.name);
    if (is_valid_user_name(user)) out.user = user;

    const std::string& a = request.action;
    if (a == "register") {
        do_register(state, id, address, now, &out);
    } else if (a == "unregister") {
        do_unregister(state, id, address, now, &out);
    } else if (a == "isuseronline") {
        do_is_user_online(state, id, address, now, &out);
    } else if (a == "sendingchattext") {
        do_send(state, id, request.chatmsg, address, now, &out);
    } else if (a == "retrievingchattext") {
        do_retrieve(state, id, address, now, &out);
    } else if (a == "getzuvichatbinlist2") {
        do_list(state, id, address, now, &out);
    } else if (a == "deliveredchattext") {
        do_delivered(state, id, request.ids, address, now, &out);
    } else if (a == "waitchattext") {
        do_wait(state, id, request.wait, address, now, &out);
    } else {
        do_download(state, id, request.fn, address, now, &out);
    }
    return out;
}

}  // namespace

action_outcome handle_chat_request(server_state* state, std::string_view body, const std::string& address,
                                   steady_time now) {
    const auto began = std::chrono::steady_clock::now();
    action_outcome out = answer_chat_request(state, body, address, now);
    count_request(&state->metrics, out.action, out.http_status, std::chrono::steady_clock::now() - began);
    return out;
}

void report_store_error(server_state* state, const std::string& error) {
    const store_fault fault = describe_store_fault(error, state->store.ops->backend_name);
    state->metrics.store_errors[fault.cause].fetch_add(1, std::memory_order_relaxed);
    std::string line;
    if (state->log && store_fault_due(&state->fault_log, fault.line, std::chrono::steady_clock::now(), &line)) {
        state->log("zuvichat-server: " + line);
    }
}

std::int64_t wall_clock_ms(steady_time now) {
    auto wall = std::chrono::system_clock::now() +
                std::chrono::duration_cast<std::chrono::system_clock::duration>(now - std::chrono::steady_clock::now());
    return std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
}

bool confirm_delivery(server_state* state, std::int64_t message_id) {
    const std::string key = std::to_string(message_id);
    const std::int64_t at = wall_ms(std::chrono::steady_clock::now());
    const bool ok = run_write(state, [&](store_session* s) {
        return state->store.ops->confirm_message(s, message_id, at, at - DELIVERED_KEEP.count(),
                                                 DELIVERED_KEEP_PER_PAIR);
    }, key) == STORE_OK;
    if (ok) state->metrics.messages_delivered.fetch_add(1, std::memory_order_relaxed);
    return ok;
}

void release_delivery(server_state* state, std::int64_t message_id) {
    const std::string key = std::to_string(message_id);
    state->metrics.messages_released.fetch_add(1, std::memory_order_relaxed);
    run_write(state, [&](store_session* s) { return state->store.ops->release_message_lease(s, message_id); }, key);
}

request_cost classify_chat_request(server_state* state, std::string_view body, const std::string& address) {
    chat_request request;
    regdata_fields id;
    if (!read_request(body, &request) || request.action == "serverlistplain" || !read_identity(request, &id)) {
        return request_cost::fast;  // answered or refused without a check
    }
    const std::string name = lower_case_ascii(id.name);
    const steady_time now = std::chrono::steady_clock::now();
    if (!is_valid_user_name(name) || id.password.size() > PASSWORD_MAX) return request_cost::fast;
    if (!throttle_allows(&state->throttle, name, address, now)) return request_cost::fast;
    if (password_seen_good(&state->passwords, name, id.password)) return request_cost::fast;
    if (!throttle_allows_hash(&state->throttle, address, now)) return request_cost::fast;
    if (!throttle_allows_account(&state->throttle, name, now)) return request_cost::fast;
    return request_cost::password_hash;
}
