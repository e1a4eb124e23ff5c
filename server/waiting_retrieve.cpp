// The waiting retrieve's batch and its reply (see waiting_retrieve.h).
#include "server/waiting_retrieve.h"

#include "server/store_transaction.h"

namespace {

// Leases the oldest messages of the pair that no other retrieve holds, within the batch's
// limits, in one write transaction: each is leased as a single retrieve's message is.
int lease_batch(server_state* state, const std::string& recipient, const std::string& sender,
                std::chrono::steady_clock::time_point now, std::vector<message_row>* batch) {
    const std::int64_t at = wall_clock_ms(now);
    std::string error;
    return run_grouped_write(&state->writes, state->store, [&](store_session* s) {
        batch->clear();  // a grouped write may run this again
        const chat_store_ops* ops = state->store.ops;
        std::size_t text_bytes = 0;
        while (batch->size() < BATCH_MESSAGES_MAX) {
            message_row m;
            int r = ops->lease_oldest_message(s, recipient, sender, at, at + DELIVERY_LEASE.count(), &m);
            if (r == STORE_NOT_FOUND) break;
            if (r != STORE_OK) return r;
            if (!batch->empty() && text_bytes + m.text.size() > BATCH_TEXT_MAX) {
                // Left for the next exchange, first in line.
                return ops->release_message_lease(s, m.id);
            }
            text_bytes += m.text.size();
            batch->push_back(std::move(m));
        }
        return STORE_OK;
    }, &error, recipient);
}

void reply_markup(action_outcome* out, const std::string& status) {
    out->body = "[[http_status=" + status + "]]";
    out->status_word = status;
}

}  // namespace

std::string batch_reply_body(const std::vector<message_row>& messages) {
    std::string body = "[[http_status=Messages count=" + std::to_string(messages.size()) + "]]";
    for (const message_row& m : messages) {
        body += "id=" + std::to_string(m.id) + "\r\n";
        body += message_preamble(m.sender, m.text);
        body += m.text;
        body += "\r\n";
    }
    return body;
}

void answer_waiting_retrieve(server_state* state, const held_wait& wait, bool may_hold,
                             std::chrono::steady_clock::time_point now, action_outcome* out) {
    out->hold.reset();
    // A look in a read transaction first: most waits find nothing and need no write.
    message_row oldest;
    bool waiting = false;
    std::string error;
    int r = run_in_transaction(state->store, false, [&](store_session* s) {
        int found = state->store.ops->oldest_message(s, wait.recipient, wait.sender, &oldest);
        waiting = found == STORE_OK;
        return found == STORE_ERROR ? found : STORE_OK;
    }, &error);
    std::vector<message_row> batch;
    if (r == STORE_OK && waiting) r = lease_batch(state, wait.recipient, wait.sender, now, &batch);
    if (r != STORE_OK) {
        state->waits.withdraw(wait.ticket);
        out->http_status = 500;
        return reply_markup(out, "FailServerError");
    }
    if (!batch.empty()) {
        state->waits.withdraw(wait.ticket);
        out->body = batch_reply_body(batch);
        out->status_word = "Messages";
        for (const message_row& m : batch) out->delivered_batch.push_back(m.id);
        return;
    }
    // None, or each one out to another retrieve (whose release does not wake: the client asks again).
    if (may_hold && now < wait.until) {
        out->hold = wait;
        return;
    }
    state->waits.withdraw(wait.ticket);
    reply_markup(out, "NO");
}

action_outcome resume_chat_wait(server_state* state, const held_wait& wait, wait_end why, std::chrono::steady_clock::time_point now) {
    action_outcome out;
    out.action = "waitchattext";
    out.user = wait.recipient;
    // Still online for the partner while the wait is held.
    presence_heard(&state->presence, wait.recipient, now);
    if (why == wait_end::gone) {
        // Nobody to read a reply: nothing is leased for it.
        out.body = "[[http_status=NO]]";
        out.status_word = "NO";
        return out;
    }
    held_wait again = wait;
    const bool may_hold = why == wait_end::woken && now < wait.until;
    again.ticket = may_hold ? state->waits.enlist(wait.recipient, wait.sender, wait.until) : 0;
    answer_waiting_retrieve(state, again, may_hold, now, &out);
    // A client asks a stopping server again at once rather than take it for one without waits.
    if (why == wait_end::stopped && out.status_word == "NO") out.body += "stopping";
    return out;
}

bool confirm_deliveries(server_state* state, const std::vector<std::int64_t>& message_ids) {
    if (message_ids.empty()) return true;
    const std::string key = std::to_string(message_ids.front());
    const std::int64_t at = wall_clock_ms(std::chrono::steady_clock::now());
    std::string error;
    const bool ok = run_grouped_write(&state->writes, state->store, [&](store_session* s) {
        for (std::int64_t id : message_ids) {
            int r = state->store.ops->confirm_message(s, id, at, at - DELIVERED_KEEP.count(), DELIVERED_KEEP_PER_PAIR);
            if (r != STORE_OK) return r;
        }
        return STORE_OK;
    }, &error, key) == STORE_OK;
    if (ok) state->metrics.messages_delivered.fetch_add(message_ids.size(), std::memory_order_relaxed);
    return ok;
}

void release_deliveries(server_state* state, const std::vector<std::int64_t>& message_ids) {
    if (message_ids.empty()) return;
    state->metrics.messages_released.fetch_add(message_ids.size(), std::memory_order_relaxed);
    const std::string key = std::to_string(message_ids.front());
    std::string error;
    run_grouped_write(&state->writes, state->store, [&](store_session* s) {
        for (std::int64_t id : message_ids) {
            int r = state->store.ops->release_message_lease(s, id);
            if (r != STORE_OK) return r;
        }
        return STORE_OK;
    }, &error, key);
}

