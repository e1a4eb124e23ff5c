// The chat server's actions (see chat_actions.h and docs/protocol.md).
#include "server/chat_actions.h"

#include <vector>

#include "server/action_auth.h"
#include "server/hex_text.h"
#include "server/program_file_name.h"
#include "server/request_parse.h"
#include "server/store_transaction.h"
#include "server/waiting_retrieve.h"

namespace {

using namespace action_support;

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
    // The signature, and the file's size and stamp for its pieces, are read without the
    // content; only a listener that cannot write pieces gets the whole file here.
    const bool whole = !want_signature && !state->program_files_in_pieces;
    std::int64_t version = 0;
    program_file_row file;
    program_file_info info;
    bool found = false;
    auth_result auth = run_authenticated(state, id, address, now, false, [&](store_session* s, const account_row&) {
        if (!parse_program_file_name(base, &version)) return STORE_OK;
        int r = whole ? state->store.ops->read_program_file(s, base, &file)
                      : state->store.ops->find_program_file(s, base, &info);
        found = r == STORE_OK;
        return r == STORE_ERROR ? r : STORE_OK;
    });
    if (auth != AUTH_OK) return reply_auth_failure(out, auth, "FailDownloadLogin");
    if (!found) return reply_status(out, "FailDownloadNoSuchFile");
    out->status_word = want_signature ? "Signature" : "File";
    if (want_signature) {
        out->body = b16_text(info.signature);
    } else if (whole) {
        out->body = b16_text(file.content);
    } else if (info.content_size > 0) {
        out->file_stream = program_file_stream{base, info.stamp, info.content_size};
    }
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
