// The store's health check on a thread of its own (see store_health.h).
#include "server/store_health.h"

#include "server/store_transaction.h"

namespace {

// A read of one account that need not exist: the store answers it from an index, with no write.
bool read_something(const chat_store& store, std::string* error) {
    return run_in_transaction(store, false, [&store](store_session* s) {
        account_row ignored;
        const int r = store.ops->find_account(s, "-", &ignored);
        return r == STORE_ERROR ? r : STORE_OK;
    }, error) == STORE_OK;
}

void check_loop(store_health* h) {
    std::unique_lock<std::mutex> lock(h->mutex);
    for (;;) {
        h->changed.wait(lock, [h] { return h->asked || h->stopping; });
        if (h->stopping) return;
        h->asked = false;
        h->running = true;
        lock.unlock();
        std::string error;
        const bool ok = read_something(*h->store, &error);
        lock.lock();
        h->running = false;
        h->last_ok = ok;
        h->last_error = ok ? "" : (error.empty() ? "the database failed" : error);
        ++h->done;
        h->changed.notify_all();
    }
}

}  // namespace

void start_store_health(store_health* health, const chat_store* store) {
    health->store = store;
    health->thread = std::thread(check_loop, health);
}

bool check_store_health(store_health* health, std::chrono::milliseconds timeout, std::string* error) {
    std::unique_lock<std::mutex> lock(health->mutex);
    // A check under way began before this call and may have read the store before it failed:
    // the answer is the one after it.
    const std::uint64_t wanted = health->done + (health->running ? 2 : 1);
    health->asked = true;
    health->changed.notify_all();
    if (!health->changed.wait_for(lock, timeout, [&] { return health->done >= wanted || health->stopping; })) {
        *error = "store: no answer to a trivial read within " + std::to_string(timeout.count()) + " ms";
        return false;
    }
    if (!health->last_ok) *error = "store: " + health->last_error;
    return health->last_ok;
}

void stop_store_health(store_health* health) {
    {
        std::lock_guard<std::mutex> lock(health->mutex);
        health->stopping = true;
        health->changed.notify_all();
    }
    if (health->thread.joinable()) health->thread.join();
}
