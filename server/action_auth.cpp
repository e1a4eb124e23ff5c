// The identity check every chat action begins with, and what the actions share around it (see
// action_auth.h): replies of markup alone, transactions that report their store errors, failures
// counted, presence noted.
#include "server/action_auth.h"

#include "server/request_parse.h"
#include "server/store_transaction.h"

namespace action_support {
namespace {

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

}  // namespace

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

}  // namespace action_support
