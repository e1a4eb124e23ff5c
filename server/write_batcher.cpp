// Group commit: many requests' write work in one transaction (see write_batcher.h).
#include "server/write_batcher.h"

#include <vector>

#include "server/worker_pool.h"

struct write_batcher::item {
    const chat_store* store = nullptr;
    const std::function<int(store_session*)>* work = nullptr;
    std::size_t shard = 0;  // the thread that runs it
    int result = STORE_ERROR;
    std::string error;
    bool done = false;
};

namespace {

constexpr int CONFLICT_TRIES = 5;

// Runs one batch in one transaction and fills in every item's result. Gives true when the
// transaction was rolled back whole because a piece of work met a conflict with another
// server's writes (see failed_on_conflict); the caller then runs the batch again.
bool run_batch_once(const std::vector<write_batcher::item*>& batch, bool last_try) {
    const chat_store& store = *batch.front()->store;
    const chat_store_ops* ops = store.ops;
    auto fail_all = [&](const std::string& reason) {
        for (write_batcher::item* it : batch) {
            it->result = STORE_ERROR;
            it->error = reason.empty() ? "storage failed" : reason;
        }
    };
    std::string error;
    store_session* session = ops->open_session(store.backend, &error);
    if (session == nullptr) {
        fail_all(error);
        return false;
    }
    if (ops->begin(session, true) != STORE_OK) {
        fail_all(ops->last_error(session));
        ops->close_session(session);
        return false;
    }
    bool lost = false, conflict = false;
    for (write_batcher::item* it : batch) {
        if (ops->savepoint(session) != STORE_OK) {
            lost = true;
            break;
        }
        it->result = (*it->work)(session);
        if (it->result == STORE_ERROR) {
            it->error = ops->last_error(session);
            if (it->error.empty()) it->error = "storage failed";
            // Two servers' batches that lock the same rows in other orders: the database ends
            // one; undoing only this work would keep the rows the others locked, and the same
            // deadlock would follow. Undone whole, the other server's batch goes on and this one
            // follows it.
            conflict = !last_try && ops->failed_on_conflict(session);
            lost = conflict || ops->rollback_to_savepoint(session) != STORE_OK;
        } else {
            lost = ops->release_savepoint(session) != STORE_OK;
        }
        if (lost) break;
    }
    if (conflict) {
        ops->rollback(session);
    } else if (lost || ops->commit(session) != STORE_OK) {
        fail_all(ops->last_error(session));
        ops->rollback(session);
    }
    ops->close_session(session);
    return conflict;
}

void run_batch(const std::vector<write_batcher::item*>& batch) {
    for (int attempt = 1; run_batch_once(batch, attempt == CONFLICT_TRIES); ++attempt) {
    }
}

bool has_work_for(const write_batcher* b, std::size_t shard) {
    for (const write_batcher::item* it : b->waiting) {
        if (it->shard == shard) return true;
    }
    return false;
}

// The loop of the thread that runs the batches of one shard.
void serve_batches(write_batcher* b, std::size_t shard) {
    std::unique_lock<std::mutex> lock(b->mutex);
    for (;;) {
        b->work_ready.wait(lock, [b, shard] { return b->stopping || has_work_for(b, shard); });
        if (!has_work_for(b, shard)) return;  // stopping, and nothing left to do
        std::vector<write_batcher::item*> batch;
        std::size_t most = b->max_batch > 0 ? b->max_batch : 1;
        for (auto it = b->waiting.begin(); it != b->waiting.end() && batch.size() < most;) {
            if ((*it)->shard == shard) {
                batch.push_back(*it);
                it = b->waiting.erase(it);
            } else {
                ++it;
            }
        }
        lock.unlock();
        run_batch(batch);
        lock.lock();
        ++b->batches;
        for (write_batcher::item* it : batch) it->done = true;
        b->batch_done.notify_all();
    }
}

}  // namespace

write_batcher::~write_batcher() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    work_ready.notify_all();
    for (std::thread& t : threads) t.join();
}

int run_grouped_write(write_batcher* b, const chat_store& store, const std::function<int(store_session*)>& work,
                      std::string* error, const std::string& key) {
    write_batcher::item it;
    it.store = &store;
    it.work = &work;
    // Until the batch is on disk this worker waits on the disk, not the CPU.
    worker_pool::waiting_scope waiting;
    std::unique_lock<std::mutex> lock(b->mutex);
    if (b->threads.empty()) {
        const int writers = store.ops->concurrent_writers > 1 ? store.ops->concurrent_writers : 1;
        for (int i = 0; i < writers; ++i) b->threads.emplace_back(serve_batches, b, static_cast<std::size_t>(i));
    }
    it.shard = std::hash<std::string>{}(key) % b->threads.size();
    b->waiting.push_back(&it);
    // Each thread waits for its own shard's work: wake them all and let the right one take it.
    if (b->threads.size() == 1) {
        b->work_ready.notify_one();
    } else {
        b->work_ready.notify_all();
    }
    b->batch_done.wait(lock, [&] { return it.done; });
    if (it.result == STORE_ERROR && error != nullptr) *error = it.error;
    return it.result;
}
